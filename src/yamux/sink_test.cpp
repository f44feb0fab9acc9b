// The sink of a stream: what arrives while its reader waits in WaitReadable goes to the sink on
// the receive task, in order, and the reader is woken only for what the sink leaves to it, for
// the window update the sink's bytes made due, and for the end of the stream.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "yamux/errors.h"
#include "yamux/session.h"
#include "yamux/test_util.h"

namespace qev::yamux {
namespace {

using namespace std::chrono_literals;
using base::testutil::WaitUntil;
using testing::Async;
using testing::Harness;
using testing::ReadN;

// What a sink was given, call by call, and how it answers: it takes the whole lines of what it
// is given (up to the last '\n'), and with `wake_at` in the text it takes nothing and asks for
// the reader.
class LineSink {
 public:
  base::SinkConn::Sink Make(std::string wake_at = "") {
    return [this, wake_at](std::span<const uint8_t> waiting) {
      const std::string text(waiting.begin(), waiting.end());
      base::MutexLock lock(mu_);
      given_.push_back(text);
      if (!wake_at.empty() && text.find(wake_at) != std::string::npos) {
        return base::SinkConn::Taken{0, true};
      }
      const size_t end = text.rfind('\n');
      const size_t n = end == std::string::npos ? 0 : end + 1;
      taken_ += text.substr(0, n);
      return base::SinkConn::Taken{n, false};
    };
  }
  std::vector<std::string> given() const {
    base::MutexLock lock(mu_);
    return given_;
  }
  std::string taken() const {
    base::MutexLock lock(mu_);
    return taken_;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> given_ GUARDED_BY(mu_);
  std::string taken_ GUARDED_BY(mu_);
};

// The reader of a stream with a sink: waits in WaitReadable, then reads what is there, until the
// stream ends. What it read, and how it ended.
struct SinkReader {
  explicit SinkReader(const StreamPtr& s) : stream(s) {}

  void Run() {
    uint8_t buf[256];
    for (;;) {
      if (base::Error err = stream->WaitReadable()) {
        end = err;
        return;
      }
      base::IoResult r = stream->Read(buf);
      {
        base::MutexLock lock(mu);
        read.append(reinterpret_cast<char*>(buf), r.n);
      }
      if (r.err) {
        end = r.err;
        return;
      }
    }
  }
  std::string Read() {
    base::MutexLock lock(mu);
    return read;
  }
  bool Waits() { return SessionTestHooks::SinkReaderWaits(*stream); }

  StreamPtr stream;
  base::Mutex mu;
  std::string read GUARDED_BY(mu);
  base::Error end;  // once Run has returned
};

TEST(Sink, TakesWhatArrivesWhileTheReaderWaits) {
  struct Case {
    std::string name;
    std::vector<std::string> frames;
    std::string wake_at;
    std::vector<std::string> given;  // what the sink is given, call by call
    std::string taken;               // by the sink
    std::string read;                // by the reader, before the end
  } cases[] = {
      {"whole lines", {"a\n", "bc\n"}, "", {"a\n", "bc\n"}, "a\nbc\n", ""},
      // A line not yet whole stays in the buffer and is given again with what follows.
      {"a line in parts", {"ab", "c\nd", "e\n"}, "", {"ab", "abc\nd", "de\n"}, "abc\nde\n", ""},
      // The sink asks for the reader: the reader reads the rest, then the sink goes on.
      {"a rest for the reader", {"x\n", "yy!", "z\n"}, "!", {"x\n", "yy!", "z\n"}, "x\nz\n", "yy!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(false);
    StreamPtr stream = h.AcceptFromPeer(1);
    LineSink sink;
    stream->SetSink(sink.Make(c.wake_at));
    SinkReader reader(stream);
    Async run([&] { reader.Run(); });
    for (const std::string& frame : c.frames) {
      // Each frame comes while the reader waits: after a wake it waits again before the next.
      ASSERT_TRUE(WaitUntil([&] { return reader.Waits(); }, "the reader to wait"));
      h.peer.SendData(1, frame);
      h.peer.ExpectNothingSent();  // the frame has been handled
    }
    ASSERT_TRUE(WaitUntil([&] { return reader.Waits(); }, "the reader to wait"));
    EXPECT_EQ(sink.given(), c.given);
    EXPECT_EQ(sink.taken(), c.taken);
    EXPECT_EQ(reader.Read(), c.read);
    // The peer's Fin ends the wait; what the sink left is read before the end.
    h.peer.Send(kTypeWindowUpdate, kFlagFin, 1, 0);
    ASSERT_TRUE(run.Finish("the reader"));
    EXPECT_EQ(reader.end, base::kEOF);
  }
}

// Without a reader in WaitReadable (one that reads, or none) nothing goes to the sink.
TEST(Sink, IsNotGivenWhatArrivesWhileNoReaderWaits) {
  Harness h(false);
  StreamPtr stream = h.AcceptFromPeer(1);
  LineSink sink;
  stream->SetSink(sink.Make());
  h.peer.SendData(1, "one\n");
  h.peer.ExpectNothingSent();
  std::string got;
  Async read([&] { got = ReadN(*stream, 8); });  // waits in Read, not in WaitReadable
  h.peer.SendData(1, "two\n");
  ASSERT_TRUE(read.Finish("the read"));
  EXPECT_EQ(got, "one\ntwo\n");
  EXPECT_TRUE(sink.given().empty());
  // Removed, it is given nothing more, and a waiting reader is woken for what comes.
  stream->SetSink(nullptr);
  base::Error waited;
  Async wait([&] { waited = stream->WaitReadable(); });
  ASSERT_TRUE(WaitUntil([&] { return SessionTestHooks::SinkReaderWaits(*stream); }, "the wait"));
  h.peer.SendData(1, "three\n");
  ASSERT_TRUE(wait.Finish("the wait"));
  EXPECT_FALSE(waited);
  EXPECT_EQ(ReadN(*stream, 6), "three\n");
  EXPECT_TRUE(sink.given().empty());
}

// The bytes the sink takes count as read: once half the window is taken, the waiting reader
// sends the window update and waits again, and the sink goes on.
TEST(Sink, BytesItTakesRestoreThePeersWindow) {
  Harness h(false);
  StreamPtr stream = h.AcceptFromPeer(1);
  LineSink sink;
  stream->SetSink(sink.Make());
  SinkReader reader(stream);
  Async run([&] { reader.Run(); });
  const std::string line = std::string(1023, 'w') + "\n";
  const size_t half = kInitialStreamWindow / 2;
  for (size_t sent = 0; sent < half; sent += line.size()) {
    ASSERT_TRUE(WaitUntil([&] { return reader.Waits(); }, "the reader to wait"));
    h.peer.SendData(1, line);
  }
  h.peer.Expect(kTypeWindowUpdate, 0, 1, static_cast<uint32_t>(half));
  ASSERT_TRUE(WaitUntil([&] { return reader.Waits(); }, "the reader to wait again"));
  h.peer.SendData(1, "after\n");
  h.peer.ExpectNothingSent();
  EXPECT_EQ(sink.taken().size(), half + 6);
  EXPECT_EQ(reader.Read(), "");
  h.peer.Send(kTypeWindowUpdate, kFlagFin, 1, 0);
  ASSERT_TRUE(run.Finish("the reader"));
}

// The wait keeps the rules of a read: a passed deadline ends it with the stream's time-out
// unless bytes wait for the reader, and the end of the session ends it.
TEST(Sink, WaitEndsAsAReadEnds) {
  Harness h(false);
  StreamPtr stream = h.AcceptFromPeer(1);
  LineSink sink;
  stream->SetSink(sink.Make());
  (void)stream->SetReadDeadline(base::Now() - 1s);  // fails only when closed or without deadlines
  EXPECT_EQ(stream->WaitReadable(), kErrTimeout);
  (void)stream->SetReadDeadline({});  // fails only when closed or without deadlines
  h.peer.SendData(1, "no line yet");  // the sink has not seen it: nobody waited
  h.peer.ExpectNothingSent();
  (void)stream->SetReadDeadline(base::Now() - 1s);  // fails only when closed or without deadlines
  EXPECT_FALSE(stream->WaitReadable()) << "bytes wait for the reader";
  EXPECT_EQ(ReadN(*stream, 11), "no line yet");
  EXPECT_EQ(stream->WaitReadable(), kErrTimeout);

  // fails only when closed or without deadlines
  (void)stream->SetReadDeadline(base::Now() + 100ms);
  base::Error waited;
  Async wait([&] { waited = stream->WaitReadable(); });
  ASSERT_TRUE(wait.Finish("a wait with a deadline"));
  EXPECT_EQ(waited, kErrTimeout);

  (void)stream->SetReadDeadline({});  // fails only when closed or without deadlines
  Async wait_close([&] { waited = stream->WaitReadable(); });
  ASSERT_TRUE(WaitUntil([&] { return SessionTestHooks::SinkReaderWaits(*stream); }, "the wait"));
  (void)h.session->Close();  // nothing to do if closing fails
  ASSERT_TRUE(wait_close.Finish("a wait at the session's end"));
  EXPECT_FALSE(waited);
  uint8_t b[1];
  EXPECT_TRUE(stream->Read(b).err) << "the read reports the end";
}

}  // namespace
}  // namespace qev::yamux
