// Client-wide settings: completion defaults, and the JSON reading rules they are read with.
#include "pkg/config/v1/common.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/json/errors.h"
#include "base/testutil/env.h"
#include "pkg/util/jsonx/jsonx.h"

namespace qev::config::v1 {
namespace {

// Sets or unsets "http_proxy" for the life of the object (tests of this file run on one thread).
class ScopedHTTPProxy {
 public:
  explicit ScopedHTTPProxy(const char* value) {
    // The old value is copied before the change, because the pointer from getenv may no longer be
    // valid once the variable is set or unset.
    if (const char* old = std::getenv("http_proxy")) old_ = old;
    if (value != nullptr) {
      base::testutil::SetEnv("http_proxy", value);
    } else {
      base::testutil::UnsetEnv("http_proxy");
    }
  }
  // Restores the earlier state even when a test leaves early through a failed ASSERT.
  ~ScopedHTTPProxy() {
    if (old_) {
      base::testutil::SetEnv("http_proxy", *old_);
    } else {
      base::testutil::UnsetEnv("http_proxy");
    }
  }

 private:
  // Absent means the variable did not exist, which differs from existing with empty text; the
  // destructor unsets it in the first case and sets it in the second.
  std::optional<std::string> old_;
};

// The expected values are spelled out by hand instead of being produced by Complete, so a changed
// default makes the comparison fail until it is changed here too. `ProxyURL` stays empty, so
// callers must have "http_proxy" unset.
ClientCommonConfig CompletedDefaults() {
  ClientCommonConfig c;
  c.ServerAddr = "0.0.0.0";
  c.ServerPort = 7000;
  c.NatHoleSTUNServer = std::string(kDefaultNatHoleSTUNServer);
  c.LoginFailExit = true;
  c.Auth.Method = "token";
  c.Log.To = "console";
  c.Log.Level = "info";
  c.Log.MaxDays = 3;
  c.WebServer.Addr = "127.0.0.1";
  c.MetricsServer.Addr = "127.0.0.1";
  c.UDPPacketSize = 1500;
  ClientTransportConfig& t = c.Transport;
  t.Protocol = "tcp";
  t.WireProtocol = "v1";
  t.DialServerTimeout = 10;
  t.DialServerKeepAlive = 7200;
  t.PoolCount = 1;
  t.TCPMux = true;
  t.TCPMuxKeepaliveInterval = 30;
  // Both are -1 because `TCPMux` above is true; with it off they would be 30 and 90.
  t.HeartbeatInterval = -1;
  t.HeartbeatTimeout = -1;
  // The order is that of the members: keepalive period, idle timeout, incoming streams.
  t.QUIC = {10, 30, 100000};
  t.TLS.Enable = true;
  t.TLS.DisableCustomTLSFirstByte = true;
  return c;
}

TEST(ClientCommonConfigTest, EmptyCompletesToDefaultsOnce) {
  ScopedHTTPProxy env(nullptr);
  ClientCommonConfig c;
  EXPECT_FALSE(c.Complete());
  // Equality covers every field, so a default that appears in a field not listed in
  // CompletedDefaults fails here as well.
  EXPECT_EQ(c, CompletedDefaults());
  ClientCommonConfig twice = c;
  (void)twice.Complete();  // never fails
  EXPECT_EQ(twice, c);
}

TEST(ClientCommonConfigTest, WrittenValuesSurvive) {
  ScopedHTTPProxy env(nullptr);
  ClientCommonConfig c;
  // The false values in this test are the delicate ones: they survive only because the fields are
  // optional, so false is not taken for unset.
  c.LoginFailExit = false;
  c.ServerPort = 7443;
  c.Transport.TLS.Enable = false;
  c.Transport.QUIC.MaxIdleTimeout = 5;
  c.Log.MaxDays = -1;
  (void)c.Complete();  // never fails
  EXPECT_EQ(c.LoginFailExit, std::optional<bool>(false));
  EXPECT_EQ(c.ServerPort, 7443);
  EXPECT_EQ(c.Transport.TLS.Enable, std::optional<bool>(false));
  EXPECT_EQ(c.Transport.QUIC.MaxIdleTimeout, 5);
  // A value written in one field does not stop its neighbours in the same record from getting
  // their defaults.
  EXPECT_EQ(c.Transport.QUIC.KeepalivePeriod, 10);
  EXPECT_EQ(c.Log.MaxDays, -1);
}

TEST(ClientCommonConfigTest, HeartbeatsFollowTheMultiplexer) {
  struct Case {
    std::optional<bool> mux;
    int64_t interval, timeout;
    int64_t want_interval, want_timeout;
  };
  // The rows cover the multiplexer absent, off and on. In the last one it is off, so the interval
  // 0 becomes 30 while the given timeout 15 stays. The row with -5 shows that a negative interval
  // counts as set.
  const Case cases[] = {
      {std::nullopt, 0, 0, -1, -1},  {false, 0, 0, 30, 90},  {true, 20, 0, 20, -1},
      {std::nullopt, -5, 0, -5, -1}, {false, 10, 0, 10, 90}, {false, 0, 15, 30, 15},
  };
  for (const Case& c : cases) {
    ClientTransportConfig t;
    t.TCPMux = c.mux;
    t.HeartbeatInterval = c.interval;
    t.HeartbeatTimeout = c.timeout;
    t.Complete();
    EXPECT_EQ(t.HeartbeatInterval, c.want_interval) << c.interval << "/" << c.timeout;
    EXPECT_EQ(t.HeartbeatTimeout, c.want_timeout) << c.interval << "/" << c.timeout;
  }
}

// The same record is completed twice on purpose: the first call finds no variable and leaves the
// address empty, so the second can still pick one up.
TEST(ClientCommonConfigTest, ProxyURLFromTheEnvironmentOnEveryCall) {
  ClientTransportConfig t;
  {
    ScopedHTTPProxy env(nullptr);
    t.Complete();
    EXPECT_EQ(t.ProxyURL, "");
  }
  {
    ScopedHTTPProxy env("http://127.0.0.1:3128");
    t.Complete();
    EXPECT_EQ(t.ProxyURL, "http://127.0.0.1:3128");
    // A fresh record with its own address shows that the variable, still set in this block, does
    // not replace it.
    ClientTransportConfig given;
    given.ProxyURL = "socks5://127.0.0.1:1080";
    given.Complete();
    EXPECT_EQ(given.ProxyURL, "socks5://127.0.0.1:1080");
  }
}

TEST(ClientCommonConfigTest, ReadingRules) {
  struct Case {
    const char* text;
    bool strict;
    std::string want_err;
    int64_t want_port;
  };
  // Strict reading rejects unknown keys, nested ones included, yet accepts text after the first
  // value without reading it, so the port stays 0. Lenient reading does the reverse. Keys match
  // without regard to case, a later duplicate wins (1, then 5), and null leaves the earlier 6 in
  // place.
  const Case cases[] = {
      {R"({"serverPort":1,"nope":2})", false, "", 1},
      {R"({"serverPort":1,"nope":2})", true, R"(json: unknown field "nope")", 1},
      {R"({"transport":{"nope":2}})", true, R"(json: unknown field "nope")", 0},
      {R"({} {"serverPort":3})", true, "", 0},
      {R"({} {"serverPort":3})", false, "invalid character '{' after top-level value", 0},
      {R"({"SERVERPORT":4})", true, "", 4},
      {R"({"serverPort":1,"serverport":5})", true, "", 5},
      {R"({"serverPort":6,"serverPort":null})", true, "", 6},
  };
  for (const Case& c : cases) {
    ClientCommonConfig config;
    base::Error err = util::jsonx::UnmarshalWithOptions(c.text, &config, c.strict);
    EXPECT_EQ(err.Text(), c.want_err) << c.text;
    // The port is checked after errors too: in the second row the 1 read before the unknown key
    // stays in the record.
    EXPECT_EQ(config.ServerPort, c.want_port) << c.text;
  }

  ClientCommonConfig config;
  base::Error err = util::jsonx::Unmarshal(R"({"serverPort":1.5})", &config);
  auto* mismatch = base::As<base::json::TypeMismatchError>(err);
  // An ASSERT stops the test here, since the lines below dereference the pointer.
  ASSERT_NE(mismatch, nullptr) << err.Text();
  EXPECT_EQ(mismatch->field(), "serverPort");
  EXPECT_EQ(mismatch->value(), "number 1.5");
  EXPECT_EQ(mismatch->type_name(), "int64");
}

TEST(ClientCommonConfigTest, SmallRecordOperations) {
  std::optional<NatTraversalConfig> none;
  EXPECT_EQ(Clone(none), std::nullopt);
  std::optional<NatTraversalConfig> some = NatTraversalConfig{true};
  EXPECT_EQ(Clone(some), some);
  EXPECT_FALSE(StoreConfig{}.IsEnabled());
  EXPECT_TRUE(StoreConfig{"/var/lib/store.json"}.IsEnabled());
  auto [text, err] = util::jsonx::Marshal(ClientCommonConfig{});
  // This record was never completed, so the text shows the omit rules alone: the version and
  // `maxDays` appear although empty or 0, plain nested records appear as {}, and absent optionals,
  // lists and maps are left out.
  EXPECT_EQ(text,
            R"({"version":"","auth":{"oidc":{}},"log":{"maxDays":0},"webServer":{},)"
            R"("metricsServer":{},"transport":{"quic":{},"tls":{}},"virtualNet":{},"store":{}})");
}

}  // namespace
}  // namespace qev::config::v1
