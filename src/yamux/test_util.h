// Test support for the multiplexer's tests (header only, not part of the library): connected
// socket pairs, a recorder of log lines, a scripted raw peer that writes and reads exact frames,
// and a task whose end a test awaits under a watchdog.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/conn.h"
#include "base/conn_wrapper.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/testutil/tempdir.h"
#include "base/testutil/watchdog.h"
#include "base/testutil/wine.h"
#include "yamux/frame.h"
#include "yamux/session.h"

namespace qev::base {
// Errors print as their text in test failures.
inline void PrintTo(const Error& err, std::ostream* os) {
  *os << (err ? err.Text() : "<nil>");
}
}  // namespace qev::base

namespace qev::yamux::testing {

using namespace std::chrono_literals;

using base::testutil::kWatchdog;

// Two connected ends of a Unix stream socket.
// Under Wine, which has none, it skips the running test and returns no pair.
inline std::pair<base::ConnPtr, base::ConnPtr> UnixPair() {
  bool missing = false;
  [&] {
    missing = base::testutil::UnderWine();
    QEV_SKIP_UNDER_WINE("Unix-domain sockets");
  }();
  if (missing) return {};
  const std::string dir = base::testutil::MakeTempDir("qev-yamux-");
  const std::string path = dir + "/s";
  base::ListenResult l = base::ListenUnix(path);
  EXPECT_FALSE(l.err) << l.err.Text();
  if (l.err) return {};
  base::ConnResult dialed = base::DialUnix(path);
  base::ConnResult accepted = l.listener->Accept();
  (void)l.listener->Close();  // nothing to do if closing fails
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(dialed.err) << dialed.err.Text();
  EXPECT_FALSE(accepted.err) << accepted.err.Text();
  return {dialed.conn, accepted.conn};
}

// Two connected ends of a loopback TCP connection.
inline std::pair<base::ConnPtr, base::ConnPtr> TcpPair() {
  base::ListenResult l = base::ListenTCP("127.0.0.1:0");
  EXPECT_FALSE(l.err) << l.err.Text();
  if (l.err) return {};
  base::ConnResult dialed = base::DialTCP(l.listener->Addr().String());
  base::ConnResult accepted = l.listener->Accept();
  (void)l.listener->Close();  // nothing to do if closing fails
  EXPECT_FALSE(dialed.err) << dialed.err.Text();
  EXPECT_FALSE(accepted.err) << accepted.err.Text();
  return {dialed.conn, accepted.conn};
}

// Two connected ends of a local stream socket: a Unix one, except on Windows, where Wine, which
// runs the tests, has none.
inline std::pair<base::ConnPtr, base::ConnPtr> LocalPair() {
#ifdef _WIN32
  return TcpPair();
#else
  return UnixPair();
#endif
}

// A log output that keeps every write; each write must be one whole line.
class LogRecorder final : public base::Writer {
 public:
  base::IoResult Write(std::span<const uint8_t> data) override {
    base::MutexLock lock(mu_);
    writes_.emplace_back(base::AsString(data));
    return {data.size(), {}};
  }
  std::vector<std::string> Writes() const {
    base::MutexLock lock(mu_);
    return writes_;
  }
  // Whether some line contains `text`.
  bool Has(std::string_view text) const {
    base::MutexLock lock(mu_);
    for (const std::string& w : writes_) {
      if (w.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Waits until some line contains `text` (lines may come from another task).
  bool WaitFor(std::string_view text) const {
    for (auto until = std::chrono::steady_clock::now() + kWatchdog;
         std::chrono::steady_clock::now() < until;) {
      if (Has(text)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> writes_ GUARDED_BY(mu_);
};

// A task whose end the test awaits.
class Async {
 public:
  explicit Async(std::function<void()> fn) {
    base::Go([fn = std::move(fn), done = done_] {
      fn();
      done.Close();
    }).Detach();
  }
  // Waits for the end within the watchdog; false (and a test failure) on a hang.
  bool Finish(const char* what = "the task") {
    if (done_.WaitFor(kWatchdog)) return true;
    ADD_FAILURE() << what << " did not end within the watchdog limit";
    return false;
  }
  bool Done() const { return done_.IsClosed(); }

 private:
  base::DoneSignal done_;
};

struct Frame {
  Header hdr;
  base::Bytes payload;  // the payload of a Data frame

  uint8_t type() const { return hdr.MsgType(); }
  uint16_t flags() const { return hdr.Flags(); }
  uint32_t id() const { return hdr.StreamID(); }
  uint32_t length() const { return hdr.Length(); }
};

// The far end of a session, scripted frame by frame.
class RawPeer {
 public:
  RawPeer() = default;
  explicit RawPeer(base::ConnPtr conn) : conn_(std::move(conn)) {}

  base::Conn& conn() { return *conn_; }

  void Send(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
            std::span<const uint8_t> payload = {}) {
    Header hdr;
    hdr.Encode(type, flags, id, length);
    base::Bytes bytes(hdr.Bytes().begin(), hdr.Bytes().end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    SendRaw(bytes);
  }
  void SendData(uint32_t id, std::string_view text, uint16_t flags = 0) {
    Send(kTypeData, flags, id, static_cast<uint32_t>(text.size()), base::AsBytes(text));
  }
  void SendRaw(std::span<const uint8_t> bytes) {
    base::IoResult put = base::WriteAll(*conn_, bytes);
    ASSERT_FALSE(put.err) << put.err.Text();
  }

  // The next frame the session wrote; an error (also end of stream) within the watchdog.
  base::Error Read(Frame* frame) {
    // fails only when closed or without deadlines
    (void)conn_->SetReadDeadline(base::Now() + kWatchdog);
    base::IoResult got = base::ReadFull(*conn_, frame->hdr.Bytes());
    if (!got.err && frame->type() == kTypeData) {
      frame->payload.resize(frame->length());
      got = base::ReadFull(*conn_, frame->payload);
    }
    return got.err;
  }
  Frame Next() {
    Frame frame;
    base::Error err = Read(&frame);
    EXPECT_FALSE(err) << "reading the next frame: " << err.Text();
    return frame;
  }
  // Reads the next frame and checks its header.
  Frame Expect(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
    Frame f = Next();
    EXPECT_EQ(f.hdr.String(), ExpectedText(type, flags, id, length));
    return f;
  }
  // Reads `total` payload bytes of stream `id` that the session sent as one write of the stream:
  // bulk goes out in chunks of at most `chunk` (a session without a send probe, as here, cuts
  // them at SendSchedule::kBlockingChunkBody), each a data frame of its own, `flags` on the
  // first. Returns the frames' payload in order.
  base::Bytes ExpectData(uint32_t id, size_t total, uint16_t flags = 0,
                         size_t chunk = SendSchedule::kBlockingChunkBody) {
    base::Bytes got;
    while (got.size() < total) {
      const size_t n = std::min(total - got.size(), chunk);
      Frame f = Expect(kTypeData, got.empty() ? flags : 0, id, static_cast<uint32_t>(n));
      if (f.payload.size() != n) break;
      got.insert(got.end(), f.payload.begin(), f.payload.end());
    }
    return got;
  }
  // Checks that the session has sent nothing since the last frame read: a ping request must be
  // answered by the very next frame.
  void ExpectNothingSent() {
    const uint32_t id = next_probe_++;
    Send(kTypePing, kFlagSyn, 0, id);
    Expect(kTypePing, kFlagAck, 0, id);
  }
  // Reads frames until the session closes the connection; returns them.
  std::vector<Frame> DrainToEnd() {
    std::vector<Frame> frames;
    Frame f;
    while (!Read(&f)) frames.push_back(f);
    return frames;
  }
  void Close() {
    if (conn_) (void)conn_->Close();  // nothing to do if closing fails
  }

  static std::string ExpectedText(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
    Header hdr;
    hdr.Encode(type, flags, id, length);
    return hdr.String();
  }

 private:
  base::ConnPtr conn_;
  uint32_t next_probe_ = 0x70000000;
};

// A session over one end of a socket pair and a raw peer on the other.
struct Harness {
  // `wrap` (when given) puts a connection of the test's own around the session's end.
  explicit Harness(bool client, const std::function<void(Config&)>& tweak = {},
                   base::Clock* clock = nullptr,
                   const std::function<base::ConnPtr(base::ConnPtr)>& wrap = {}) {
    auto [mine, theirs] = LocalPair();
    if (wrap) mine = wrap(mine);
    peer = RawPeer(theirs);
    Config config = DefaultConfig();
    config.LogOutput = log;
    config.EnableKeepAlive = false;
    if (tweak) tweak(config);
    window = config.MaxStreamWindowSize;
    SessionResult made = SessionTestHooks::New(mine, config, client, clock);
    EXPECT_FALSE(made.err) << made.err.Text();
    session = made.session;
  }
  ~Harness() {
    if (session) (void)session->Close();  // nothing to do if closing fails
    peer.Close();
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // The peer opens stream `id` and the session accepts it (its Ack frame read).
  StreamPtr AcceptFromPeer(uint32_t id, uint32_t increment = 0) {
    peer.Send(kTypeWindowUpdate, kFlagSyn, id, increment);
    StreamResult got = session->AcceptStream();
    EXPECT_FALSE(got.err) << got.err.Text();
    peer.Expect(kTypeWindowUpdate, kFlagAck, id, window - kInitialStreamWindow);
    return got.stream;
  }

  std::shared_ptr<LogRecorder> log = std::make_shared<LogRecorder>();
  RawPeer peer;
  SessionPtr session;
  uint32_t window = kInitialStreamWindow;  // the session's MaxStreamWindowSize
};

// A connection whose writes the test can hold at the door and make fail; it counts the writes
// that went through and keeps their sizes.
class GatedConn final : public base::ConnWrapper {
 public:
  explicit GatedConn(base::ConnPtr inner) : ConnWrapper(std::move(inner)) {}

  base::IoResult Write(std::span<const uint8_t> data) override {
    base::MutexLock lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock.Native(), [&]() REQUIRES(mu_) { return !held_ || closed_; });
    if (closed_) return {0, base::kErrClosed};
    ++passed_;
    sizes_.push_back(data.size());
    if (fail_ && passed_ == fail_nth_) {
      // Lets `fail_after_` bytes through, then fails with the error.
      const base::Error err = std::exchange(fail_, {});
      const size_t n = std::min(fail_after_, data.size());
      base::IoResult put = base::WriteAll(*inner(), data.first(n));
      return {put.n, put.err ? put.err : err};
    }
    lock.Unlock();
    return inner()->Write(data);
  }
  base::Error Close() override {
    {
      base::MutexLock lock(mu_);
      closed_ = true;
      changed_.notify_all();
    }
    return inner()->Close();
  }

  void Hold() {
    base::MutexLock lock(mu_);
    held_ = true;
  }
  void Release() {
    base::MutexLock lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  // The nth write to pass (counting from the first write ever) lets n bytes through, then fails
  // with err.
  void FailWrite(int nth, size_t n, base::Error err) {
    base::MutexLock lock(mu_);
    fail_nth_ = nth;
    fail_after_ = n;
    fail_ = std::move(err);
  }
  // Waits (within the watchdog) until n writes have begun.
  bool WaitEntered(int n) {
    base::MutexLock lock(mu_);
    return changed_.wait_for(lock.Native(), kWatchdog,
                             [&]() REQUIRES(mu_) { return entered_ >= n; });
  }
  int Passed() {
    base::MutexLock lock(mu_);
    return passed_;
  }
  // The sizes of the writes that went through, in order.
  std::vector<size_t> WriteSizes() {
    base::MutexLock lock(mu_);
    return sizes_;
  }

 private:
  base::Mutex mu_;
  std::condition_variable changed_;
  bool held_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  int entered_ GUARDED_BY(mu_) = 0;
  int passed_ GUARDED_BY(mu_) = 0;
  std::vector<size_t> sizes_ GUARDED_BY(mu_);
  int fail_nth_ GUARDED_BY(mu_) = 0;
  size_t fail_after_ GUARDED_BY(mu_) = 0;
  base::Error fail_ GUARDED_BY(mu_);
};

// Reads exactly n bytes from a stream as text.
inline std::string ReadN(base::Conn& conn, size_t n) {
  std::string got(n, '\0');
  base::IoResult r = base::ReadFull(conn, base::AsWritableBytes(got));
  EXPECT_FALSE(r.err) << r.err.Text();
  got.resize(r.n);
  return got;
}

}  // namespace qev::yamux::testing
