#include "base/conntest/conntest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/signal.h"

namespace qev::base::conntest {
namespace {

using namespace std::chrono_literals;

// Time given to a call started on another thread to reach its blocking wait. Only a hint: the
// checks hold whether or not the call has blocked yet.
constexpr Duration kLetItBlock = 20ms;

struct Fixture {
  PairFactory make;
  Rules rules;
  Pair pair;

  Conn& a() { return *pair.a; }
  Conn& b() { return *pair.b; }
  // Frees blocked calls after a failed check by closing both ends, when the kind can close.
  // Safe from any thread.
  void Unblock() {
    if (rules.has_close) {
      (void)pair.a->Close();  // nothing to do if closing fails
      (void)pair.b->Close();  // nothing to do if closing fails
    }
  }
  // Ends the pair for good; from the test's own thread, once.
  void Stop() {
    Unblock();
    if (pair.stop) pair.stop();
    pair.stop = nullptr;
  }
};

// Runs fn on a thread of its own and joins it when destroyed.
class Running {
 public:
  explicit Running(std::function<void()> fn)
      : thread_([this, fn = std::move(fn)] {
          fn();
          done_.Close();
        }) {}
  ~Running() { thread_.join(); }
  // Waits for fn to return, up to the watchdog; on a hang, fails the test and unblocks it.
  bool Finish(Fixture& f, const char* what) {
    if (done_.WaitFor(f.rules.watchdog)) return true;
    ADD_FAILURE() << what << " did not return within the watchdog limit";
    f.Unblock();
    return false;
  }

 private:
  DoneSignal done_;
  std::thread thread_;
};

void ExpectDeadlineError(const Error& err, const Rules& rules) {
  EXPECT_TRUE(err) << "expected the deadline error";
  EXPECT_NE(err.Text().find(rules.deadline_text), std::string::npos) << err.Text();
  EXPECT_TRUE(IsTimeout(err)) << err.Text() << " should report a time-out";
}

void ExpectClosedError(const Error& err, const Rules& rules) {
  EXPECT_TRUE(err) << "expected an error after close";
  if (rules.closed_error) {
    EXPECT_TRUE(Is(err, rules.closed_error))
        << err.Text() << " should match " << rules.closed_error.Text();
  }
}

// Sends `text` from one end and reads it on the other.
void ExpectDelivered(Fixture& f, Conn& from, Conn& to, std::string_view text) {
  IoResult put, r;
  std::string got(text.size(), '\0');
  Running writer([&] { put = WriteAll(from, AsBytes(text)); });
  Running reader([&] { r = ReadFull(to, AsWritableBytes(got)); });
  if (!writer.Finish(f, "Write") || !reader.Finish(f, "Read")) return;
  EXPECT_FALSE(put.err) << put.err.Text();
  EXPECT_EQ(put.n, text.size());
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(got, text);
}

// Larger than what any kind buffers without a reader (socket buffers, flow-control windows).
std::span<const uint8_t> BigWrite() {
  static const std::vector<uint8_t>* big = new std::vector<uint8_t>(64u << 20, 'w');
  return *big;
}

uint8_t PatternByte(size_t i, uint32_t seed) {
  return static_cast<uint8_t>((i * 131 + seed) % 251);
}

void CheckEchoBothWays(Fixture& f) {
  ExpectDelivered(f, f.a(), f.b(), "hello from a");
  ExpectDelivered(f, f.b(), f.a(), "hello from b, a little longer");
  ExpectDelivered(f, f.a(), f.b(), std::string(1, '\0'));
}

// Both directions at once, random write and read sizes, while a third thread keeps moving
// far-away deadlines on both ends.
void CheckLargeTransferBothWays(Fixture& f) {
  const size_t total = f.rules.transfer_bytes;
  std::atomic<bool> done{false};
  auto send = [&](Conn& c, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> chunk(64 * 1024);
    for (size_t sent = 0; sent < total;) {
      size_t n = std::min<size_t>(total - sent, 1 + rng() % chunk.size());
      for (size_t i = 0; i < n; ++i) chunk[i] = PatternByte(sent + i, seed);
      IoResult put = c.Write(std::span(chunk).first(n));
      ASSERT_FALSE(put.err) << put.err.Text() << " after " << sent << " bytes";
      ASSERT_EQ(put.n, n);
      sent += n;
    }
  };
  auto receive = [&](Conn& c, uint32_t seed) {
    std::mt19937 rng(seed + 1);
    std::vector<uint8_t> buf(64 * 1024);
    for (size_t got = 0; got < total;) {
      size_t want = std::min<size_t>(total - got, 1 + rng() % buf.size());
      IoResult r = c.Read(std::span(buf).first(want));
      ASSERT_FALSE(r.err) << r.err.Text() << " after " << got << " bytes";
      ASSERT_GT(r.n, 0u);
      for (size_t i = 0; i < r.n; ++i) {
        ASSERT_EQ(buf[i], PatternByte(got + i, seed)) << "byte " << got + i;
      }
      got += r.n;
    }
  };
  {
    // A side that fails closes both ends, so the others stop at once rather than at the watchdog.
    auto side = [&](auto fn, Conn& c, uint32_t seed) {
      return [&f, fn, &c, seed] {
        fn(c, seed);
        if (testing::Test::HasFailure()) f.Unblock();
      };
    };
    Running a_out(side(send, f.a(), 7));
    Running b_out(side(send, f.b(), 11));
    Running a_in(side(receive, f.a(), 11));
    Running b_in(side(receive, f.b(), 7));
    Running deadlines([&] {
      while (f.rules.has_deadlines && !done.load()) {
        Time later = Now() + 1h;
        EXPECT_FALSE(f.a().SetDeadline(later));
        EXPECT_FALSE(f.b().SetReadDeadline(later));
        EXPECT_FALSE(f.b().SetWriteDeadline(later));
        std::this_thread::sleep_for(1ms);
      }
    });
    for (Running* r : {&a_out, &b_out, &a_in, &b_in}) {
      if (!r->Finish(f, "transfer")) break;
    }
    done = true;
  }
}

void CheckPassedDeadlineFailsAtOnce(Fixture& f) {
  uint8_t buf[16];
  ASSERT_FALSE(f.a().SetReadDeadline(Now() - 1s));
  IoResult r = f.a().Read(buf);
  EXPECT_EQ(r.n, 0u);
  ExpectDeadlineError(r.err, f.rules);
  if (f.rules.passed_write_deadline_fails_at_once) {
    ASSERT_FALSE(f.a().SetWriteDeadline(Now() - 1s));
    IoResult w = f.a().Write(AsBytes("x"));
    EXPECT_EQ(w.n, 0u);
    ExpectDeadlineError(w.err, f.rules);
  }
  // A time-out leaves the connection usable once the deadline is cleared.
  ASSERT_FALSE(f.a().SetDeadline(Time{}));
  ExpectDelivered(f, f.a(), f.b(), "after the deadline");
  ExpectDelivered(f, f.b(), f.a(), "and back");
}

// Starts `call` on a thread, gives it time to block, runs `wake`, and returns what the call
// returned; nullopt (and a failure) when it did not return within the watchdog.
std::optional<IoResult> WakeBlocked(Fixture& f, const std::function<IoResult()>& call,
                                    const std::function<void()>& wake, const char* what) {
  IoResult r;
  Running running([&] { r = call(); });
  std::this_thread::sleep_for(kLetItBlock);
  wake();
  if (!running.Finish(f, what)) return std::nullopt;
  return r;
}

std::function<IoResult()> ReadOn(Conn& c) {
  return [&c] {
    uint8_t buf[16];
    return c.Read(buf);
  };
}

std::function<IoResult()> BigWriteOn(Conn& c) {
  return [&c] { return c.Write(BigWrite()); };
}

void CheckDeadlineWakesBlockedRead(Fixture& f) {
  auto r = WakeBlocked(
      f, ReadOn(f.a()), [&] { EXPECT_FALSE(f.a().SetReadDeadline(Now())); },
      "a blocked Read after its deadline was set to now");
  if (!r) return;
  EXPECT_EQ(r->n, 0u);
  ExpectDeadlineError(r->err, f.rules);
}

void CheckDeadlineWakesBlockedWrite(Fixture& f) {
  if (!f.rules.write_blocks_when_peer_idle) GTEST_SKIP() << "writes of this kind do not block";
  auto w = WakeBlocked(
      f, BigWriteOn(f.a()), [&] { EXPECT_FALSE(f.a().SetWriteDeadline(Now())); },
      "a blocked Write after its deadline was set to now");
  if (!w) return;
  EXPECT_LT(w->n, BigWrite().size());
  ExpectDeadlineError(w->err, f.rules);
}

// A deadline that expires while a read waits ends it; moving a deadline away before it passes,
// or clearing it, keeps the read waiting for data.
void CheckFutureDeadlines(Fixture& f) {
  {
    ASSERT_FALSE(f.a().SetReadDeadline(Now() + 30ms));
    IoResult r;
    Running reader([&] { r = ReadOn(f.a())(); });
    if (!reader.Finish(f, "a Read whose deadline passed")) return;
    ExpectDeadlineError(r.err, f.rules);
  }
  {
    // Moved later while the read waits: the read outlives the first deadline and gets data.
    const Time first = Now() + 1s;
    ASSERT_FALSE(f.a().SetReadDeadline(first));
    IoResult r;
    std::string got(4, '\0');
    Running reader([&] { r = ReadFull(f.a(), AsWritableBytes(got)); });
    std::this_thread::sleep_for(kLetItBlock);
    ASSERT_FALSE(f.a().SetReadDeadline(Now() + 1h));
    std::this_thread::sleep_until(first + 100ms);
    IoResult put;
    Running writer([&] { put = WriteAll(f.b(), AsBytes("late")); });
    if (!reader.Finish(f, "a Read whose deadline was moved later")) return;
    if (!writer.Finish(f, "Write")) return;
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(got, "late");
    EXPECT_FALSE(put.err) << put.err.Text();
  }
  ASSERT_FALSE(f.a().SetReadDeadline(Now() + 5ms));
  ASSERT_FALSE(f.a().SetReadDeadline(Time{}));
  ASSERT_FALSE(f.a().SetWriteDeadline(Now() + 5ms));
  ASSERT_FALSE(f.a().SetWriteDeadline(Now() + 1h));
  std::this_thread::sleep_for(kLetItBlock);  // past the deadlines that were replaced
  ExpectDelivered(f, f.b(), f.a(), "deadline cleared");
  ExpectDelivered(f, f.a(), f.b(), "deadline moved");
}

void CheckCloseWakesBlockedRead(Fixture& f) {
  if (!f.rules.local_close_ends_reads) GTEST_SKIP() << "a local close does not end reads";
  auto r = WakeBlocked(
      // nothing to do if closing fails
      f, ReadOn(f.a()), [&] { (void)f.a().Close(); }, "a blocked Read after Close");
  if (!r) return;
  EXPECT_EQ(r->n, 0u);
  ExpectClosedError(r->err, f.rules);
}

void CheckCloseWakesBlockedWrite(Fixture& f) {
  if (!f.rules.write_blocks_when_peer_idle) GTEST_SKIP() << "writes of this kind do not block";
  auto w = WakeBlocked(
      // nothing to do if closing fails
      f, BigWriteOn(f.a()), [&] { (void)f.a().Close(); }, "a blocked Write after Close");
  if (!w) return;
  EXPECT_LT(w->n, BigWrite().size());
  EXPECT_TRUE(w->err);
}

void CheckPeerCloseWakesBlockedRead(Fixture& f) {
  if (!f.rules.peer_close_gives_eof) GTEST_SKIP() << "the peer's close gives no end of stream";
  auto r = WakeBlocked(
      // nothing to do if closing fails
      f, ReadOn(f.b()), [&] { (void)f.a().Close(); }, "a blocked Read after the peer's Close");
  if (!r) return;
  EXPECT_EQ(r->n, 0u);
  EXPECT_EQ(r->err, kEOF) << r->err.Text();
}

void CheckPeerCloseAfterData(Fixture& f) {
  if (!f.rules.peer_close_gives_eof) GTEST_SKIP() << "the peer's close gives no end of stream";
  const std::string text = "last words";
  IoResult put;
  Running writer([&] {
    put = WriteAll(f.a(), AsBytes(text));
    (void)f.a().Close();  // nothing to do if closing fails
  });
  std::string got(text.size(), '\0');
  IoResult r, ends[2];
  Running reader([&] {
    r = ReadFull(f.b(), AsWritableBytes(got));
    uint8_t buf[16];
    for (IoResult& end : ends) end = f.b().Read(buf);
  });
  if (!writer.Finish(f, "Write then Close") || !reader.Finish(f, "Read to the end")) return;
  EXPECT_FALSE(put.err) << put.err.Text();
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(got, text);
  for (const IoResult& end : ends) {
    EXPECT_EQ(end.n, 0u);
    EXPECT_EQ(end.err, kEOF) << "end of stream is kEOF itself, every time: " << end.err.Text();
  }
}

// Close from several threads at once, again later, and use afterwards. A late Close must not
// touch what a newer connection now uses (a reused descriptor number, say).
void CheckCloseIdempotentAndConcurrent(Fixture& f) {
  {
    std::atomic<bool> go{false};
    std::vector<std::unique_ptr<Running>> closers;
    for (int i = 0; i < 8; ++i) {
      closers.push_back(std::make_unique<Running>([&] {
        while (!go.load()) std::this_thread::yield();
        (void)f.a().Close();  // nothing to do if closing fails
      }));
    }
    go = true;
    for (auto& c : closers) c->Finish(f, "Close");
  }
  IoResult w = f.a().Write(AsBytes("x"));
  ExpectClosedError(w.err, f.rules);
  if (f.rules.local_close_ends_reads) {
    uint8_t buf[4];
    ExpectClosedError(f.a().Read(buf).err, f.rules);
  }
  Fixture fresh{f.make, f.rules, f.make()};
  ASSERT_TRUE(fresh.pair.a && fresh.pair.b);
  (void)f.a().Close();  // nothing to do if closing fails
  ExpectDelivered(fresh, *fresh.pair.a, *fresh.pair.b, "still mine");
  ExpectDelivered(fresh, *fresh.pair.b, *fresh.pair.a, "and mine");
  fresh.Stop();
}

struct CheckInfo {
  const char* name;
  void (*run)(Fixture&);
  bool needs_deadlines;
  bool needs_close;
};

constexpr CheckInfo kChecks[] = {
    {"EchoBothWays", CheckEchoBothWays, false, false},
    {"LargeTransferBothWays", CheckLargeTransferBothWays, false, false},
    {"PassedDeadlineFailsAtOnce", CheckPassedDeadlineFailsAtOnce, true, false},
    {"DeadlineWakesBlockedRead", CheckDeadlineWakesBlockedRead, true, false},
    {"DeadlineWakesBlockedWrite", CheckDeadlineWakesBlockedWrite, true, false},
    {"FutureDeadlines", CheckFutureDeadlines, true, false},
    {"CloseWakesBlockedRead", CheckCloseWakesBlockedRead, false, true},
    {"CloseWakesBlockedWrite", CheckCloseWakesBlockedWrite, false, true},
    {"PeerCloseWakesBlockedRead", CheckPeerCloseWakesBlockedRead, false, true},
    {"PeerCloseAfterData", CheckPeerCloseAfterData, false, true},
    {"CloseIdempotentAndConcurrent", CheckCloseIdempotentAndConcurrent, false, true},
};

class ConnConformanceTest : public testing::Test {
 public:
  ConnConformanceTest(PairFactory make, Rules rules, const CheckInfo* check)
      : make_(std::move(make)), rules_(std::move(rules)), check_(check) {}

  void TestBody() override {
    Fixture f{make_, rules_, make_()};
    if (IsSkipped()) return;  // the factory found the kind missing here and said why
    ASSERT_TRUE(f.pair.a && f.pair.b) << "the factory made no pair";
    check_->run(f);
    f.Stop();
  }

 private:
  PairFactory make_;
  Rules rules_;
  const CheckInfo* check_;
};

}  // namespace

bool Register(const std::string& name, PairFactory make, Rules rules) {
  const std::string suite = "ConnConformance/" + name;
  for (const CheckInfo& check : kChecks) {
    if (check.needs_deadlines && !rules.has_deadlines) continue;
    if (check.needs_close && !rules.has_close) continue;
    testing::RegisterTest(suite.c_str(), check.name, nullptr, nullptr, __FILE__, __LINE__,
                          [make, rules, c = &check]() -> testing::Test* {
                            return new ConnConformanceTest(make, rules, c);
                          });
  }
  return true;
}

}  // namespace qev::base::conntest
