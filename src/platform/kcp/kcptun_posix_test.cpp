// Interoperability with kcptun, an independent implementation of KCP with the same forward error
// correction: its server, in front of a TCP echo service, must understand our sessions, and the
// parity it sends must be the parity our encoder computes for the same data.
//
// kcptun wraps every datagram in a 20-byte header of its own (16 random bytes and a CRC-32 of the
// rest) even in its crypt mode "none"; our sessions send the FEC header first. A relay between
// the two adds and strips that header, so both sides see their own format.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/io.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/testutil/udp_relay.h"
#include "platform/kcp/fec.h"
#include "platform/kcp/fec_format.h"
#include "platform/kcp/segment.h"
#include "platform/kcp/session.h"
#include "platform/kcp/test_link.h"

extern char** environ;

namespace qev::platform::kcp {
namespace {

using base::testutil::UdpRelay;
using testing::Pattern;

constexpr const char* kServer = "/usr/bin/kcptun-server";
constexpr size_t kCryptHeader = 20;

// The port of the UDP socket that process `pid` has bound on 127.0.0.1, read from /proc once it
// has one (kcptun is told port 0 and does not say which it got); 0 when none comes within about
// 20 s (a watchdog).
int BoundUDPPort(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (base::Time end = base::Now() + std::chrono::seconds(20); base::Now() < end;) {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
      const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (inodes.count(inode) != 0 && local.starts_with("0100007F:")) {
        return std::stoi(local.substr(9), nullptr, 16);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// A child process started by the test and ended by it.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A TCP echo service on loopback.
class EchoServer {
 public:
  EchoServer() : listener_(base::ListenTCP("127.0.0.1:0").listener) {
    thread_ = std::thread([this] {
      for (;;) {
        base::ConnResult c = listener_->Accept();
        if (c.err) return;
        std::thread([conn = c.conn] {
          std::vector<uint8_t> buf(32 * 1024);
          for (;;) {
            auto r = conn->Read(buf);
            if (r.n > 0 && base::WriteAll(*conn, std::span(buf).first(r.n)).err) break;
            if (r.err) break;
          }
          (void)conn->Close();  // nothing to do if closing fails
        }).detach();
      }
    });
  }
  ~EchoServer() {
    (void)listener_->Close();  // nothing to do if closing fails
    thread_.join();
  }
  int Port() const { return listener_->Addr().Endpoint()->port; }

 private:
  base::ListenerPtr listener_;
  std::thread thread_;
};

// The few frames of kcptun's stream multiplexer (version 1) needed for one stream:
// version (1 byte), command (1), length (2, little-endian), stream id (4, little-endian), data.
constexpr uint8_t kMuxSyn = 0, kMuxPsh = 2;
constexpr size_t kMuxHeader = 8;
std::vector<uint8_t> MuxFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data) {
  std::vector<uint8_t> f(kMuxHeader);
  f.reserve(kMuxHeader + data.size());
  f[0] = 1;
  f[1] = cmd;
  PutU16(f.data() + 2, static_cast<uint16_t>(data.size()));
  PutU32(f.data() + 4, sid);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// Reads the payload of PSH frames of stream `sid` until `want` bytes came; other frames (the
// server's keep-alives) are skipped.
std::vector<uint8_t> ReadStream(base::Conn& conn, uint32_t sid, size_t want) {
  std::vector<uint8_t> out;
  while (out.size() < want) {
    uint8_t h[kMuxHeader];
    if (base::ReadFull(conn, h).err) break;
    std::vector<uint8_t> body(GetU16(h + 2));
    if (!body.empty() && base::ReadFull(conn, body).err) break;
    if (h[1] == kMuxPsh && GetU32(h + 4) == sid) out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

TEST(KcptunTest, EchoThroughKcptunServerAndMatchingParity) {
  if (access(kServer, X_OK) != 0) {
    GTEST_SKIP() << kServer << " is missing: install the Debian package kcptun";
  }
  EchoServer echo;
  Child server({kServer, "--listen", "127.0.0.1:0", "--target",
                "127.0.0.1:" + std::to_string(echo.Port()), "--crypt", "none", "--nocomp",
                "--datashard", "10", "--parityshard", "3", "--mtu", "1370", "--smuxver", "1",
                "--quiet"});
  ASSERT_TRUE(server.Started());
  const int kcp_port = BoundUDPPort(server.pid());
  ASSERT_NE(kcp_port, 0) << "kcptun-server bound no UDP port";

  base::Mutex mu;
  std::map<uint32_t, std::vector<uint8_t>> from_kcptun;  // FEC packets by seqid
  auto shim = [&](std::vector<uint8_t>& d, bool to_target) {
    if (to_target) {
      std::vector<uint8_t> wrapped = Pattern(16, static_cast<uint32_t>(d.size()));
      uint8_t crc[4];
      PutU32(crc, static_cast<uint32_t>(crc32(0, d.data(), static_cast<uInt>(d.size()))));
      wrapped.insert(wrapped.end(), crc, crc + 4);
      wrapped.insert(wrapped.end(), d.begin(), d.end());
      d = std::move(wrapped);
      return true;
    }
    if (d.size() <= kCryptHeader) return false;
    uint32_t crc = crc32(0, d.data() + kCryptHeader, static_cast<uInt>(d.size() - kCryptHeader));
    EXPECT_EQ(GetU32(d.data() + 16), crc);
    d.erase(d.begin(), d.begin() + kCryptHeader);
    base::MutexLock lk(mu);
    from_kcptun[GetU32(d.data())] = d;
    return true;
  };
  UdpRelay relay(kcp_port, {}, shim);
  Config config;
  config.send_window = 1024;
  config.receive_window = 1024;
  auto session = Dial("127.0.0.1:" + std::to_string(relay.Port()), config).session;
  ASSERT_TRUE(session);

  const uint32_t sid = 1;
  const auto data = Pattern(512 * 1024, 7);
  ASSERT_FALSE(base::WriteAll(*session, MuxFrame(kMuxSyn, sid, {})).err);
  std::thread writer([&] {
    for (size_t off = 0; off < data.size(); off += 4096) {
      auto chunk = std::span(data).subspan(off, std::min<size_t>(4096, data.size() - off));
      if (base::WriteAll(*session, MuxFrame(kMuxPsh, sid, chunk)).err) return;
    }
  });
  // fails only when closed or without deadlines
  (void)session->SetReadDeadline(base::Now() + std::chrono::seconds(60));
  auto got = ReadStream(*session, sid, data.size());
  writer.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the echo came back changed";
  (void)session->Close();  // nothing to do if closing fails

  // Every group of kcptun's whose 10 data packets all came: our parity must be its parity.
  base::MutexLock lk(mu);
  int compared = 0;
  for (auto& [seqid, first] : from_kcptun) {
    if (seqid % 13 != 0) continue;
    bool complete = true;
    for (uint32_t i = 0; i < 10; ++i) complete = complete && from_kcptun.count(seqid + i);
    if (!complete) continue;
    FecEncoder enc(DefaultCode());
    std::span<const std::span<const uint8_t>> parity;
    for (uint32_t i = 0; i < 10; ++i) {
      std::vector<uint8_t> packet = from_kcptun[seqid + i];
      parity = enc.Encode(packet);
    }
    ASSERT_EQ(parity.size(), 3u);
    for (uint32_t j = 0; j < 3; ++j) {
      auto theirs = from_kcptun.find(seqid + 10 + j);
      if (theirs == from_kcptun.end()) continue;
      ASSERT_EQ(GetU16(theirs->second.data() + 4), kTypeParity);
      ASSERT_EQ(parity[j].size(), theirs->second.size());
      EXPECT_TRUE(std::equal(parity[j].begin() + kFecHeaderSize, parity[j].end(),
                             theirs->second.begin() + kFecHeaderSize))
          << "parity shard " << j << " of the group at " << seqid;
      compared++;
    }
  }
  EXPECT_GE(compared, 30) << "too few of kcptun's groups to compare";
}

}  // namespace
}  // namespace qev::platform::kcp
