/*
 * Runs the relay plugins against local services and checks the bytes at both ends. A plugin comes
 * from its registry constructor, `WorkConn` gives it a connection, and the test plays the public
 * client through `wc.client`, which TLS tests replace with a TLS client over the same connection.
 * `RecordingEcho` keeps what the service saw first, which shows whether a PROXY header came ahead
 * of the data. Tests of failed connections wait for the client's end to close and for `Handle` to
 * return before they look at the log.
 */
#include "pkg/plugin/client/relay.h"
#include "base/mutex.h"

#include <gtest/gtest.h>

#include "base/net.h"
#include "base/task.h"
#include "base/testutil/watchdog.h"
#include "pkg/plugin/client/worktest.h"
#include "pkg/util/log/logtest.h"
#include "pkg/util/xlog/xlog.h"
#include "platform/socks5/client.h"
#include "platform/tls/testpeer/testpeer.h"

namespace qev::plugin::client {
namespace {

namespace v1 = config::v1;
using platform::tls::testpeer::LoopbackServer;
using platform::tls::testpeer::TestPKI;
using testing::WorkConn;

// A local service that records the first bytes of each connection, then echoes.
class RecordingEcho {
 public:
  explicit RecordingEcho(size_t first) : first_(first) {}
  // Waits for exactly `first_` bytes before it records or echoes anything; a connection that ends
  // sooner leaves no entry.
  void Serve(base::ConnPtr c) {
    std::string head(first_, '\0');
    if (base::ReadFull(*c, {reinterpret_cast<uint8_t*>(head.data()), head.size()}).err) return;
    {
      // Connections are served on tasks of their own while the test may call `heads`, so both take
      // the lock. It is released before the echo, which can last as long as the connection.
      base::MutexLock lock(mu_);
      heads_.push_back(head);
    }
    // Client bytes come back, a PROXY header does not.
    if (!head.starts_with("PROXY ") && base::WriteAll(*c, base::AsBytes(head)).err) return;
    platform::tls::testpeer::Echo(*c);
  }
  std::vector<std::string> heads() {
    base::MutexLock lock(mu_);
    return heads_;
  }

 private:
  size_t first_;
  base::Mutex mu_;
  std::vector<std::string> heads_ GUARDED_BY(mu_);
};

// `kV1Text` is this header in its text form, so the two must change together.
platform::proxyproto::Header V1Header() {
  platform::proxyproto::Header h;
  h.version = 1;
  h.transport = platform::proxyproto::Transport::kTCPv4;
  h.source = *base::ParseIPPort("203.0.113.7:4000");
  h.destination = *base::ParseIPPort("127.0.0.1:80");
  return h;
}
// It is 42 bytes long, and the fixtures use that length as the recorder's first block. A test that
// sends no header must therefore send at least 42 bytes to get an echo.
constexpr std::string_view kV1Text = "PROXY TCP4 203.0.113.7 127.0.0.1 4000 80\r\n";

// Joins the writes into one string, so a search does not depend on which write holds the text.
std::string LogText(util::log::logtest::CapturedDefaultLogger& log) {
  std::string all;
  for (const std::string& w : log.out().writes()) all += w;
  return all;
}

TEST(Socks5Plugin, CredentialsChooseTheMethod) {
  // `auth` is empty where the exchange ends with the method reply, either because no login is
  // needed or because the greeting is refused.
  struct Case {
    const char* name;
    std::string user, password;
    base::Bytes greeting, method, auth, authReply;
  } cases[] = {
      {"none set: no authentication", "", "", {5, 1, 0}, {5, 0}, {}, {}},
      {"only a password: an empty user name",
       "",
       "pw",
       {5, 1, 2},
       {5, 2},
       {1, 0, 2, 'p', 'w'},
       {1, 0}},
      {"both set: no-auth refused", "u", "p", {5, 1, 0}, {5, 0xff}, {}, {}},
      {"both set: wrong password", "u", "p", {5, 1, 2}, {5, 2}, {1, 1, 'u', 1, 'x'}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Socks5PluginOptions opts;
    opts.Username = c.user;
    opts.Password = c.password;
    CreateResult r = NewSocks5Plugin({}, std::make_shared<v1::Socks5PluginOptions>(opts));
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.plugin->Name(), "socks5");
    WorkConn wc(*r.plugin);
    ASSERT_FALSE(base::WriteAll(*wc.client, c.greeting).err);
    // The method reply and the login reply are both two bytes long, so one buffer serves for both.
    base::Bytes got(2);
    ASSERT_FALSE(base::ReadFull(*wc.client, got).err);
    EXPECT_EQ(got, c.method);
    if (!c.auth.empty()) {
      ASSERT_FALSE(base::WriteAll(*wc.client, c.auth).err);
      ASSERT_FALSE(base::ReadFull(*wc.client, got).err);
      EXPECT_EQ(got, c.authReply);
    }
  }
}

// The plugin's SOCKS5 server carries a CONNECT both ways once it has dialled the target.
TEST(Socks5Plugin, CarriesAConnectToItsTarget) {
  LoopbackServer target([](base::ConnPtr c) { platform::tls::testpeer::Echo(*c); });
  CreateResult r = NewSocks5Plugin({}, std::make_shared<v1::Socks5PluginOptions>());
  ASSERT_FALSE(r.err);
  WorkConn wc(*r.plugin);
  // The SOCKS5 exchange runs on the work connection itself; once it succeeds, the same connection
  // carries the target's bytes. No credentials are configured, so none are passed.
  ASSERT_FALSE(platform::socks5::Connect(*wc.client, target.Addr(), nullptr));
  wc.ExpectEcho("through the plugin");
  wc.ExpectEcho("and again");
}

class TLS2RawTest : public ::testing::Test {
 protected:
  std::shared_ptr<TLS2RawPlugin> Make(std::string crt, std::string key) {
    auto opts = std::make_shared<v1::TLS2RawPluginOptions>();
    opts->LocalAddr = local_.Addr();
    opts->CrtPath = std::move(crt);
    opts->KeyPath = std::move(key);
    CreateResult r = NewTLS2RawPlugin({}, opts);
    EXPECT_FALSE(r.err) << r.err.Text();
    // The concrete type lets a test change `handshake_timeout`.
    return std::static_pointer_cast<TLS2RawPlugin>(r.plugin);
  }

  // Members are destroyed in reverse order: the service goes before the recorder its handler uses,
  // and the log capture goes last.
  util::log::logtest::CapturedDefaultLogger log_{base::Time{}};
  RecordingEcho echo_{kV1Text.size()};
  LoopbackServer local_{[this](base::ConnPtr c) { echo_.Serve(std::move(c)); }};
};

TEST_F(TLS2RawTest, RelaysDecryptedBytesAfterTheProxyHeader) {
  const auto& pki = TestPKI();
  auto plugin = Make(pki.server_cert_file, pki.server_key_file);
  WorkConn wc(*plugin, V1Header());
  platform::tls::CertPool roots;
  roots.AppendCertsFromPEM(pki.ca.cert_pem);
  auto tlsConn = platform::tls::Client(wc.client, {.server_name = "localhost", .roots = roots});
  ASSERT_FALSE(tlsConn->Handshake());
  // From here on the helper talks through TLS, so the relay must decrypt what goes in and encrypt
  // what comes back.
  wc.client = tlsConn;
  // The header's length in client bytes, so the service sees the header and nothing else first.
  std::string first(kV1Text.size(), 'x');
  wc.ExpectEcho(first);
  // Had client data gone out ahead of the header, this entry would hold 'x' characters. The
  // recorder does not echo the header, so the client got back only its own 42 bytes.
  EXPECT_EQ(echo_.heads(), std::vector<std::string>{std::string(kV1Text)});
}

TEST_F(TLS2RawTest, OnlyACertificatePathGivesASelfSignedOne) {
  auto plugin = Make(TestPKI().server_cert_file, "");
  WorkConn wc(*plugin);
  // The client has no authority to check a self-signed certificate against, so verification is
  // off.
  auto tlsConn = platform::tls::Client(wc.client, {.insecure_skip_verify = true});
  ASSERT_FALSE(tlsConn->Handshake());
  wc.client = tlsConn;
  // With no header, the first 42 client bytes are themselves the recorded head, and they are
  // echoed.
  wc.ExpectEcho(std::string(kV1Text.size(), 'y'));
  EXPECT_EQ(echo_.heads().size(), 1u);
}

TEST_F(TLS2RawTest, BadFilesFailConstruction) {
  auto opts = std::make_shared<v1::TLS2RawPluginOptions>();
  opts->CrtPath = "/nonexistent/crt.pem";
  opts->KeyPath = "/nonexistent/key.pem";
  EXPECT_TRUE(NewTLS2RawPlugin({}, opts).err);
  // A record of another plugin's kind is refused before any file is looked at.
  EXPECT_TRUE(NewTLS2RawPlugin({}, std::make_shared<v1::Socks5PluginOptions>()).err);
}

TEST_F(TLS2RawTest, StalledHandshakeIsDropped) {
  auto plugin = Make("", "");
  // Set before the connection is handed over, because `Handle` reads it when it starts the
  // handshake. At 50 ms the test need not wait out the default of 60 seconds.
  plugin->handshake_timeout = std::chrono::milliseconds(50);
  // The client sends nothing, so the server side waits for its first message until the deadline
  // passes.
  WorkConn wc(*plugin);
  wc.ExpectClosed();
  ASSERT_TRUE(base::testutil::WaitUntil([&] { return wc.done.load(); }, "Handle returns"));
  std::string log = LogText(log_);
  EXPECT_NE(log.find("[web] tls handshake error: "), std::string::npos) << log;
  EXPECT_NE(log.find("i/o timeout"), std::string::npos) << log;
  EXPECT_TRUE(echo_.heads().empty());
}

TEST_F(TLS2RawTest, UnreachableLocalService) {
  auto opts = std::make_shared<v1::TLS2RawPluginOptions>();
  // Listening on port 0 picks a free port; closing the listener then leaves an address where
  // nothing answers.
  auto closed = base::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(closed.err);
  opts->LocalAddr = closed.listener->Addr().String();
  (void)closed.listener->Close();  // nothing to do if closing fails
  CreateResult r = NewTLS2RawPlugin({}, opts);
  ASSERT_FALSE(r.err);
  WorkConn wc(*r.plugin);
  auto tlsConn = platform::tls::Client(wc.client, {.insecure_skip_verify = true});
  // Succeeds although the service is down, because the plugin dials only after the handshake.
  ASSERT_FALSE(tlsConn->Handshake());
  wc.client = tlsConn;
  wc.ExpectClosed();
  ASSERT_TRUE(base::testutil::WaitUntil([&] { return wc.done.load(); }, "Handle returns"));
  EXPECT_NE(LogText(log_).find("dial to local addr error: "), std::string::npos) << LogText(log_);
}

class UnixSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/echo.sock";
    auto l = base::ListenUnix(path_);
    ASSERT_FALSE(l.err) << l.err.Text();
    listener_ = l.listener;
    // One task accepts and starts a further task for each connection. It joins them before it
    // ends, so joining `task_` is enough to know that nothing uses `echo_` any more.
    task_ = base::Go([this] {
      std::vector<base::Task> served;
      for (;;) {
        base::ConnResult c = listener_->Accept();
        if (c.err) break;
        // Captures `c` by copy, since the loop variable is gone once the next accept begins.
        served.push_back(base::Go([this, c] {
          echo_.Serve(c.conn);
          (void)c.conn->Close();  // nothing to do if closing fails
        }));
      }
      for (auto& t : served) t.Join();
    });
  }
  void TearDown() override {
    (void)listener_->Close();  // nothing to do if closing fails
    // The close above makes the waiting `Accept` fail, which ends the loop; without it this join
    // would not return.
    task_.Join();
  }
  std::shared_ptr<Plugin> Make(std::string path) {
    auto opts = std::make_shared<v1::UnixDomainSocketPluginOptions>();
    opts->UnixPath = std::move(path);
    CreateResult r = NewUnixDomainSocketPlugin({}, opts);
    EXPECT_FALSE(r.err);
    return r.plugin;
  }

  util::log::logtest::CapturedDefaultLogger log_{base::Time{}};
  platform::tls::testpeer::TempDir dir_;
  std::string path_;
  RecordingEcho echo_{kV1Text.size()};
  base::ListenerPtr listener_;
  base::Task task_;
};

TEST_F(UnixSocketTest, RelaysWithAndWithoutHeader) {
  auto plugin = Make(path_);
  {
    WorkConn wc(*plugin, V1Header());
    wc.ExpectEcho(std::string(kV1Text.size(), 'a'));
  }
  {
    // The first connection's echo has already come back, so its head is recorded before this one
    // starts. That fixes the order of the two entries compared below.
    WorkConn wc(*plugin);
    wc.ExpectEcho(std::string(kV1Text.size(), 'b'));
  }
  EXPECT_EQ(echo_.heads(),
            (std::vector<std::string>{std::string(kV1Text), std::string(kV1Text.size(), 'b')}));
}

TEST_F(UnixSocketTest, Failures) {
  {
    // The directory exists but the socket does not, so the dial fails and the warning must name
    // the path.
    auto plugin = Make(dir_.path() + "/missing.sock");
    WorkConn wc(*plugin);
    wc.ExpectClosed();
    ASSERT_TRUE(base::testutil::WaitUntil([&] { return wc.done.load(); }, "Handle returns"));
    EXPECT_NE(LogText(log_).find("[web] dial to uds " + dir_.path() + "/missing.sock error: "),
              std::string::npos)
        << LogText(log_);
  }
  // A header that cannot be written closes both sides, without a log line.
  size_t lines = log_.out().writes().size();
  platform::proxyproto::Header bad = V1Header();
  // The PROXY protocol has no version 3, so formatting fails. By then the plugin has dialled the
  // socket and has two connections to close.
  bad.version = 3;
  auto plugin = Make(path_);
  WorkConn wc(*plugin, bad);
  wc.ExpectClosed();
  ASSERT_TRUE(base::testutil::WaitUntil([&] { return wc.done.load(); }, "Handle returns"));
  // The count was taken after the dial warning of the first part, so one more line from this
  // connection would show here.
  EXPECT_EQ(log_.out().writes().size(), lines);
}

}  // namespace
}  // namespace qev::plugin::client
