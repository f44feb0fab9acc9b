#include "platform/quic/stream_conn.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/conntest/conntest.h"
#include "platform/quic/testing_test.h"

namespace qev::platform::quic {
namespace {

// Both ends of one stream as connections. The opener writes one byte so that the peer learns of
// the stream; the acceptor consumes it before the checks begin.
base::conntest::Pair MakeStreamPair() {
  auto p = testing::Connect();
  auto [cs, err] = p.client->OpenStream();
  if (err) return {};
  uint8_t one = 1;
  (void)cs->Write({&one, 1});  // the reader checks what arrives
  auto [ss, aerr] = p.server->AcceptStream();
  if (aerr) return {};
  (void)ss->Read({&one, 1});  // the test checks what follows
  base::conntest::Pair out;
  out.a = std::make_shared<StreamConn>(cs, p.client);
  out.b = std::make_shared<StreamConn>(ss, p.server);
  auto listener = p.listener;
  out.stop = [listener] { (void)listener->Close(); };  // nothing to do if closing fails
  return out;
}

QEV_CONN_CONFORMANCE(QuicStream, MakeStreamPair);

TEST(StreamConnTest, AddressesAreTheConnections) {
  auto p = testing::Connect();
  auto [cs, err] = p.client->OpenStream();
  ASSERT_FALSE(err);
  StreamConn view(cs, p.client);
  EXPECT_EQ(view.LocalAddr(), p.client->LocalAddr());
  EXPECT_EQ(view.RemoteAddr(), p.listener->Addr());
  EXPECT_EQ(view.RemoteAddr().Network(), "udp");
  StreamConn bare(cs, nullptr);
  EXPECT_EQ(bare.RemoteAddr().Network(), "tcp");
  EXPECT_EQ(bare.RemoteAddr().String(), "<nil>");
}

}  // namespace
}  // namespace qev::platform::quic
