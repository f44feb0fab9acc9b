// QUIC over sockets the caller owns, as the peer-to-peer tunnels use it after hole punching.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/bytes.h"
#include "base/net.h"
#include "platform/quic/certgen.h"
#include "platform/quic/quic.h"

namespace qev::platform::quic {
namespace {

using namespace std::chrono_literals;

const PEMPair& SelfSigned() {
  static const PEMPair pair = GenerateSelfSigned().pair;
  return pair;
}

// The listener's side: a fresh self-signed pair. The visitor's side: the peer's address text as
// server name, no verification.
TLSSettings ListenerTLS() {
  TLSSettings s;
  s.cert_pem = SelfSigned().cert_pem;
  s.key_pem = SelfSigned().key_pem;
  s.alpn = {"qev"};
  return s;
}
TLSSettings VisitorTLS(const base::Addr& peer) {
  TLSSettings s;
  s.server_name = peer.String();
  s.verify_peer = false;
  s.alpn = {"qev"};
  return s;
}

base::UDPConnPtr Socket() {
  auto [s, err] = base::ListenUDP("127.0.0.1:0");
  EXPECT_FALSE(err) << err.Text();
  return s;
}

base::UDPAddr EndpointOf(const base::UDPConnPtr& s) {
  return *s->LocalAddr().Endpoint();
}

// A datagram still goes from `from` to `to` (neither socket was closed or left read by QUIC).
// A late packet of a closed or failed connection may still be on its way to `to`: only the
// probe counts, whatever else arrives first.
bool Datagram(const base::UDPConnPtr& from, const base::UDPConnPtr& to) {
  if (from->WriteTo(base::AsBytes("probe"), EndpointOf(to)).err) return false;
  (void)to->SetReadDeadline(base::Now() + 10s);  // fails only when closed or without deadlines
  uint8_t buf[2048];
  bool probed = false;
  while (!probed) {
    auto r = to->ReadFrom(buf);
    if (r.err) break;
    probed = base::AsString(std::span<const uint8_t>(buf, r.n)) == "probe";
  }
  (void)to->SetReadDeadline({});  // fails only when closed or without deadlines
  return probed;
}

struct Tunnel {
  base::UDPConnPtr listen_sock, visit_sock;
  ListenerPtr listener;
  ConnectionPtr visitor, proxy;
};

Tunnel Open() {
  Tunnel t;
  t.listen_sock = Socket();
  t.visit_sock = Socket();
  ListenOptions opts;
  opts.peer = EndpointOf(t.visit_sock);
  opts.max_connections = 1;
  auto [l, err] = ListenOn(t.listen_sock, ListenerTLS(), {}, opts);
  EXPECT_FALSE(err) << err.Text();
  if (err) return t;
  t.listener = l;
  auto [v, derr] = DialOn(base::Background(), t.visit_sock, EndpointOf(t.listen_sock),
                          VisitorTLS(t.listen_sock->LocalAddr()), {});
  EXPECT_FALSE(derr) << derr.Text();
  t.visitor = v;
  auto [p, aerr] = l->Accept();
  EXPECT_FALSE(aerr) << aerr.Text();
  t.proxy = p;
  return t;
}

bool Echo(const ConnectionPtr& opener, const ConnectionPtr& acceptor) {
  auto [s, err] = opener->OpenStream();
  if (err || s->Write(base::AsBytes("ping")).err) return false;
  auto [a, aerr] = acceptor->AcceptStream();
  uint8_t buf[4];
  if (aerr || base::ReadFull(*a, buf).err || a->Write(buf).err) return false;
  return !base::ReadFull(*s, buf).err && base::AsString(buf) == "ping";
}

TEST(PeerTest, SelfSignedTunnelOverGivenSockets) {
  auto t = Open();
  ASSERT_TRUE(t.proxy);
  EXPECT_TRUE(Echo(t.visitor, t.proxy));
  EXPECT_EQ(t.proxy->RemoteAddr().String(), t.visit_sock->LocalAddr().String());
}

// Stray datagrams (late probes that are not QUIC, packets from another address) are dropped
// without harm to the connection.
TEST(PeerTest, StrayDatagramsAreDropped) {
  auto t = Open();
  ASSERT_TRUE(t.proxy);
  auto stranger = Socket();
  std::vector<uint8_t> junk(1200, 0xC3);  // looks like a long-header packet to a quick glance
  for (int i = 0; i < 20; i++) {
    // the reader checks what arrives
    (void)t.visit_sock->WriteTo(base::AsBytes("not quic"), EndpointOf(t.listen_sock));
    (void)t.listen_sock->WriteTo(base::AsBytes("not quic"), EndpointOf(t.visit_sock));
    (void)stranger->WriteTo(junk, EndpointOf(t.listen_sock));  // the reader checks what arrives
    (void)stranger->WriteTo(junk, EndpointOf(t.visit_sock));   // the reader checks what arrives
  }
  EXPECT_TRUE(Echo(t.visitor, t.proxy));
  EXPECT_TRUE(Echo(t.proxy, t.visitor));
}

// The listener takes one connection: the visitor's next attempt is refused, and after both ends
// close, both sockets are still open and no longer read.
TEST(PeerTest, SecondConnectionRefusedAndSocketsStayOpen) {
  auto t = Open();
  ASSERT_TRUE(t.proxy);
  (void)t.visitor->CloseWithError(0, "");  // nothing to do if closing fails
  auto again = DialOn(base::Background(), t.visit_sock, EndpointOf(t.listen_sock),
                      VisitorTLS(t.listen_sock->LocalAddr()), {});
  auto* te = base::As<TransportError>(again.err);
  ASSERT_NE(te, nullptr) << again.err.Text();
  EXPECT_EQ(te->code(), kConnectionRefused);
  EXPECT_TRUE(te->remote());

  (void)t.proxy->CloseWithError(0, "");  // nothing to do if closing fails
  (void)t.listener->Close();             // nothing to do if closing fails
  EXPECT_TRUE(Datagram(t.visit_sock, t.listen_sock));
  EXPECT_TRUE(Datagram(t.listen_sock, t.visit_sock));
}

TEST(PeerTest, VisitorThatVerifiesRejectsTheSelfSignedPeer) {
  auto listen_sock = Socket(), visit_sock = Socket();
  auto [l, err] = ListenOn(listen_sock, ListenerTLS(), {});
  ASSERT_FALSE(err);
  TLSSettings strict = VisitorTLS(listen_sock->LocalAddr());
  strict.verify_peer = true;
  strict.ca_pem = GenerateCertificate({.common_name = "some CA", .is_ca = true}).pair.cert_pem;
  strict.server_name = "127.0.0.1";
  auto r = DialOn(base::Background(), visit_sock, EndpointOf(listen_sock), strict, {});
  EXPECT_TRUE(r.err);
  // The failed dial has stopped reading the visitor's socket.
  EXPECT_TRUE(Datagram(listen_sock, visit_sock));
  (void)l->Close();  // nothing to do if closing fails
  EXPECT_TRUE(Datagram(visit_sock, listen_sock));
}

}  // namespace
}  // namespace qev::platform::quic
