/*
 * Runs the wrapper against an in-memory device that takes injected batches and keeps what is
 * written. The tests cover buffer sizing, handing out batches in order, dropping packets that
 * don't fit, and opening through a given opener. Batches are injected before the read that needs
 * them, because a read on an empty, open device blocks.
 */
#include "pkg/vnet/tun.h"

#include <gtest/gtest.h>

#include "base/conn.h"
#include "pkg/util/log/logtest.h"
#include "pkg/vnet/testutil.h"

namespace qev::vnet {
namespace {

using testutil::FakeDevice;
using testutil::Packet;

Packet Bytes(size_t n, uint8_t fill) {
  return Packet(n, fill);
}

// Searches each captured write for a part of the text, so the time and level around the message
// don't matter.
bool Logged(const vantik::log::logtest::Recorder& log, std::string_view text) {
  for (const std::string& w : log.writes()) {
    if (w.find(text) != std::string::npos) return true;
  }
  return false;
}

// An MTU below 1420, or one that can't be read, gives 1420; a larger one is used as it is.
TEST(TunDeviceWrapper, SizesItsBuffersToTheDevice) {
  struct Case {
    int mtu;
    base::Error mtuErr;
    size_t want;
  } cases[] = {
      {1280, {}, 1420},
      {1420, {}, 1420},
      {9000, {}, 9000},
      {0, base::NewError("no mtu"), 1420},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtu);
    auto dev = std::make_shared<FakeDevice>(c.mtu, 1, c.mtuErr);
    tunDeviceWrapper w(dev);
    EXPECT_EQ(w.bufferSize(), c.want);
    EXPECT_EQ(w.MaxPacketSize(), c.want);
    // A packet of the whole buffer size goes both ways whole.
    dev->Inject(Bytes(c.want, 7));
    // The buffer is exactly the maximum packet size, which shows that the size limits are
    // inclusive on both paths.
    std::vector<uint8_t> buf(c.want);
    base::IoResult r = w.Read(buf);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, c.want);
    EXPECT_EQ(w.Write(buf).n, c.want);
    EXPECT_EQ(dev->Next()->size(), c.want);
  }
}

TEST(TunDeviceWrapper, HandsOutABatchOnePacketAtATime) {
  auto dev = std::make_shared<FakeDevice>(1420, 3);
  tunDeviceWrapper w(dev);
  // The empty packet in the middle is skipped, so the next read after the 3-byte packet returns
  // the 5-byte one.
  dev->InjectBatch({Bytes(3, 1), Bytes(0, 0), Bytes(5, 2)});
  dev->InjectBatch({Bytes(0, 0)});  // nothing to hand out: the next batch is read
  dev->InjectBatch({Bytes(2, 3)});
  std::vector<uint8_t> buf(1420);
  for (Packet want : {Bytes(3, 1), Bytes(5, 2), Bytes(2, 3)}) {
    base::IoResult r = w.Read(buf);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(Packet(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n)), want);
  }
  // A batch without packets makes the device report a count of 0, which the wrapper turns into the
  // end of the stream.
  dev->InjectBatch({});
  EXPECT_EQ(w.Read(buf).err, base::kEOF);
  (void)dev->Close();  // nothing to do if closing fails
  EXPECT_TRUE(base::Is(w.Read(buf).err, base::kErrClosed));
}

// A packet is never passed on cut: too large for the caller, or cut by the device, it is
// dropped with a warning; a write too large for the device fails.
TEST(TunDeviceWrapper, DropsOrRefusesWhatDoesNotFit) {
  // The default logger is captured before any packet is dropped, so the warnings can be looked up
  // below.
  util::log::logtest::CapturedDefaultLogger log(base::Now());
  auto dev = std::make_shared<FakeDevice>(1420, 2);
  tunDeviceWrapper w(dev);

  // One call drops the 100-byte packet, too large for the 50-byte buffer, and goes on to return
  // the 10-byte one from the same batch.
  dev->InjectBatch({Bytes(100, 1), Bytes(10, 2)});
  std::vector<uint8_t> small(50);
  base::IoResult r = w.Read(small);
  EXPECT_EQ(r.n, 10u);
  EXPECT_EQ(small[0], 2);
  EXPECT_TRUE(Logged(log.out(),
                     "vnet dropped a packet of 100 bytes from tun: larger than the "
                     "50-byte buffer"));

  // The fake device copies only 1420 bytes of the first packet but reports 1500, which is how the
  // wrapper notices the cut.
  dev->InjectBatch({Bytes(1500, 3), Bytes(20, 4)});
  std::vector<uint8_t> buf(1420);
  r = w.Read(buf);
  EXPECT_EQ(r.n, 20u);
  EXPECT_TRUE(Logged(log.out(),
                     "vnet dropped a packet of 1500 bytes that the tun device cut "
                     "to 1420"));

  base::IoResult big = w.Write(Bytes(1421, 5));
  EXPECT_EQ(big.err.Text(), "packet too large for the tun device: 1421 > 1420");
  EXPECT_EQ(big.n, 0u);
  // The size check comes before the device is called, so nothing was written.
  EXPECT_FALSE(dev->TryNext());
}

TEST(OpenTun, WrapsWhatTheOpenerGivesOrReturnsItsError) {
  auto dev = std::make_shared<FakeDevice>(9000);
  std::string addr;
  OpenTunResult r = OpenTun(base::Background(), "10.0.0.1/24", testutil::FakeOpener(dev, &addr));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(addr, "10.0.0.1/24");
  EXPECT_EQ(r.dev->MaxPacketSize(), 9000u);

  // The opener's error comes back unchanged and no wrapper is built around the null device.
  OpenTunResult bad =
      OpenTun(base::Background(), "x", [](const base::Context&, const std::string&) {
        return platform::tun::OpenResult{nullptr, base::NewError("no device")};
      });
  EXPECT_EQ(bad.dev, nullptr);
  EXPECT_EQ(bad.err.Text(), "no device");
}

}  // namespace
}  // namespace qev::vnet
