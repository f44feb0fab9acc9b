// The stand-in of the hosted tunnel service, for tests and the demo.
//
// It answers the four routes of the service API (matched by the end of the path, so any base
// address that ends in "/api_quorvo" works):
//   POST .../tunnelclient/v1/keys/generate    a new KEY with the relay's address, port and token
//   GET  .../tunnelclient/v1/client/config    the tunnel of the bearer KEY (404 without one)
//   POST .../tunnelclient/v1/client/heartbeat {"key": KEY}
//   GET  .../tunnelclient/v1/client/events    the event stream of the bearer KEY
// Every route requires "X-App-Verification" with the development token (403 otherwise); a KEY
// the service does not know is refused with 401. Tests script answers ahead (statuses, bodies
// with any bytes, delays, endless and trickling bodies, redirects), push events (or raw bytes)
// to the open streams of a KEY, close them, and read the log of requests.
// With `control` on, the same is offered over HTTP below "/control/" for the demo and end-to-end
// tests (see fakeservice.cpp).
//
// All methods are safe from any number of tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/time.h"
#include "tools/fakeservice/http_server.h"

namespace qev::fakeservice {

// The development app verification token that the launcher's default build settings hold.
inline constexpr char kDevAppToken[] = "qev-launcher-development-app-verification-token-01";

// How a scripted answer's body goes out.
enum class Flow {
  kWhole,    // at once, with its length
  kEndless,  // the body over and over, 64 KiB at a time, never ending
  kTrickle,  // one byte of the body (over and over) every `trickle`, never ending
};

// One scripted answer.
struct Reply {
  int status = 200;
  std::string body;
  base::Duration delay{};  // waited before answering
  Flow flow = Flow::kWhole;
  base::Duration trickle = std::chrono::milliseconds(100);
  // Headers of the answer, such as the "Location" of a redirect.
  std::vector<std::pair<std::string, std::string>> headers;
};

// One received request, as logged.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  base::Time at;
};

enum class Route { kGenerate, kConfig, kHeartbeat, kEvents, kOther };

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string app_token = kDevAppToken;
  // What key generation hands out with each KEY.
  std::string relay_addr = "127.0.0.1";
  int relay_port = 7000;
  std::string relay_token;
  // When not empty: the tunnel configuration (JSON) that each generated KEY gets, with every
  // "{{KEY}}" replaced by the KEY, as if the user had created the tunnel on the website.
  std::string tunnel_template;
  // Whether each event stream begins with a "connected" event.
  bool send_connected = true;
  // Whether the "/control/" routes are served.
  bool control = false;
};

class FakeService {
 public:
  explicit FakeService(Options options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  base::Error Start();
  void Stop();
  // "http://127.0.0.1:port".
  std::string BaseURL() const;

  // KEYs and tunnels.
  void AddKey(const std::string& key);
  // The configuration answer (200 with this JSON body) for the KEY, which becomes known.
  void SetTunnel(const std::string& key, const std::string& json);
  // The KEY stays known, without a tunnel (404).
  void RemoveTunnel(const std::string& key);
  // The KEY becomes unknown (401 everywhere).
  void RevokeKey(const std::string& key);
  std::vector<std::string> GeneratedKeys() const;

  // Scripted answers, taken in order before the normal behaviour of the route.
  void Script(Route route, std::vector<Reply> replies);

  // Events on the open streams of a KEY. Returns the number of streams that got it.
  int PushEvent(const std::string& key, const std::string& name, const std::string& data);
  // Raw bytes on the open streams of a KEY (for malformed or partial events).
  int PushRaw(const std::string& key, const std::string& bytes);
  // Ends the open streams of a KEY cleanly.
  void CloseStreams(const std::string& key);
  int OpenStreams(const std::string& key) const;
  // Waits (real time, a watchdog) until the KEY has at least n open streams.
  bool WaitStreams(const std::string& key, int n,
                   base::Duration limit = std::chrono::seconds(10)) const;

  std::vector<LoggedRequest> Requests() const;
  size_t Count(Route route) const;
  // Waits (real time, a watchdog) until at least n requests of the route have arrived.
  bool WaitCount(Route route, size_t n, base::Duration limit = std::chrono::seconds(10)) const;

 private:
  struct Stream {
    base::Chan<std::string> out{64};  // bytes to write; closed to end the stream
  };

  void Handle(const HTTPRequestData& req, Exchange& ex);
  void HandleControl(const HTTPRequestData& req, Exchange& ex);
  void HandleGenerate(Exchange& ex);
  void HandleConfig(const std::string& key, Exchange& ex);
  void HandleHeartbeat(const HTTPRequestData& req, Exchange& ex);
  void HandleEvents(const std::string& key, Exchange& ex);
  bool TakeScripted(Route route, Reply* reply);
  void Answer(Exchange& ex, const Reply& reply);
  bool KnownKey(const std::string& key) const;

  Options options_;
  HTTPServer server_;
  base::DoneSignal stopped_;

  mutable base::Mutex mu_;
  std::set<std::string> keys_ GUARDED_BY(mu_);
  std::map<std::string, std::string> tunnels_ GUARDED_BY(mu_);
  std::vector<std::string> generated_ GUARDED_BY(mu_);
  std::map<Route, std::deque<Reply>> scripts_ GUARDED_BY(mu_);
  std::multimap<std::string, std::shared_ptr<Stream>> streams_ GUARDED_BY(mu_);
  std::vector<LoggedRequest> log_ GUARDED_BY(mu_);
};

// The route of a request path.
Route RouteOf(std::string_view path);

}  // namespace qev::fakeservice
