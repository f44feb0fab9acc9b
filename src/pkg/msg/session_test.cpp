// Control sessions between a client-role and a server-role read-writer over a real socket:
// login in plain messages, then every message both ways under stream protection.
#include <gtest/gtest.h>

#include <cstring>

#include "base/conn_wrapper.h"
#include "base/crypto/aead.h"
#include "base/crypto/cpu.h"
#include "base/net.h"
#include "base/task.h"
#include "pkg/msg/conn.h"
#include "pkg/msg/readwriter.h"
#include "pkg/msg/testutil.h"
#include "pkg/proto/wire/frame.h"
#include "pkg/proto/wire/hello.h"
#include "pkg/util/net/crypto.h"
#include "vantik/crypto/crypto.h"

namespace qev::msg {
namespace {

constexpr std::string_view kToken = "session-token";

// A connection that flips one byte of what it reads, at a given offset counted from the moment
// the flip is armed.
class TamperConn : public base::ConnWrapper {
 public:
  explicit TamperConn(base::ConnPtr c) : ConnWrapper(std::move(c)) {}
  void Arm(size_t offset) { flip_at_ = static_cast<int64_t>(offset); }
  base::IoResult Read(std::span<uint8_t> buf) override {
    base::IoResult r = inner()->Read(buf);
    if (flip_at_ >= 0) {
      if (static_cast<size_t>(flip_at_) < r.n) buf[flip_at_] ^= 0x40;
      flip_at_ -= static_cast<int64_t>(r.n);
    }
    return r;
  }

 private:
  int64_t flip_at_ = -1;
};

struct Pair {
  base::ConnPtr client;
  std::shared_ptr<TamperConn> server;
};

Pair Connect() {
  auto listen = base::ListenTCP("127.0.0.1:0");
  EXPECT_FALSE(listen.err);
  base::ConnResult accepted;
  base::Task t = base::Go([&] { accepted = listen.listener->Accept(); });
  base::ConnResult dialed = base::DialTCP(listen.listener->Addr().String());
  t.Join();
  EXPECT_FALSE(dialed.err);
  EXPECT_FALSE(accepted.err);
  (void)listen.listener->Close();  // nothing to do if closing fails
  return {dialed.conn, std::make_shared<TamperConn>(accepted.conn)};
}

// Sends every sample one way, then every sample the other way, and checks what arrives.
void ExchangeAll(ReadWriter& client, ReadWriter& server) {
  const auto samples = Samples();
  for (auto [from, to] : {std::pair{&client, &server}, std::pair{&server, &client}}) {
    base::Task writer = base::Go([&, from = from] {
      for (const auto& m : samples) ASSERT_FALSE(from->WriteMsg(*m));
    });
    for (const auto& want : samples) {
      MessagePtr got;
      ASSERT_FALSE(to->ReadMsg(&got)) << want->Type().name;
      EXPECT_EQ(&got->Type(), &want->Type());
      EXPECT_EQ(Json(*got), Json(*want));
    }
    writer.Join();
  }
}

// The client's v1 login: plain messages, then AES-128-CFB over the same connection.
struct V1Session {
  ReadWriterPtr client, server;
};

V1Session LoginV1(const Pair& p) {
  V1Session s;
  base::Task server = base::Go([&] {
    auto plain = NewV1ReadWriter(p.server);
    Login login;
    ASSERT_FALSE(plain->ReadMsgInto(login));
    EXPECT_EQ(login.Version, "0.71.1");
    LoginResp resp;
    resp.RunID = "run-1";
    ASSERT_FALSE(plain->WriteMsg(resp));
    base::ConnPtr protected_rw;
    ASSERT_FALSE(util::net::NewCryptoReadWriter(p.server, kToken, &protected_rw));
    s.server = NewV1ReadWriter(protected_rw);
  });
  auto plain = NewV1ReadWriter(p.client);
  Login login;
  login.Version = "0.71.1";
  EXPECT_FALSE(plain->WriteMsg(login));
  LoginResp resp;
  EXPECT_FALSE(plain->ReadMsgInto(resp));
  EXPECT_EQ(resp.RunID, "run-1");
  base::ConnPtr protected_rw;
  EXPECT_FALSE(util::net::NewCryptoReadWriter(p.client, kToken, &protected_rw));
  s.client = NewV1ReadWriter(protected_rw);
  server.Join();
  return s;
}

TEST(Session, V1ProtectedAfterLogin) {
  vantik::crypto::SetKeySalt("vyq");
  Pair p = Connect();
  V1Session s = LoginV1(p);
  ExchangeAll(*s.client, *s.server);
  (void)p.client->Close();  // nothing to do if closing fails
  (void)p.server->Close();  // nothing to do if closing fails
}

// The v2 login as the client performs it, against a server-role mirror: preface, hellos and
// login in plain frames, then AEAD streams keyed from the token and the transcript.
struct V2Session {
  ReadWriterPtr client, server;
  std::string algorithm;
};

V2Session LoginV2(const Pair& p) {
  V2Session s;
  base::Task server = base::Go([&] {
    uint8_t magic[7];
    ASSERT_FALSE(base::ReadFull(*p.server, magic).err);
    EXPECT_EQ(0, std::memcmp(magic, proto::wire::kMagic, 7));
    auto wc = proto::wire::NewConn(p.server, proto::wire::kDefaultMaxFramePayloadSize);
    proto::wire::Frame client_hello;
    ASSERT_FALSE(wc->ReadFrame(&client_hello));
    ASSERT_EQ(client_hello.Type, proto::wire::ClientHelloFrame);
    proto::wire::ClientHello offer;
    ASSERT_FALSE(proto::wire::Conn::UnmarshalFrame(client_hello, &offer));
    proto::wire::ServerHello answer;
    answer.Selected.Message.Codec = "json";
    answer.Selected.Crypto.Algorithm = offer.Capabilities.Crypto.Algorithms.at(0);
    answer.Selected.Crypto.ServerRandom.assign(32, 7);
    proto::wire::Frame server_hello;
    ASSERT_FALSE(NewJSONFrame(proto::wire::ServerHelloFrame, answer, &server_hello));
    ASSERT_FALSE(wc->WriteFrame(server_hello));
    auto plain = NewV2ReadWriterWithConn(wc);
    Login login;
    ASSERT_FALSE(plain->ReadMsgInto(login));
    LoginResp resp;
    resp.RunID = "run-2";
    ASSERT_FALSE(plain->WriteMsg(resp));
    auto hash = proto::wire::HashCryptoTranscript(client_hello.Payload, server_hello.Payload);
    base::ConnPtr aead;
    ASSERT_FALSE(util::net::NewAEADCryptoReadWriter(p.server, base::AsBytes(kToken),
                                                    util::net::AEADRoleServer,
                                                    answer.Selected.Crypto.Algorithm, hash, &aead));
    s.server = NewV2ReadWriter(aead);
  });

  EXPECT_FALSE(proto::wire::WriteMagicIfV2(*p.client, "v2"));
  auto wc = proto::wire::NewConn(p.client, proto::wire::kDefaultMaxFramePayloadSize);
  proto::wire::ClientHello hello;
  EXPECT_FALSE(proto::wire::NewClientHello("tcp", false, false, &hello));
  proto::wire::Frame sent;
  EXPECT_FALSE(NewJSONFrame(proto::wire::ClientHelloFrame, hello, &sent));
  EXPECT_FALSE(wc->WriteFrame(sent));
  auto plain = NewV2ReadWriterWithConn(wc);
  Login login;
  login.Version = "0.71.1";
  EXPECT_FALSE(plain->WriteMsg(login));
  proto::wire::Frame received;
  EXPECT_FALSE(wc->ReadFrame(&received));
  EXPECT_EQ(received.Type, proto::wire::ServerHelloFrame);
  proto::wire::CryptoContext ctx;
  EXPECT_FALSE(proto::wire::NewClientCryptoContext(sent.Payload, received.Payload, &ctx));
  LoginResp resp;
  EXPECT_FALSE(plain->ReadMsgInto(resp));
  EXPECT_EQ(resp.RunID, "run-2");
  base::ConnPtr aead;
  EXPECT_FALSE(util::net::NewAEADCryptoReadWriter(p.client, base::AsBytes(kToken),
                                                  util::net::AEADRoleClient, ctx.Algorithm,
                                                  ctx.TranscriptHash, &aead));
  s.client = NewV2ReadWriter(aead);
  s.algorithm = ctx.Algorithm;
  server.Join();
  return s;
}

// With and without AES instructions, so that the server takes each algorithm once.
TEST(Session, V2ProtectedAfterLogin) {
  using base::crypto::CpuFeatures;
  struct Case {
    base::crypto::CpuFeatureProbe probe;
    std::string want;
  } cases[] = {
      {[] {
         return CpuFeatures{true, true, true, true};
       },
       "aes-256-gcm"},
      {[] { return CpuFeatures{}; }, "xchacha20-poly1305"},
  };
  for (const auto& c : cases) {
    auto previous = base::crypto::SetCpuFeatureProbe(c.probe);
    Pair p = Connect();
    V2Session s = LoginV2(p);
    EXPECT_EQ(s.algorithm, c.want);
    ExchangeAll(*s.client, *s.server);
    (void)p.client->Close();  // nothing to do if closing fails
    (void)p.server->Close();  // nothing to do if closing fails
    base::crypto::SetCpuFeatureProbe(previous);
  }
}

// One changed byte inside the first protected frame fails the read on the server, for good.
TEST(Session, V2TamperedFrameFailsTheRead) {
  Pair p = Connect();
  V2Session s = LoginV2(p);
  // Past the stream nonce and the first length field, inside the first frame's body.
  const size_t nonce = s.algorithm == "aes-256-gcm" ? 12 : 24;
  p.server->Arm(nonce + 4 + 2);
  ASSERT_FALSE(s.client->WriteMsg(NewProxy()));
  MessagePtr got;
  base::Error err = s.server->ReadMsg(&got);
  EXPECT_TRUE(base::Is(err, base::crypto::kErrAuthFailed)) << err.Text();
  EXPECT_TRUE(base::Is(s.server->ReadMsg(&got), base::crypto::kErrAuthFailed));
  (void)p.client->Close();  // nothing to do if closing fails
  (void)p.server->Close();  // nothing to do if closing fails
}

}  // namespace
}  // namespace qev::msg
