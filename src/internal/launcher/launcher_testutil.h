// Test support for the supervisor and the service API client: scripted tunnel clients, the
// stand-in service, and access to a Launcher's inner operations. Header-only; for tests only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/select.h"
#include "base/strings.h"
#include "internal/launcher/dashboard.h"
#include "internal/launcher/launcher.h"
#include "internal/launcher/logwatch.h"
#include "internal/launcher/testutil.h"
#include "tools/fakeservice/fakeservice.h"

namespace qev::launcher {

// Reaches the private parts of a Launcher.
struct LauncherTestAccess {
  static void heartbeatLoop(Launcher& l, base::Context ctx) { l.heartbeatLoop(std::move(ctx)); }
  static void sseLoop(Launcher& l, base::Context ctx) { l.sseLoop(std::move(ctx)); }
  static std::optional<base::Error> TakeExit(Launcher& l) {
    std::optional<base::Error> e = l.exit_ch_.TryRecv();
    return e;
  }
  static size_t PendingChanges(Launcher& l) { return l.config_ch_.Len(); }
  static void Stop(Launcher& l) { l.stop(); }
  static std::shared_ptr<Dashboard> Dash(Launcher& l) { return l.dash_; }
};

namespace testutil {

// A tunnel client that runs until its context ends, it is closed, or the test makes it exit
// (with `ignore_stop`, only the last).
class FakeTunnel : public TunnelService {
 public:
  base::Error Run(const base::Context& ctx) override {
    started.Close();
    std::optional<base::Error> err;
    if (ignore_stop) {
      err = exit.Recv();
    } else {
      base::Select(base::DoneCase(ctx.Done()), base::DoneCase(closed), base::RecvCase(exit, &err));
    }
    ended.Close();
    return err ? *err : base::Error();
  }
  void GracefulClose(base::Duration drain) override {
    last_drain_ns = drain.count();
    closes++;
    closed.Close();
  }
  // Makes Run return `err`.
  void Exit(base::Error err) { exit.TrySend(std::move(err)); }

  bool ignore_stop = false;
  base::DoneSignal started;
  base::DoneSignal ended;
  base::DoneSignal closed;
  base::Chan<base::Error> exit{1};
  std::atomic<int> closes{0};
  std::atomic<int64_t> last_drain_ns{-1};
};

// Makes FakeTunnels and keeps them, with the configurations they were made for.
class FakeFactory {
 public:
  TunnelFactory Make() {
    return [this](const QEVCConfig& config) -> TunnelServiceResult {
      base::MutexLock lock(mu_);
      configs_.push_back(config);
      if (fail_) return {nullptr, fail_};
      auto t = std::make_shared<FakeTunnel>();
      t->ignore_stop = ignore_stop_;
      if (exit_at_once_) t->Exit(*exit_at_once_);
      made_.push_back(t);
      return {t, base::Error()};
    };
  }
  void FailWith(base::Error err) {
    base::MutexLock lock(mu_);
    fail_ = std::move(err);
  }
  // Every tunnel made from now on exits at once with `err` (nullopt: runs normally).
  void ExitAtOnce(std::optional<base::Error> err) {
    base::MutexLock lock(mu_);
    exit_at_once_ = std::move(err);
  }
  // Every tunnel made from now on ends only when the test makes it exit.
  void IgnoreStop(bool ignore) {
    base::MutexLock lock(mu_);
    ignore_stop_ = ignore;
  }
  size_t Count() {
    base::MutexLock lock(mu_);
    return made_.size();
  }
  // The n-th tunnel (from 0), once it was made and its Run began (a watchdog bounds the wait).
  std::shared_ptr<FakeTunnel> WaitStarted(size_t n) {
    for (int i = 0; i < 10000; i++) {
      {
        base::MutexLock lock(mu_);
        if (made_.size() > n && made_[n]->started.IsClosed()) return made_[n];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "tunnel " << n << " never started";
    return std::make_shared<FakeTunnel>();
  }
  std::vector<QEVCConfig> configs() {
    base::MutexLock lock(mu_);
    return configs_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::shared_ptr<FakeTunnel>> made_ GUARDED_BY(mu_);
  std::vector<QEVCConfig> configs_ GUARDED_BY(mu_);
  base::Error fail_ GUARDED_BY(mu_);
  std::optional<base::Error> exit_at_once_ GUARDED_BY(mu_);
  bool ignore_stop_ GUARDED_BY(mu_) = false;
};

// The stand-in service, a recorded console without a terminal, a fake clock and fake tunnels.
class LauncherFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    t.desktop.console = false;
    ASSERT_FALSE(service.Start());
  }

  Config MakeConfig(const std::string& key = "K1") {
    Config c;
    c.APIBaseURL = service.BaseURL();
    c.Key = key;
    c.AppVerificationToken = fakeservice::kDevAppToken;
    return c;
  }
  Env MakeEnv() {
    BuildSettings settings = DefaultBuildSettings();
    settings.DefaultTLSServerName = "relay.test";
    return Env{t.console.get(), &clock, factory.Make(), &mismatch, &ca_shown, settings};
  }
  std::unique_ptr<Launcher> Make(Config c) { return NewLauncher(std::move(c), MakeEnv()); }

  // Waits (a watchdog, not a time assertion) until the output holds `text` `times` times.
  bool WaitOutput(const std::string& text, int times = 1) {
    for (int i = 0; i < 10000; i++) {
      if (Occurrences(t.Out(), text) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "never printed " << times << " x \"" << text << "\"; output:\n" << t.Out();
    return false;
  }
  static int Occurrences(const std::string& all, const std::string& text) {
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
    return n;
  }
  // The output's lines from the first one that contains `from`.
  std::vector<std::string> LinesFrom(const std::string& from) {
    std::string all = t.Out();
    size_t at = all.find(from);
    if (at == std::string::npos) return {};
    at = all.rfind('\n', at);
    std::vector<std::string> lines =
        base::Split(all.substr(at == std::string::npos ? 0 : at + 1), "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  static constexpr char kTunnel[] =
      R"({"serverAddr":"127.0.0.1","serverPort":7000,"auth":{"method":"token","token":"T"},
          "proxies":[{"name":"game","type":"tcp","localPort":25565,"remotePort":30001}],
          "domain":"play.example.net"})";

  fakeservice::FakeService service;
  TestConsole t;
  base::FakeClock clock;
  FakeFactory factory;
  AuthMismatchSignal mismatch;
  std::atomic<bool> ca_shown{true};
};

}  // namespace testutil
}  // namespace qev::launcher
