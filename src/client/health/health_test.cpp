/*
 * Tests the monitor against real loopback services while the test decides when each check runs.
 * `Driver` swaps the pause timers for channels: the monitor asks for a pause once it has handled a
 * check, so the arrival of that request tells the test that the callbacks of the check have run. A
 * test therefore calls `Start`, then `AwaitHandled`, and then `Next` and `AwaitHandled` for each
 * further check. `ScriptedHTTP` plays the checked service and keeps the request heads for
 * comparison.
 */
#include "client/health/health.h"
#include "base/mutex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/net.h"
#include "base/task.h"
#include "base/testutil/env.h"
#include "base/timer.h"
#include "pkg/util/log/logtest.h"

namespace qev::client::health {
namespace {

using namespace std::chrono_literals;
using config::v1::HealthCheckConfig;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// A local HTTP service whose answers are scripted: the status of each request in turn (the last
// one repeats), or no answer at all when `silent` is set. It records every request head.
class ScriptedHTTP {
 public:
  explicit ScriptedHTTP(std::vector<int> statuses, bool silent = false)
      : statuses_(std::move(statuses)), silent_(silent) {
    // Port 0 lets the system pick a free port; `addr` reports the one it chose.
    auto r = base::ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(r.err) << r.err.Text();
    listener_ = r.listener;
    accept_ = base::Go([this] { AcceptLoop(); });
  }
  ~ScriptedHTTP() {
    (void)listener_->Close();  // nothing to do if closing fails
    // The accept loop must be over before the lists are walked, and it is joined before the lock
    // is taken because it locks `mu_` for each new connection.
    accept_.Join();
    base::MutexLock lock(mu_);
    for (auto& c : open_) (void)c->Close();  // nothing to do if closing fails
    for (auto& t : serving_) t.Join();
  }

  std::string addr() const { return listener_->Addr().String(); }
  std::vector<std::string> heads() const {
    base::MutexLock lock(mu_);
    return heads_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      base::ConnResult r = listener_->Accept();
      if (r.err) return;
      base::MutexLock lock(mu_);
      // Keeping the connection here holds it open after `Serve` returns, which the silent mode
      // relies on.
      open_.push_back(r.conn);
      serving_.push_back(base::Go([this, conn = r.conn] { Serve(conn); }));
    }
  }

  void Serve(const base::ConnPtr& conn) {
    std::string head;
    uint8_t buf[1024];
    // A request head may arrive in several pieces, so reading goes on until the blank line that
    // ends it. A connection that fails earlier leaves no head behind and uses up no status.
    while (head.find("\r\n\r\n") == std::string::npos) {
      base::IoResult r = conn->Read(buf);
      if (r.err) return;
      head.append(base::AsString(std::span(buf, r.n)));
    }
    int status;
    {
      base::MutexLock lock(mu_);
      // The head is stored before the answer goes out, so a test that has seen a check succeed
      // also finds its request in `heads`.
      heads_.push_back(head);
      // With {200, 500} the requests get 200, 500, 500 and so on. The list must hold at least one
      // status, or `size() - 1` would wrap around.
      status = statuses_[std::min(next_++, statuses_.size() - 1)];
    }
    if (silent_) return;  // the connection stays open and unanswered
    std::string resp = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 4\r\n" +
                       "Connection: close\r\n\r\nbody";
    // A 204 answer has no body, so it is sent without the length and the four bytes of the others.
    if (status == 204) resp = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)base::WriteAll(*conn, base::AsBytes(resp));  // the reader checks what arrives
    (void)conn->Close();                               // nothing to do if closing fails
  }

  const std::vector<int> statuses_;
  const bool silent_;
  base::ListenerPtr listener_;
  base::Task accept_;
  mutable base::Mutex mu_;
  std::vector<base::ConnPtr> open_ GUARDED_BY(mu_);
  std::vector<base::Task> serving_ GUARDED_BY(mu_);
  std::vector<std::string> heads_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;
};

// Drives a monitor check by check: the monitor's pause timers are handed to the test, which
// fires each one to start the next check. Records the callbacks with the number of the check
// that caused them.
class Driver {
 public:
  Driver(const std::string& addr, const HealthCheckConfig& cfg, base::Clock* clock = nullptr) {
    monitor_ = NewMonitor(
        base::Background(), addr, [this] { Note("normal"); }, [this] { Note("failed"); }, cfg,
        clock);
    // Set before `Start`, as the monitor requires; the factory then runs on the check task, after
    // the result has been handled.
    monitor_->SetTimerFactory([this](base::Duration d) {
      // Room for one value lets `Next` fire the pause even when the monitor has not begun to wait
      // on it yet.
      base::Chan<base::Time> c(1);
      pauses_.Send({d, c});
      return PauseTimer{c, [] {}};
    });
  }
  ~Driver() {
    // The callbacks and the timer factory hold `this`, so the check task has to end before the
    // members are destroyed.
    monitor_->Stop();
    EXPECT_TRUE(monitor_->Done().WaitFor(10s));
  }

  Monitor& monitor() { return *monitor_; }

  // Waits until the current check has been handled; returns the pause asked for.
  base::Duration AwaitHandled() {
    std::optional<std::pair<base::Duration, base::Chan<base::Time>>> p;
    base::Timer watchdog = base::NewTimer(10s);
    // The watchdog runs on the real clock and turns a monitor that hangs into a test failure
    // instead of an endless wait.
    if (base::Select(base::RecvCase(pauses_, &p), base::RecvCase(watchdog.C())) != 0 || !p) {
      ADD_FAILURE() << "no check was handled";
      return {};
    }
    pending_ = p->second;
    // Counted after the check was handled, so callbacks of the first check are noted with 0 and
    // those of the second with 1.
    checks_++;
    return p->first;
  }
  // Lets the next check run.
  void Next() { pending_.TrySend(base::Time{}); }

  std::vector<std::string> events() {
    base::MutexLock lock(mu_);
    return events_;
  }

 private:
  void Note(const std::string& what) {
    base::MutexLock lock(mu_);
    events_.push_back(what + "@" + std::to_string(checks_));
  }

  std::shared_ptr<Monitor> monitor_;
  base::Chan<std::pair<base::Duration, base::Chan<base::Time>>> pauses_{16};
  base::Chan<base::Time> pending_{1};
  // Written by the test and read by the callbacks on the check task.
  std::atomic<int> checks_{0};
  base::Mutex mu_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

HealthCheckConfig HTTPCheck(int64_t maxFailed, std::string path = "/health") {
  HealthCheckConfig cfg;
  cfg.Type = "http";
  cfg.MaxFailed = maxFailed;
  cfg.Path = std::move(path);
  return cfg;
}

// Covers the fallbacks for zero and negative settings, and the URL, which stays empty for a "tcp"
// check even when a path is set. The monitors are not started, so nothing needs to listen on the
// port.
TEST(Monitor, SettingsAndDefaults) {
  struct Case {
    HealthCheckConfig cfg;
    base::Duration interval, timeout;
    uint64_t maxFailed;
    std::string url;
  };
  HealthCheckConfig noPath = HTTPCheck(0, "");
  HealthCheckConfig tcp = HTTPCheck(0, "health");
  tcp.Type = "tcp";
  HealthCheckConfig set = HTTPCheck(3, "health");
  set.IntervalSeconds = 5;
  set.TimeoutSeconds = 2;
  HealthCheckConfig negative = HTTPCheck(-1, "/x");
  negative.IntervalSeconds = -4;
  negative.TimeoutSeconds = -1;
  const Case cases[] = {
      {noPath, 10s, 3s, 1, ""},
      {tcp, 10s, 3s, 1, ""},
      {set, 5s, 2s, 3, "http://127.0.0.1:8080/health"},
      {negative, 10s, 3s, 1, "http://127.0.0.1:8080/x"},
  };
  for (const Case& c : cases) {
    auto m = NewMonitor(base::Background(), "127.0.0.1:8080", {}, {}, c.cfg);
    EXPECT_EQ(m->interval(), c.interval);
    EXPECT_EQ(m->timeout(), c.timeout);
    EXPECT_EQ(m->maxFailedTimes(), c.maxFailed);
    EXPECT_EQ(m->url(), c.url);
  }
}

// The two spellings of the custom header merge into one entry, which keeps the first one's place
// and takes the second one's value.
TEST(Monitor, HeaderNamesAreCanonicalAndALaterOneWins) {
  EXPECT_EQ(CanonicalHeaderKey("x-my-hdr"), "X-My-Hdr");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("host"), "Host");
  HealthCheckConfig cfg = HTTPCheck(1);
  cfg.HTTPHeaders = {{"x-custom-header", "a"}, {"accept", "*/*"}, {"X-CUSTOM-HEADER", "b"}};
  auto m = NewMonitor(base::Background(), "127.0.0.1:1", {}, {}, cfg);
  EXPECT_THAT(m->header(), ElementsAre(Pair("X-Custom-Header", "b"), Pair("Accept", "*/*")));
}

// Statuses of the checked service in turn, against the callbacks they cause.
TEST(Monitor, CallbacksFollowStateChanges) {
  struct Case {
    int64_t maxFailed;
    std::vector<int> statuses;
    std::vector<std::string> events;
  };
  // In the first row check 0 succeeds, checks 1 to 3 reach the limit of 3, check 4 adds nothing,
  // check 5 recovers, and check 6 is a single failure below the limit. In the third row two
  // failures before any success stay silent. In the last row the 200 at check 2 resets the count,
  // so the limit of 2 is reached at check 4 and not at check 3.
  const Case cases[] = {
      {3, {200, 500, 500, 500, 500, 200, 500}, {"normal@0", "failed@3", "normal@5"}},
      {0, {200, 500, 500, 200}, {"normal@0", "failed@1", "normal@3"}},
      {1, {500, 404, 204, 302}, {"normal@2", "failed@3"}},
      {2, {204, 500, 200, 500, 500}, {"normal@0", "failed@4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.statuses));
    ScriptedHTTP service(c.statuses);
    Driver d(service.addr(), HTTPCheck(c.maxFailed));
    ASSERT_FALSE(d.monitor().Start());
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      EXPECT_EQ(d.AwaitHandled(), 10s);
      // No pause is fired after the last status, so the monitor rests until the driver stops it
      // and no extra check adds an event.
      if (i + 1 < c.statuses.size()) d.Next();
    }
    EXPECT_EQ(d.events(), c.events);
  }
}

TEST(Monitor, FailuresAreLoggedWithTheirCause) {
  // Installed before a monitor starts, so that the lines of its first check are caught.
  util::log::logtest::CapturedDefaultLogger captured(base::Now());
  ScriptedHTTP service({404});
  HealthCheckConfig tcp;
  // Neither "tcp" nor "http", so `doCheck` returns its type error without contacting the service.
  tcp.Type = "udp";
  for (const auto& [cfg, want] :
       {std::pair{HTTPCheck(1),
                  "do one health check failed: do http health check, StatusCode "
                  "is [404] not 2xx"},
        std::pair{tcp, "do one health check failed: error health check type"}}) {
    Driver d(service.addr(), cfg);
    ASSERT_FALSE(d.monitor().Start());
    d.AwaitHandled();
    bool found = false;
    for (const auto& line : captured.out().writes()) found |= line.find(want) != line.npos;
    EXPECT_TRUE(found) << want;
  }
}

// The path has no leading slash and carries a query: the slash is added and the query arrives
// unchanged. The configured "host" replaces the address of the URL in the Host header.
TEST(Monitor, RequestCarriesPathHeadersAndHost) {
  ScriptedHTTP service({200});
  HealthCheckConfig cfg = HTTPCheck(1, "status?full=1");
  cfg.HTTPHeaders = {{"x-probe", "1"}, {"host", "svc.test"}};
  Driver d(service.addr(), cfg);
  ASSERT_FALSE(d.monitor().Start());
  d.AwaitHandled();
  ASSERT_EQ(service.heads().size(), 1u);
  const std::string head = service.heads()[0];
  EXPECT_THAT(head, ::testing::StartsWith("GET /status?full=1 HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nX-Probe: 1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nHost: svc.test\r\n"));
  EXPECT_THAT(d.events(), ElementsAre("normal@0"));
}

// Both variables name a proxy on port 1, where no proxy is expected to listen. A request sent that
// way would fail, and "normal@0" would be missing.
TEST(Monitor, HTTPCheckNeverUsesAnEnvironmentProxy) {
  ScriptedHTTP service({200});
  const char* old = getenv("http_proxy");
  // Copied at once, because changing the environment can invalidate the pointer that getenv
  // returned.
  std::string saved = old ? old : "";
  base::testutil::SetEnv("http_proxy", "http://127.0.0.1:1");
  base::testutil::SetEnv("HTTP_PROXY", "http://127.0.0.1:1");
  {
    // The inner block ends the monitor before the environment is changed again.
    Driver d(service.addr(), HTTPCheck(1));
    ASSERT_FALSE(d.monitor().Start());
    d.AwaitHandled();
    EXPECT_THAT(d.events(), ElementsAre("normal@0"));
  }
  base::testutil::UnsetEnv("HTTP_PROXY");
  if (old) {
    base::testutil::SetEnv("http_proxy", saved);
  } else {
    base::testutil::UnsetEnv("http_proxy");
  }
}

// Nothing accepts the connection: the system completes the handshake for a listening socket, which
// is enough for the dial. Once the listener is closed a single failed dial flips the state, as the
// limit falls back to 1.
TEST(Monitor, TCPCheckFollowsTheListener) {
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(l.err);
  HealthCheckConfig cfg;
  cfg.Type = "tcp";
  Driver d(l.listener->Addr().String(), cfg);
  ASSERT_FALSE(d.monitor().Start());
  d.AwaitHandled();
  (void)l.listener->Close();  // nothing to do if closing fails
  d.Next();
  d.AwaitHandled();
  EXPECT_THAT(d.events(), ElementsAre("normal@0", "failed@1"));
}

// A service that takes the connection and never answers fails each check after the time-out,
// counted on the monitor's clock; Stop during such a check drops it and ends the task.
TEST(Monitor, HangingCheckEndsAtItsTimeoutAndStopCutsItShort) {
  base::FakeClock clock;
  util::log::logtest::CapturedDefaultLogger captured(base::Now());
  ScriptedHTTP service({200}, /*silent=*/true);
  auto d = std::make_unique<Driver>(service.addr(), HTTPCheck(1), &clock);
  // Polls in real time, since the fake clock moves just when the test advances it.
  auto requests = [&](size_t n) {
    while (service.heads().size() < n) std::this_thread::sleep_for(1ms);
  };
  ASSERT_FALSE(d->monitor().Start());
  requests(1);  // the first check waits for its answer
  // The check context was made before the request was sent, so its deadline already exists, and
  // advancing by the default time-out of 3 s reaches it.
  clock.Advance(3s);
  d->AwaitHandled();
  bool timedOut = false;
  for (const auto& line : captured.out().writes()) {
    timedOut |= line.find("context deadline exceeded") != line.npos;
  }
  EXPECT_TRUE(timedOut);

  d->Next();
  requests(2);
  base::DoneSignal done = d->monitor().Done();
  d->monitor().Stop();
  EXPECT_TRUE(done.WaitFor(10s));
  // The first check timed out before any success and the second was dropped, so neither callback
  // had a reason to run.
  EXPECT_TRUE(d->events().empty());
}

}  // namespace
}  // namespace qev::client::health
