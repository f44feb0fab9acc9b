/*
 * Checks address parsing and the unsupported-platform error on every system, and on POSIX drives a
 * real TUN device inside a fresh network namespace. In the traffic tests a UDP socket sends to a
 * peer that exists only behind the device; the test reads that packet from the device, then writes
 * a made-up reply that the kernel delivers to the same socket. Packets sit at byte 16 of their
 * buffers, so the offset handling of Read and Write is exercised as well. The last test closes the
 * device under a blocked reader and compares descriptor and task counts with those from before
 * Open.
 */
#include "platform/tun/tun.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "base/build.h"
#include "base/conn.h"
#include "base/task.h"
#include "base/testutil/descriptors.h"
#include "base/testutil/watchdog.h"
#include "platform/tun/testns/packets.h"
#include "platform/tun/testns/testns.h"

namespace qev::platform::tun {
namespace {

TEST(ParseAddress, AcceptsIPv4AndIPv6WithAPrefix) {
  struct Case {
    std::string text;
    std::string ip;  // empty: refused
    int prefix = 0;
    std::string why;
  } cases[] = {
      {"100.86.0.1/24", "100.86.0.1", 24},
      {"10.0.0.7/32", "10.0.0.7", 32},
      {"10.0.0.7/0", "10.0.0.7", 0},
      {"fd00:86::1/64", "fd00:86::1", 64},
      {"2001:db8::5/128", "2001:db8::5", 128},
      {"100.86.0.1", "", 0, "want an address and a prefix length, such as 100.86.0.1/24"},
      {"100.86.0.1/33", "", 0, "want a prefix length from 0 to 32"},
      {"fd00::1/129", "", 0, "want a prefix length from 0 to 128"},
      {"10.0.0.1/024", "", 0, "want a prefix length from 0 to 32"},
      {"10.0.0.1/", "", 0, "want a prefix length from 0 to 32"},
      {"10.0.0.1/+8", "", 0, "want a prefix length from 0 to 32"},
      {"10.0.0.1/ 8", "", 0, "want a prefix length from 0 to 32"},
      {"fe80::1%eth0/64", "", 0, "not an IPv4 or IPv6 address"},
      {"host.example/24", "", 0, "not an IPv4 or IPv6 address"},
      {" 10.0.0.1/24", "", 0, "not an IPv4 or IPv6 address"},
      {"::ffff:10.0.0.1/120", "", 0, "an IPv4-mapped address; write it as IPv4"},
      {"0.0.0.0/8", "", 0, "the unspecified address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AddressResult r = ParseAddress(c.text);
    if (c.ip.empty()) {
      EXPECT_EQ(r.err.Text(), "invalid virtual network address \"" + c.text + "\": " + c.why);
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.addr.ip.String(), c.ip);
    EXPECT_EQ(r.addr.prefix, c.prefix);
  }
}

TEST(Tun, UnsupportedErrorNamesTheBuild) {
  EXPECT_EQ(UnsupportedError().Text(), "virtual net is not supported on this platform (" +
                                           std::string(base::kBuildOS) + "/" +
                                           std::string(base::kBuildArch) + ")");
}

#ifdef _WIN32
TEST(Tun, WindowsOpensNoDevice) {
  OpenResult r = Open(base::Background(), "100.86.0.1/24");
  EXPECT_EQ(r.dev, nullptr);
  EXPECT_EQ(r.err.Text(), "virtual net is not supported on this platform (windows/amd64)");
}
#endif

#if !defined(_WIN32)
// The Linux device.

TEST(Tun, OpenRefusesABadAddressBeforeMakingADevice) {
  // Open parses the address before it touches /dev/net/tun, so this test needs neither privileges
  // nor a namespace and stays outside the RealTun fixture.
  OpenResult r = Open(base::Background(), "10.0.0.1");
  EXPECT_EQ(r.dev, nullptr);
  EXPECT_EQ(r.err.Text(),
            "invalid virtual network address \"10.0.0.1\": want an address and a prefix length, "
            "such as 100.86.0.1/24");
}

using base::testutil::OpenDescriptors;

// A UDP socket of the namespace, with a receive limit.
class UDPSocket {
 public:
  explicit UDPSocket(int family) : fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    timeval tv{30, 0};
    // Without this limit a reply that never arrives would block Receive for good; with it recv
    // fails after 30 seconds.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UDPSocket() { ::close(fd_); }
  // The socket is never bound: the kernel picks its source address and port on the first send, and
  // the tests read both back from the captured packet to address the reply.
  void SendTo(const base::IP& ip, int port, std::string_view text) {
    sockaddr_storage ss{};
    socklen_t len;
    if (ip.size() == 4) {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss);
      s->sin_family = AF_INET;
      s->sin_port = htons(static_cast<uint16_t>(port));
      std::memcpy(&s->sin_addr, ip.Bytes().data(), 4);
      len = sizeof *s;
    } else {
      auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(static_cast<uint16_t>(port));
      std::memcpy(&s->sin6_addr, ip.Bytes().data(), 16);
      len = sizeof *s;
    }
    // A failed assertion leaves only this method, so the calling test runs on and its later checks
    // fail too.
    ASSERT_EQ(::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
              static_cast<ssize_t>(text.size()))
        << std::strerror(errno);
  }
  // Gives an empty string on an error or a time-out, which the callers' comparison with the
  // expected text then reports.
  std::string Receive() {
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  const int fd_;
};

// Reads packets until one is UDP to `dst` (the kernel also sends its own, such as IPv6 router
// solicitations); a watchdog closes the device when none comes.
testns::Packet ReadUDPTo(Device& dev, const base::IP& dst) {
  base::DoneSignal done;
  // Closing the device is what ends a Read that would otherwise wait forever: Read then returns an
  // error, the loop below records a failure and the function returns an empty Packet.
  base::Task watchdog = base::Go([&] {
    // nothing to do if closing fails
    if (!done.WaitFor(base::testutil::kWatchdog)) (void)dev.Close();
  });
  testns::Packet found;
  // There are 2048 bytes behind the 16 of headroom, more than the device's MTU of 1420, so a
  // packet fits uncut and sizes[0] stays within the buffer.
  std::vector<uint8_t> buf(16 + 2048);
  std::span<uint8_t> bufs[] = {buf};
  size_t sizes[1] = {};
  for (;;) {
    CountResult r = dev.Read(bufs, sizes, 16);
    if (r.err) {
      ADD_FAILURE() << "read: " << r.err.Text();
      break;
    }
    EXPECT_EQ(r.n, 1u);
    testns::Packet p = testns::Parse(std::span(buf).subspan(16, sizes[0]));
    // 17 is the IP protocol number of UDP. The destination is compared too, since the kernel's own
    // traffic may also be UDP.
    if (p.protocol == 17 && p.dst.Equal(dst)) {
      found = p;
      break;
    }
  }
  // Both ways out of the loop come through here. The signal has to precede Join, or Join would sit
  // out the full watchdog time and the device would be closed under the caller.
  done.Close();
  watchdog.Join();
  return found;
}

// Puts 16 filler bytes before the packet and passes 16 as the offset; were the offset ignored, the
// kernel would see zeros where the IP header belongs.
void WritePacket(Device& dev, const std::vector<uint8_t>& packet) {
  std::vector<uint8_t> buf(16);
  buf.insert(buf.end(), packet.begin(), packet.end());
  std::span<const uint8_t> bufs[] = {buf};
  CountResult w = dev.Write(bufs, 16);
  EXPECT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(w.n, 1u);
}

class RealTun : public testing::Test {
 protected:
  void SetUp() override {
    // Static, so the check runs once per process and the tests share its answer. An empty reason
    // means that devices can be made; skipping in SetUp keeps the test body from running.
    static const std::string why = testns::Unavailable();
    if (!why.empty()) GTEST_SKIP() << "no real TUN device here: " << why;
  }
};

TEST_F(RealTun, CarriesIPv4PacketsBothWays) {
  // An ASSERT inside the lambda returns from the lambda only; the outer one checks that the
  // namespace could be entered and the function run.
  ASSERT_TRUE(testns::InNewNetns([] {
    OpenResult r = Open(base::Background(), "10.77.0.1/24");
    ASSERT_FALSE(r.err) << r.err.Text();
    Device& dev = *r.dev;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the kernel picks the number after "tun".
    EXPECT_EQ(dev.Name().rfind("tun", 0), 0u) << dev.Name();
    EXPECT_EQ(dev.MTU().mtu, kDefaultMTU);
    EXPECT_EQ(dev.BatchSize(), 1u);

    // Out: a datagram to the device's network comes out of the device.
    UDPSocket sock(AF_INET);
    const base::IP peer = base::IP::V4(10, 77, 0, 2), self = base::IP::V4(10, 77, 0, 1);
    sock.SendTo(peer, 9999, "hello");
    testns::Packet out = ReadUDPTo(dev, peer);
    EXPECT_EQ(out.version, 4);
    EXPECT_EQ(out.src.String(), "10.77.0.1");
    EXPECT_EQ(testns::UDPPayload(out), "hello");

    // In: a packet written to the device reaches the socket.
    WritePacket(dev, testns::UDPPacket(peer, 9999, self, testns::UDPSourcePort(out), "world"));
    // The reply swaps the ends of the first packet: from the peer's port 9999 to the port the
    // kernel gave the socket. A wrong address, port or checksum would leave Receive empty.
    EXPECT_EQ(sock.Receive(), "world");
    (void)dev.Close();  // nothing to do if closing fails
  }));
}

TEST_F(RealTun, TakesAnIPv6Address) {
  ASSERT_TRUE(testns::InNewNetns([] {
    // Open returns only after waiting for the address to stop being tentative, so the send right
    // after it can use fd00:77::1 as its source.
    OpenResult r = Open(base::Background(), "fd00:77::1/64");
    ASSERT_FALSE(r.err) << r.err.Text();
    UDPSocket sock(AF_INET6);
    const base::IP peer = *base::ParseIP("fd00:77::2"), self = *base::ParseIP("fd00:77::1");
    sock.SendTo(peer, 9999, "hello6");
    testns::Packet out = ReadUDPTo(*r.dev, peer);
    EXPECT_EQ(out.version, 6);
    EXPECT_EQ(out.src.String(), "fd00:77::1");
    EXPECT_EQ(testns::UDPPayload(out), "hello6");
    WritePacket(*r.dev, testns::UDPPacket(peer, 9999, self, testns::UDPSourcePort(out), "world6"));
    EXPECT_EQ(sock.Receive(), "world6");
    (void)r.dev->Close();  // nothing to do if closing fails
  }));
}

TEST_F(RealTun, CloseEndsABlockedReadAndGivesEverythingBack) {
  ASSERT_TRUE(testns::InNewNetns([] {
    // Both counts are taken before Open, so that the device's descriptor and the reader task must
    // be gone again for the final comparison to hold.
    const size_t fds = OpenDescriptors(), tasks = base::LiveTaskCount();
    OpenResult r = Open(base::Background(), "10.78.0.1/24");
    ASSERT_FALSE(r.err) << r.err.Text();
    const std::string name = r.dev->Name();
    base::Error readErr;
    base::DoneSignal reading;
    base::Task reader = base::Go([&] {
      std::vector<uint8_t> buf(2048);
      std::span<uint8_t> bufs[] = {buf};
      size_t sizes[1];
      // Signalled just before the first Read, so Close may come slightly before the reader blocks
      // or while it does; both orders must end in kErrClosed.
      reading.Close();
      // The kernel may send packets of its own first.
      while (!readErr) readErr = r.dev->Read(bufs, sizes, 16).err;
    });
    reading.Wait();
    EXPECT_FALSE(r.dev->Close());
    // readErr belongs to the reader task until this Join; reading it earlier would be a data race.
    reader.Join();
    EXPECT_TRUE(base::Is(readErr, base::kErrClosed)) << readErr.Text();

    // The buffer is larger than the offset of 16 on purpose: Read checks for room before it checks
    // for closing, and a smaller one would give a different error.
    std::vector<uint8_t> buf(64);
    std::span<uint8_t> bufs[] = {buf};
    size_t sizes[1];
    EXPECT_TRUE(base::Is(r.dev->Read(bufs, sizes, 16).err, base::kErrClosed));
    std::span<const uint8_t> wbufs[] = {buf};
    EXPECT_TRUE(base::Is(r.dev->Write(wbufs, 16).err, base::kErrClosed));
    EXPECT_TRUE(base::Is(r.dev->Close(), base::kErrClosed));
    // Drops the last reference, so that whatever the device object still holds is released before
    // the counts are compared.
    r.dev.reset();
    // Index 0 means that no interface has this name. The lookup must stay inside the lambda, as
    // names are looked up in the current namespace.
    EXPECT_EQ(if_nametoindex(name.c_str()), 0u) << name << " is still there";
    EXPECT_EQ(OpenDescriptors(), fds);
    EXPECT_EQ(base::LiveTaskCount(), tasks);
  }));
}

#endif  // !defined(_WIN32)

}  // namespace
}  // namespace qev::platform::tun
