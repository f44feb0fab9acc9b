#include "platform/socks5/server.h"
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/bytes.h"
#include "base/net.h"
#include "base/pipe.h"
#include "base/task.h"
#include "base/testutil/watchdog.h"
#include "platform/socks5/client.h"
#include "platform/socks5/wire.h"

namespace qev::platform::socks5 {
namespace {

using base::Bytes;

// A SOCKS5 server on a loopback port, and an echo service to CONNECT to.
class Socks5ServerTest : public ::testing::Test {
 protected:
  // Without a join of its own, the server's join is `Relay`.
  void Start(ServerOptions options) {
    if (!options.join) {
      options.join = [this](base::ConnPtr client, base::ConnPtr target) { Relay(client, target); };
    }
    server_ = std::make_unique<Server>(std::move(options));
    auto l = base::ListenTCP("127.0.0.1:0");
    ASSERT_FALSE(l.err);
    listener_ = l.listener;
    accept_ = base::Go([this] {
      for (;;) {
        base::ConnResult c = listener_->Accept();
        if (c.err) return;
        served_.push_back(base::Go([this, conn = c.conn] {
          base::Error err = server_->ServeConn(conn);
          base::MutexLock lock(mu_);
          errors_.push_back(err);
        }));
      }
    });
    auto e = base::ListenTCP("127.0.0.1:0");
    ASSERT_FALSE(e.err);
    echo_ = e.listener;
    echoTask_ = base::Go([this] {
      for (;;) {
        base::ConnResult c = echo_->Accept();
        if (c.err) return;
        base::Go([conn = c.conn] {
          uint8_t buf[256];
          for (;;) {
            base::IoResult r = conn->Read(buf);
            if (r.err || base::WriteAll(*conn, {buf, r.n}).err) break;
          }
          (void)conn->Close();  // nothing to do if closing fails
        }).Detach();
      }
    });
  }
  void TearDown() override {
    if (listener_) (void)listener_->Close();  // nothing to do if closing fails
    if (echo_) (void)echo_->Close();          // nothing to do if closing fails
    if (accept_.Joinable()) accept_.Join();
    if (echoTask_.Joinable()) echoTask_.Join();
    for (auto& t : served_) t.Join();
  }
  base::ConnPtr Dial() {
    base::ConnResult c = base::DialTCP(listener_->Addr().String());
    EXPECT_FALSE(c.err);
    // fails only when closed or without deadlines
    (void)c.conn->SetDeadline(base::Now() + std::chrono::seconds(30));
    return c.conn;
  }
  std::string EchoAddr() const { return echo_->Addr().String(); }
  // A two-way copy that notes the target's address: each direction closes both connections
  // when it ends.
  void Relay(const base::ConnPtr& client, const base::ConnPtr& target) {
    {
      base::MutexLock lock(mu_);
      joined_.push_back(target->RemoteAddr().String());
    }
    auto copy = [](base::Conn& dst, base::Conn& src) {
      (void)base::Copy(dst, src);  // the test checks what follows
      (void)src.Close();           // nothing to do if closing fails
      (void)dst.Close();           // nothing to do if closing fails
    };
    base::Task back = base::Go([&] { copy(*client, *target); });
    copy(*target, *client);
    back.Join();
  }
  // Sends `req` and reads exactly `n` bytes of answer (fewer when the server hangs up).
  static Bytes Exchange(base::Conn& c, const Bytes& req, size_t n) {
    EXPECT_FALSE(base::WriteAll(c, req).err);
    Bytes out(n);
    base::IoResult r = base::ReadFull(c, out);
    out.resize(r.n);
    return out;
  }
  static void ExpectEcho(base::Conn& c) {
    ASSERT_FALSE(base::WriteAll(c, base::ToBytes("ping")).err);
    Bytes got(4);
    ASSERT_FALSE(base::ReadFull(c, got).err);
    EXPECT_EQ(got, base::ToBytes("ping"));
  }

  std::unique_ptr<Server> server_;
  base::ListenerPtr listener_, echo_;
  base::Task accept_, echoTask_;
  std::vector<base::Task> served_;
  base::Mutex mu_;
  std::vector<base::Error> errors_ GUARDED_BY(mu_);
  std::vector<std::string> joined_ GUARDED_BY(mu_);  // the targets' addresses, one per join
};

TEST_F(Socks5ServerTest, ConnectWithoutAuthentication) {
  Start({});
  base::ConnPtr c = Dial();
  ASSERT_FALSE(Connect(*c, EchoAddr(), nullptr));
  ExpectEcho(*c);
  (void)c->Close();  // nothing to do if closing fails
  base::MutexLock lock(mu_);
  EXPECT_EQ(joined_, std::vector<std::string>{EchoAddr()}) << "the options' join carries it";
}

TEST_F(Socks5ServerTest, WithoutAJoinNothingIsServed) {
  server_ = std::make_unique<Server>(ServerOptions{});
  auto [conn, peer] = base::NewPipe();
  EXPECT_EQ(server_->ServeConn(conn).Text(), "socks5: the server has no join");
  uint8_t b;
  EXPECT_EQ(peer->Read({&b, 1}).err, base::kEOF) << "the connection is closed unanswered";
}

TEST_F(Socks5ServerTest, PasswordAuthentication) {
  Start({.authenticate = [](std::string_view u, std::string_view p) {
    return u == "user" && p == "secret";
  }});
  {
    base::ConnPtr c = Dial();
    Auth auth{"user", "secret"};
    ASSERT_FALSE(Connect(*c, EchoAddr(), &auth));
    ExpectEcho(*c);
    (void)c->Close();  // nothing to do if closing fails
  }
  {
    base::ConnPtr c = Dial();
    Auth auth{"user", "wrong"};
    base::Error err = Connect(*c, EchoAddr(), &auth);
    EXPECT_NE(err.Text().find("authentication failed"), std::string::npos) << err.Text();
  }
  {
    // A client that offers only "no authentication" is refused.
    base::ConnPtr c = Dial();
    EXPECT_EQ(Exchange(*c, {5, 1, 0}, 2), (Bytes{5, 0xff}));
  }
}

TEST_F(Socks5ServerTest, EmptyUserNameWithAPassword) {
  Start({.authenticate = [](std::string_view u, std::string_view p) {
    return u.empty() && p == "pw";
  }});
  base::ConnPtr c = Dial();
  EXPECT_EQ(Exchange(*c, {5, 1, 2}, 2), (Bytes{5, 2}));
  EXPECT_EQ(Exchange(*c, {1, 0, 2, 'p', 'w'}, 2), (Bytes{1, 0}));
  Bytes req = {5, kCmdConnect, 0};
  ASSERT_FALSE(AppendAddr(req, EchoAddr()));
  Bytes reply = Exchange(*c, req, 10);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[1], kReplySucceeded);
  ExpectEcho(*c);
}

TEST_F(Socks5ServerTest, RefusedRequests) {
  // A port nobody listens on: bind one, note it, close it.
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(l.err);
  std::string closed = l.listener->Addr().String();
  (void)l.listener->Close();  // nothing to do if closing fails
  Start({});
  struct Case {
    const char* name;
    uint8_t cmd;
    std::string target;
    uint8_t reply;
  } cases[] = {
      {"BIND", kCmdBind, EchoAddr(), kReplyCommandNotSupported},
      {"UDP ASSOCIATE", kCmdUDPAssociate, EchoAddr(), kReplyCommandNotSupported},
      {"target refuses", kCmdConnect, closed, kReplyConnectionRefused},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    base::ConnPtr c = Dial();
    EXPECT_EQ(Exchange(*c, {5, 1, 0}, 2), (Bytes{5, 0}));
    Bytes req = {5, k.cmd, 0};
    ASSERT_FALSE(AppendAddr(req, k.target));
    Bytes reply = Exchange(*c, req, 10);
    ASSERT_GE(reply.size(), 2u);
    EXPECT_EQ(reply[1], k.reply);
    uint8_t b;
    EXPECT_TRUE(c->Read({&b, 1}).err) << "the server hangs up after a refusal";
  }
}

TEST_F(Socks5ServerTest, StalledClientIsDropped) {
  Start({.handshake_timeout = std::chrono::milliseconds(50)});
  base::ConnPtr c = Dial();
  ASSERT_FALSE(base::WriteAll(*c, Bytes{5}).err);  // half a greeting, then nothing
  uint8_t b;
  base::IoResult r = c->Read({&b, 1});
  EXPECT_EQ(r.err, base::kEOF);
  ASSERT_TRUE(base::testutil::WaitUntil(
      [&] {
        base::MutexLock lock(mu_);
        return !errors_.empty();
      },
      "the server ends"));
  base::MutexLock lock(mu_);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_TRUE(base::IsTimeout(errors_[0])) << errors_[0].Text();
}

}  // namespace
}  // namespace qev::platform::socks5
