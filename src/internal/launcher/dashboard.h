// The dashboard: the full-screen status display of one run of a `Launcher`.
//
// It shows the title and version, the time since start (or since the tunnel connected), the
// local address and protocol, the tunnel's state, the public domain and port, the KEY and a
// short guide, in boxes on an 84-column screen, in Thai with some English lines. It answers the
// keys C (copy the KEY), O (open the service's website) and Q or Ctrl+C (the quit function).
// The texts it shows (KEY, addresses, domain) are made TerminalSafe (console.h) when they are set,
// so the layout measures what is drawn and no text can steer the terminal. It
// learns the tunnel's state from the supervisor's calls and from the tunnel client's log lines
// (`handleLog`). It draws only when standard input is a console; otherwise it keeps its state
// silently and `start` and `stop` do nothing.
//
// Frames are redrawn in place from the top left corner and closed by erase-to-end: on `start`,
// once a second, and after each change (changes merge into one pending redraw). Each frame is
// one write to standard output, made with the dashboard's lock held, so frames never interleave
// and always show one state.
//
// Made with `newDashboard`; shared by the supervisor and the log writer (std::shared_ptr). Every
// method is safe from any number of tasks at once, except that `start` and `stop` belong to the
// supervisor's task. `console` and `clock` must outlive the dashboard.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/time.h"

namespace qev::launcher {

class Console;

enum dashStatus : int {
  statusWaiting = 0,
  statusConnecting = 1,
  statusConnected = 2,
  statusDisconnected = 3,
  statusConnectFailed = 4,
};

// The Tunnels box's text of a state (the failed-connection text for unknown values).
std::string_view StatusText(dashStatus status);

class Dashboard {
 public:
  // Use newDashboard.
  Dashboard(std::string key, Console* console, base::Clock* clock, std::string website_url);
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // Begins drawing and key handling until `stop` (or the end of `ctx` for the redraws); the
  // quit keys call `quit`.
  void start(const base::Context& ctx, std::function<void()> quit);
  // Ends drawing and key handling and restores the console.
  void stop();

  void SetEndpoints(std::string local_addr, std::string protocol, std::string public_domain,
                    int public_port);
  void SetWaiting();
  void SetConnecting();
  void SetConnected();
  void SetConnectionFailed();

  // Raw log output of the tunnel client; complete lines change the state by their texts.
  void handleLog(std::span<const uint8_t> data);

  // A key byte, as the key reader hands it over.
  void HandleKey(uint8_t key, const std::function<void()>& quit);

  // The frame as `render` would write it now (also when not drawing).
  std::string Frame();
  dashStatus status();

 private:
  void notify();
  void render();
  void setNotice(std::string text);
  void copyKey();
  void openWebsite();
  void RedrawLoop(base::Context ctx);

  std::string previewLocked(base::Time now) REQUIRES(mu_);
  std::string elapsedLocked(base::Time now) REQUIRES(mu_);
  std::string localAddrLocked() REQUIRES(mu_);
  std::string_view statusTextLocked() REQUIRES(mu_);
  std::vector<std::string> tunnelLinesLocked() REQUIRES(mu_);
  std::vector<std::string> publicLinesLocked() REQUIRES(mu_);
  std::vector<std::string> keyLinesLocked() REQUIRES(mu_);
  std::vector<std::string> usageLinesLocked(base::Time now) REQUIRES(mu_);

  Console* const console_;
  base::Clock* const clock_;
  const std::string website_url_;

  base::Mutex mu_;  // guards every field below; held while a frame is built and written
  std::string key_ GUARDED_BY(mu_);
  std::string local_addr_ GUARDED_BY(mu_);
  std::string protocol_ GUARDED_BY(mu_);
  std::string public_domain_ GUARDED_BY(mu_);
  int public_port_ GUARDED_BY(mu_) = 0;
  dashStatus status_ GUARDED_BY(mu_) = statusConnecting;
  base::Time started_at_ GUARDED_BY(mu_);
  base::Time connected_at_
      GUARDED_BY(mu_);  // zero: not connected since creation or the last waiting state
  bool running_ GUARDED_BY(mu_) = false;  // the screen is being drawn
  base::Chan<bool> wake_{1};              // redraw requests, merged
  std::function<void()> restore_ GUARDED_BY(mu_);
  std::string partial_ GUARDED_BY(mu_);  // the unfinished last log line
  std::string notice_ GUARDED_BY(mu_);
  base::Time notice_until_ GUARDED_BY(mu_);

  // The redraw task and the cancel function of its context; used by start and stop only.
  base::Task redraw_;
  base::CancelFunc cancel_redraw_;
};

// A dashboard for `key`, in the connecting state, started now.
std::shared_ptr<Dashboard> newDashboard(std::string key, Console* console, base::Clock* clock,
                                        std::string website_url);

}  // namespace qev::launcher
