#include "pkg/util/net/transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/bytes.h"
#include "base/net.h"

namespace qev::util::net {
namespace {

base::UDPConnPtr Socket() {
  base::UDPConnResult r = base::ListenUDP("127.0.0.1:0");
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.conn;
}

void Echo(base::Conn& a, base::Conn& b) {
  std::vector<uint8_t> data(200000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  std::thread writer([&] { EXPECT_FALSE(a.Write(data).err); });
  std::vector<uint8_t> got(data.size());
  EXPECT_FALSE(base::ReadFull(b, got).err);
  writer.join();
  EXPECT_TRUE(got == data);
}

TEST(NewKCPConnFromUDP, StreamOverOpenSocketsWhichItLeavesOpen) {
  base::UDPConnPtr sa = Socket(), sb = Socket();
  base::ConnResult a = NewKCPConnFromUDP(sa, false, sb->LocalAddr().String());
  base::ConnResult b = NewKCPConnFromUDP(sb, false, sa->LocalAddr().String());
  ASSERT_FALSE(a.err || b.err) << a.err.Text() << b.err.Text();
  Echo(*a.conn, *b.conn);
  Echo(*b.conn, *a.conn);
  (void)a.conn->Close();  // nothing to do if closing fails
  (void)b.conn->Close();  // nothing to do if closing fails
  ASSERT_FALSE(sa->WriteTo(base::AsBytes("raw"), *sb->LocalAddr().Endpoint()).err)
      << "the socket outlives the stream";
  // Datagrams the streams sent last may still be queued before it.
  ASSERT_FALSE(sb->SetReadDeadline(base::Now() + std::chrono::seconds(30)));
  uint8_t buf[2048];
  base::UDPConn::ReadFromResult r;
  do {
    r = sb->ReadFrom(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
  } while (base::AsString(std::span(buf, r.n)) != "raw");
  (void)sa->Close();  // nothing to do if closing fails
  (void)sb->Close();  // nothing to do if closing fails
}

TEST(NewKCPConnFromUDP, ConnectedSocket) {
  base::UDPConnPtr sb = Socket();
  base::UDPConnResult sa = base::DialUDP(sb->LocalAddr().String());
  ASSERT_FALSE(sa.err);
  base::ConnResult a = NewKCPConnFromUDP(sa.conn, true, sb->LocalAddr().String());
  base::ConnResult b = NewKCPConnFromUDP(sb, false, sa.conn->LocalAddr().String());
  ASSERT_FALSE(a.err || b.err) << a.err.Text() << b.err.Text();
  Echo(*a.conn, *b.conn);
  (void)a.conn->Close();   // nothing to do if closing fails
  (void)b.conn->Close();   // nothing to do if closing fails
  (void)sa.conn->Close();  // nothing to do if closing fails
  (void)sb->Close();       // nothing to do if closing fails
}

TEST(NewKCPConnFromUDP, ResolveFailureIsReturned) {
  base::UDPConnPtr s = Socket();
  base::ConnResult r = NewKCPConnFromUDP(s, false, "no port");
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), base::ResolveUDPAddr("no port").err.Text());
  (void)s->Close();  // nothing to do if closing fails
}

}  // namespace
}  // namespace qev::util::net
