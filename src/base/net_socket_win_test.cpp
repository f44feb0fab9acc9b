// What the Windows socket core does where Wine cannot show the system's part, through the calls
// a test replaces (SocketCalls): a cancel that the system refuses or never carries out, and the
// setting that makes a refused loopback connect fail at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/bytes.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/net_socket_win.h"
// After the socket headers, which it needs.
#include <mstcpip.h>
#include "base/sync.h"
#include "base/task.h"
#include "base/testutil/watchdog.h"

namespace qev::base::net_internal {
namespace {

using namespace std::chrono_literals;
using testutil::kWatchdog;

// Puts test calls in place for a scope, and the system's back after it.
class ScopedCalls {
 public:
  ScopedCalls()
      : cancel_(Calls().cancel_io.load()),
        ioctl_(Calls().ioctl.load()),
        grace_(Calls().cancel_grace_ms.load()) {}
  ~ScopedCalls() {
    Calls().cancel_io.store(cancel_);
    Calls().ioctl.store(ioctl_);
    Calls().cancel_grace_ms.store(grace_);
  }

 private:
  BOOL(WINAPI* cancel_)(HANDLE, LPOVERLAPPED);
  int(WSAAPI* ioctl_)(SOCKET, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPWSAOVERLAPPED,
                      LPWSAOVERLAPPED_COMPLETION_ROUTINE);
  int64_t grace_;
};

std::atomic<int> cancels{0};

// A layered provider that refuses cancels.
BOOL WINAPI RefusingCancel(HANDLE, LPOVERLAPPED) {
  cancels++;
  ::SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}
// One that does not know the operation, which it handles itself.
BOOL WINAPI UnknowingCancel(HANDLE, LPOVERLAPPED) {
  cancels++;
  ::SetLastError(ERROR_NOT_FOUND);
  return FALSE;
}
// One that says it cancels and does not.
BOOL WINAPI IdleCancel(HANDLE, LPOVERLAPPED) {
  cancels++;
  return TRUE;
}

struct Pair {
  ConnPtr client, server;
};
Pair Connect() {
  ListenResult l = ListenTCP("127.0.0.1:0");
  EXPECT_FALSE(l.err) << l.err.Text();
  ConnResult c = DialTCP(l.listener->Addr().String());
  EXPECT_FALSE(c.err) << c.err.Text();
  ConnResult s = l.listener->Accept();
  EXPECT_FALSE(s.err) << s.err.Text();
  (void)l.listener->Close();  // nothing to do if closing fails
  return {c.conn, s.conn};
}

// Reads `conn` `count` times on a task of its own (keeping the last result), so that a read that
// never ends fails the test rather than hanging it; the task keeps what it uses.
class Reads {
 public:
  Reads(ConnPtr conn, int count) {
    state_->conn = std::move(conn);
    Go([s = state_, count] {
      for (int i = 0; i < count; ++i) {
        uint8_t buf[16];
        s->last = s->conn->Read(buf);
        s->done++;
      }
    }).Detach();
  }
  // Waits within the watchdog until `n` reads have ended.
  [[nodiscard]] bool Ended(int n) {
    return testutil::WaitUntil([&] { return state_->done.load() >= n; }, "the reads' end");
  }
  const IoResult& last() const { return state_->last; }

 private:
  struct State {
    ConnPtr conn;
    IoResult last;
    std::atomic<int> done{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A read blocked when its deadline passes, whose cancel fails: it ends with the deadline's error,
// and the connection has ended, here and for the peer. (Only a read: Wine's close leaves the
// operations of a socket pending while a write is among them; Windows' close ends them all.)
TEST(SocketCancelTest, ACancelThatFailsEndsTheSocket) {
  struct Case {
    const char* name;
    BOOL(WINAPI* cancel)(HANDLE, LPOVERLAPPED);
  } cases[] = {
      {"refused", RefusingCancel},
      {"operation unknown to the system", UnknowingCancel},
      {"cancel without effect", IdleCancel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCalls restore;
    Calls().cancel_io.store(c.cancel);
    Calls().cancel_grace_ms.store(50);
    cancels = 0;
    Pair p = Connect();
    ASSERT_TRUE(p.client && p.server);

    ASSERT_FALSE(p.client->SetReadDeadline(Now() + 50ms));
    Reads read(p.client, 1);
    ASSERT_TRUE(read.Ended(1));
    EXPECT_TRUE(IsTimeout(read.last().err)) << read.last().err.Text();
    EXPECT_EQ(cancels.load(), 1);
    uint8_t buf[16];
    EXPECT_TRUE(Is(p.client->Read(buf).err, kErrClosed));
    EXPECT_TRUE(Is(p.client->Close(), kErrClosed));
    // The peer sees the end: what it reads runs out (with a reset or an end of stream).
    ASSERT_FALSE(p.server->SetReadDeadline(Now() + kWatchdog));
    Bytes sink(1 << 20);
    IoResult got;
    do {
      got = p.server->Read(sink);
    } while (!got.err);
    EXPECT_FALSE(IsTimeout(got.err)) << got.err.Text();
    (void)p.server->Close();  // nothing to do if closing fails
  }
}

// Close ends a blocked read whose cancel the system refuses.
TEST(SocketCancelTest, CloseEndsAReadWhoseCancelIsRefused) {
  ScopedCalls restore;
  Calls().cancel_io.store(RefusingCancel);
  // The read is blocked when the close comes unless its task was held up between its first read
  // and its second: then the close ends it without a cancel, and the case is run again.
  for (int attempt = 0; attempt < 5 && cancels == 0; ++attempt) {
    cancels = 0;
    Pair p = Connect();
    ASSERT_TRUE(p.client && p.server);
    Reads reads(p.client, 2);  // the peer's first byte, then a read that blocks
    ASSERT_FALSE(p.server->Write(Bytes(1, 'x')).err);
    ASSERT_TRUE(reads.Ended(1));
    int looks = 0;
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
          // Closed at the second look, a few milliseconds after the first read.
          if (++looks == 2) {
            EXPECT_FALSE(p.client->Close());
          }
          return looks > 2;
        },
        "two looks"));
    ASSERT_TRUE(reads.Ended(2));
    EXPECT_TRUE(Is(reads.last().err, kErrClosed)) << reads.last().err.Text();
    (void)p.server->Close();  // nothing to do if closing fails
  }
  EXPECT_GE(cancels.load(), 1);
}

// Records what a connect asks of the system's ioctl.
struct IoctlLog {
  Mutex mu;
  std::vector<TCP_INITIAL_RTO_PARAMETERS> initial_rto GUARDED_BY(mu);
};
IoctlLog* ioctl_log = nullptr;

int WSAAPI RecordingIoctl(SOCKET, DWORD code, LPVOID in, DWORD in_size, LPVOID, DWORD, LPDWORD,
                          LPWSAOVERLAPPED, LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
  if (code == SIO_TCP_INITIAL_RTO && in_size == sizeof(TCP_INITIAL_RTO_PARAMETERS)) {
    MutexLock lock(ioctl_log->mu);
    ioctl_log->initial_rto.push_back(*static_cast<TCP_INITIAL_RTO_PARAMETERS*>(in));
  }
  ::WSASetLastError(WSAEOPNOTSUPP);  // as Wine answers; the connect goes ahead
  return SOCKET_ERROR;
}

// A connect to a loopback target tells the system to send no SYN again after a reset, so a
// refusal comes at once; the setting is asked for every loopback address tried, and its refusal
// by the system changes nothing.
TEST(LoopbackConnectTest, RefusalIsReportedAtOnce) {
  ScopedCalls restore;
  IoctlLog log;
  ioctl_log = &log;
  Calls().ioctl.store(RecordingIoctl);
  auto logged = [&] {
    MutexLock lock(log.mu);
    return log.initial_rto;
  };

  ListenResult v4 = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(v4.err) << v4.err.Text();
  const std::string port = SplitHostPort(v4.listener->Addr().String()).port;
  (void)v4.listener->Close();  // nothing to do if closing fails
  std::vector<std::string> targets = {"127.0.0.1:" + port};
  // Where the system has IPv6 on loopback, ::1 too.
  if (ListenResult v6 = ListenTCP("[::1]:0"); !v6.err) {
    targets.push_back(v6.listener->Addr().String());
    (void)v6.listener->Close();  // nothing to do if closing fails
  }
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const size_t before = logged().size();
    ConnResult c = DialTCP(target, {.timeout = kWatchdog});
    EXPECT_TRUE(Is(c.err, kErrConnRefused)) << c.err.Text();
    const std::vector<TCP_INITIAL_RTO_PARAMETERS> asked = logged();
    ASSERT_EQ(asked.size(), before + 1);
    EXPECT_EQ(asked.back().Rtt, TCP_INITIAL_RTO_UNSPECIFIED_RTT);
    EXPECT_EQ(asked.back().MaxSynRetransmissions, TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS);
  }

  // A connect that succeeds is not changed by it.
  ListenResult open = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(open.err) << open.err.Text();
  ConnResult c = DialTCP(open.listener->Addr().String());
  ASSERT_FALSE(c.err) << c.err.Text();
  (void)c.conn->Close();         // nothing to do if closing fails
  (void)open.listener->Close();  // nothing to do if closing fails
  ioctl_log = nullptr;
}

}  // namespace
}  // namespace qev::base::net_internal
