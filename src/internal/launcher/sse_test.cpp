/*
 * Runs eventReader over in-memory bodies handed out in pieces, so that lines and events cross read
 * boundaries. AllEvents drains a stream for the table of well-formed input, while the other tests
 * call readLine and ReadEvent directly. Those check how a stream ends, what an error discards and
 * where the size limits fall.
 */
#include "internal/launcher/sse.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/error.h"

namespace qev::launcher {
namespace {

// A body that hands out its text a few bytes per read, then an end (or another error).
class ScriptedBody : public base::Reader {
 public:
  ScriptedBody(std::string text, base::Error end, size_t chunk = 3)
      : text_(std::move(text)), end_(std::move(end)), chunk_(chunk) {}
  base::IoResult Read(std::span<uint8_t> buf) override {
    // The end comes in a read of its own, without bytes, and repeats on further reads.
    if (at_ == text_.size()) return {0, end_};
    size_t n = std::min({buf.size(), chunk_, text_.size() - at_});
    std::memcpy(buf.data(), text_.data() + at_, n);
    at_ += n;
    return {n, base::Error()};
  }

 private:
  std::string text_;
  base::Error end_;
  size_t chunk_;
  size_t at_ = 0;
};

std::vector<SSEEvent> AllEvents(const std::string& text, base::Error* last) {
  ScriptedBody body(text, base::kEOF);
  eventReader reader(body);
  std::vector<SSEEvent> out;
  for (;;) {
    eventReader::EventResult r = reader.ReadEvent();
    if (r.err) {
      *last = r.err;
      return out;
    }
    out.push_back(r.event);
  }
}

// An empty first value adds no line feed, so "data:" followed by "data: b" gives "b". Field names
// must match from the first column and in lower case, so "Event:" and " data:" yield nothing.
TEST(EventReaderTest, Events) {
  struct Case {
    std::string stream;
    std::vector<std::pair<std::string, std::string>> events;
  } cases[] = {
      {"event: connected\ndata: {}\n\n", {{"connected", "{}"}}},
      {"event: connected\r\ndata: {}\r\n\r\n", {{"connected", "{}"}}},
      {"data: a\ndata:  b \n\n", {{"", "a\nb"}}},
      {"event: x\nevent:  y \n\n", {{"y", ""}}},
      {": comment\nid: 7\nretry: 100\nevent: e\n\n", {{"e", ""}}},
      {"\n\n\nevent: e\n\n\n", {{"e", ""}}},
      {"data:\ndata: b\n\n", {{"", "b"}}},
      {"event: a\rb\n\n", {{"ab", ""}}},
      {"event: one\n\nevent: two\ndata: 2", {{"one", ""}, {"two", "2"}}},
      {"Event: x\n data: y\n\n", {}},
  };
  for (const Case& c : cases) {
    base::Error last;
    std::vector<SSEEvent> got = AllEvents(c.stream, &last);
    EXPECT_TRUE(base::Is(last, base::kEOF)) << c.stream;
    ASSERT_EQ(got.size(), c.events.size()) << c.stream;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].Event, c.events[i].first) << c.stream;
      EXPECT_EQ(got[i].Data, c.events[i].second) << c.stream;
    }
  }
}

TEST(EventReaderTest, LinesAndErrors) {
  ScriptedBody body("ab\r\ncd", base::kEOF);
  eventReader reader(body);
  EXPECT_EQ(reader.readLine().line, "ab");
  eventReader::LineResult last = reader.readLine();
  // The end of the body completes this line without an error; the call after it reports kEOF.
  EXPECT_EQ(last.line, "cd");
  EXPECT_FALSE(last.err);
  EXPECT_TRUE(base::Is(reader.readLine().err, base::kEOF));

  // Another error drops the pending line and the pending event.
  base::Error broken = base::NewError("connection reset");
  ScriptedBody cut("event: e\ndata: x", broken);
  eventReader cut_reader(cut);
  EXPECT_TRUE(base::Is(cut_reader.ReadEvent().err, broken));
}

TEST(EventReaderTest, OversizedLineOrEventFails) {
  // The line is 6 + 1048576 bytes, so readLine fails before ReadEvent sees any data.
  std::string long_line = "data: " + std::string(kMaxSSESize, 'x') + "\n\n";
  ScriptedBody body(long_line, base::kEOF, 65536);
  eventReader reader(body);
  EXPECT_TRUE(base::Is(reader.ReadEvent().err, kErrSSETooLarge));

  // Each line of 524294 bytes passes the line limit, but the second value would take the data to
  // 524288 + 1 + 524288 = 1048577 bytes, one over.
  std::string many;
  for (int i = 0; i < 3; i++) many += "data: " + std::string(kMaxSSESize / 2, 'y') + "\n";
  ScriptedBody many_body(many + "\n", base::kEOF, 65536);
  eventReader many_reader(many_body);
  EXPECT_TRUE(base::Is(many_reader.ReadEvent().err, kErrSSETooLarge));

  // With its 6-byte prefix this line is exactly 1048576 bytes; it passes because the line feed is
  // handled before the size check.
  std::string fits = "data: " + std::string(kMaxSSESize - 6, 'z') + "\n\n";
  ScriptedBody fits_body(fits, base::kEOF, 65536);
  eventReader fits_reader(fits_body);
  EXPECT_EQ(fits_reader.ReadEvent().event.Data.size(), kMaxSSESize - 6);
}

}  // namespace
}  // namespace qev::launcher
