// Shared pieces of the end-to-end tests: the configuration text of a tunnel client aimed at the
// relay test peer, a running client, work connections that echo, watchdogs over the log, and
// `Tunnel`, the start-up of a relay and a client that most tests share. Other end-to-end test
// modules link this one (DEPS qev_tests_e2e).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/task.h"
#include "base/testutil/descriptors.h"
#include "base/testutil/watchdog.h"
#include "client/service.h"
#include "pkg/util/log/logtest.h"
#include "tools/relay/relay.h"

namespace qev::e2e {

inline constexpr std::string_view kToken = "e2e-token";
// The line that says the default proxy "web" is registered.
inline constexpr std::string_view kWebStarted = "[web] start proxy success";

using base::testutil::kWatchdog;
using base::testutil::WaitUntil;

// What the client's configuration asks for; the defaults are a plain TCP client with the
// multiplexer, wire v1 and one tcp proxy "web".
struct ClientSettings {
  std::string protocol = "tcp";
  std::string wire = "v1";
  bool mux = true;
  bool tls = false;
  bool marker = false;  // the TLS marker byte
  std::string ca_file;
  std::string server_name;
  std::string token = std::string(kToken);
  bool login_fail_exit = false;
  std::string user;
  bool proxy = true;       // a tcp proxy "web"
  bool udp_proxy = false;  // a udp proxy "dns"
  int udp_local_port = 1;  // the local service of "dns"
  std::string udp_codec;   // the relay's choice in v2 ("" or "binary-v1")
  std::string extra;       // more lines for the top-level table
  std::string proxies;     // more [[proxies]] tables, after those above
};

// The TOML text of a client of the relay at 127.0.0.1:`port`.
std::string ClientToml(int port, const ClientSettings& s);

// The relay options that match `s` (transport, multiplexer, TLS with the test PKI's server
// certificate, the token).
tools::relay::Options RelayOptionsFor(const ClientSettings& s);

// Work connections that echo: the bytes of tcp proxies, the packets of udp proxies (in the given
// wire and UDP packet codec) back to their source.
client::HandleWorkConnFunc EchoWorkConns(std::string wire, std::string udp_codec);

// A tunnel client made from configuration text, whose work connections echo what they read.
// `Run` runs on a task of its own; the destructor closes the client and waits for `Run`.
class Client {
 public:
  // `adjust` may change the options before the service is made.
  explicit Client(const std::string& toml, base::Clock* clock = nullptr,
                  const std::function<void(client::ServiceOptions&)>& adjust = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs the service under `ctx`.
  void Start(const base::Context& ctx = base::Background());
  // Waits for `Run` to return (watchdog `limit`); its error, or a failure text of its own.
  base::Error Wait(base::Duration limit = kWatchdog);
  bool Done() const { return done_.IsClosed(); }
  client::Service& service() { return *service_; }

 private:
  std::shared_ptr<client::Service> service_;
  base::Task task_;
  base::DoneSignal done_;
  base::Error result_;
};

// Connects to `addr`, writes `text` and reads it back; the echoed text, or the error's text.
std::string EchoThrough(const std::string& addr, std::string_view text);

// Waits until a line containing `text` has been logged `count` times; the watchdog `limit`
// fails the test at the caller's line (see WaitUntil).
bool WaitLog(const vantik::log::logtest::Recorder& log, std::string_view text, size_t count = 1,
             base::Duration limit = kWatchdog,
             std::source_location where = std::source_location::current());
size_t CountLog(const vantik::log::logtest::Recorder& log, std::string_view text);

using base::testutil::OpenDescriptors;

// Steps `clock` by `step` until `done()` holds, at most `limit` of fake time; before each step
// it waits until the code under test has armed a timer again (a watchdog of real time ends the
// wait). True once `done()` holds.
bool StepUntil(base::FakeClock& clock, const std::function<bool()>& done, base::Duration step,
               base::Duration limit);

// How a `Tunnel` makes and runs its client and relay; the defaults suit most tests.
struct TunnelOptions {
  base::Clock* clock = nullptr;  // the client's clock; the relay always runs on real time
  // Changes the client's options before its service is made (a connector, a hook, ...).
  std::function<void(client::ServiceOptions&)> adjust;
  // Changes the relay's options, made by `RelayOptionsFor(settings)`.
  std::function<void(tools::relay::Options&)> relay;
  tools::relay::Faults faults;
  // The client's work connections reach its proxies' local services (no echo callback).
  bool local_services = false;
  base::Context ctx = base::Background();  // the client runs under it
};

// The start-up most end-to-end tests share: the program's logger captured (`log()`), a relay
// test peer with the options that match `settings`, and a tunnel client of it made from
// `ClientToml`. The destructor closes the client, then the relay, then puts the logger back.
//
//   Tunnel t;                                    // a tcp proxy "web" whose connections echo
//   ASSERT_TRUE(t.StartUntil());                 // relay, client, and "web" registered
//   EXPECT_EQ(EchoThrough(t.relay().PublicAddr("web"), "x"), "x");
class Tunnel {
 public:
  // Without options, the default ones are made here rather than by the caller: GCC 12 in
  // optimised builds takes some of a caller's temporary options for uninitialised when it
  // destroys them (-Wmaybe-uninitialized).
  explicit Tunnel(ClientSettings settings = {});
  Tunnel(ClientSettings settings, TunnelOptions options);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Starts the relay and makes the client without running it (a test that sets hooks or closes
  // before `Run` calls `client().Start()` itself). The failure says what did not start.
  [[nodiscard]] testing::AssertionResult Prepare();
  // Prepare, then runs the client under the options' context.
  [[nodiscard]] testing::AssertionResult Start();
  // Start, then waits for `line` to be logged (by default: "web" is registered); on time-out
  // the failure carries how `Run` ended if it did.
  [[nodiscard]] testing::AssertionResult StartUntil(
      std::string_view line = kWebStarted,
      std::source_location where = std::source_location::current());

  const ClientSettings& settings() const { return settings_; }
  vantik::log::logtest::Recorder& log() { return log_.out(); }
  tools::relay::Relay& relay() { return relay_; }
  // Valid after `Prepare`.
  Client& client() { return *client_; }

 private:
  const ClientSettings settings_;
  const TunnelOptions options_;
  util::log::logtest::CapturedDefaultLogger log_;
  tools::relay::Relay relay_;
  std::unique_ptr<Client> client_;
};

}  // namespace qev::e2e
