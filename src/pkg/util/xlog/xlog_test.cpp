/*
 * Checks prefix loggers at three levels: the list and its rendered text, the logger carried by a
 * context, and whole lines captured from the program-wide logger. The line tests use a fixture
 * that replaces the default logger with a recorder at a fixed time, so complete lines can be
 * compared. The last test changes a logger while threads log through it and checks each line for a
 * whole prefix.
 */
#include "pkg/util/xlog/xlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "pkg/util/log/logtest.h"

namespace qev::util::xlog {
namespace {

namespace vlog = vantik::log;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The same instant as kStampText, in seconds since the Unix epoch scaled to nanoseconds; change
// the two together.
const base::Time kStamp = base::FromUnixNano(1797260645LL * 1'000'000'000);
const std::string kStampText = "2026-12-14 15:04:05.000";
class PrefixLoggerTest : public ::testing::Test {
 protected:
  static std::string Caller(int line) {
    return "[xlog/xlog_test.cpp:" + std::to_string(line) + "]";
  }

  log::logtest::CapturedDefaultLogger captured_{kStamp};
  // Must stay below captured_, since members are initialised in order of declaration and this one
  // points into it.
  vantik::log::logtest::Recorder* out_ = &captured_.out();
};

TEST(PrefixList, AddReplaceAndOrder) {
  auto logger = New();
  EXPECT_EQ(logger->prefix_string(), "");
  struct Step {
    LogPrefix add;
    std::string want;
  };
  // The steps build on each other in one logger. Replacing a by x keeps its place, d with priority
  // 0 counts as 10 and lands last, and c moves from front to back when its priority goes from 1 to
  // 20.
  const Step steps[] = {
      {{"a", "a", 10}, "[a] "},
      {{"b", "b", 10}, "[a] [b] "},
      {{"a", "x", 10}, "[x] [b] "},
      {{"c", "c", 1}, "[c] [x] [b] "},
      {{"d", "d", 0}, "[c] [x] [b] [d] "},
      {{"c", "c", 20}, "[x] [b] [d] [c] "},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(logger->AddPrefix(s.add).prefix_string(), s.want);
  }
}

TEST(PrefixList, PriorityZeroOrLessIsTen) {
  auto logger = New();
  // All three end up with priority 10, so the stable sort leaves them in order of addition.
  logger->AddPrefix({"zero", "z", 0}).AddPrefix({"neg", "n", -5}).AppendPrefix("web");
  EXPECT_THAT(logger->prefixes(), ElementsAre(LogPrefix{"zero", "z", 10}, LogPrefix{"neg", "n", 10},
                                              LogPrefix{"web", "web", 10}));
}

TEST(PrefixList, AddPrefixChangesTheSharedObject) {
  auto logger = New();
  std::shared_ptr<Logger> holder = logger;
  // The returned reference is the logger itself, which is what makes chained calls act on one
  // object.
  EXPECT_EQ(&logger->AddPrefix({"runID", "r1"}), logger.get());
  EXPECT_EQ(holder->prefix_string(), "[r1] ");
}

TEST(PrefixList, SpawnCopiesAreIndependent) {
  auto source = New();
  source->AppendPrefix("run");
  auto copy = source->Spawn();
  EXPECT_EQ(copy->prefix_string(), "[run] ");
  copy->AppendPrefix("web");
  EXPECT_EQ(source->prefix_string(), "[run] ");
  // The omitted priority is 0 and becomes 10. The name matches the prefix that AppendPrefix made,
  // so the value is replaced and nothing is added.
  source->AddPrefix({"run", "run2"});
  EXPECT_EQ(copy->prefix_string(), "[run] [web] ");
  EXPECT_EQ(source->prefix_string(), "[run2] ");
}

TEST(PrefixList, ResetPrefixesReturnsTheOldList) {
  auto logger = New();
  logger->AppendPrefix("a").AppendPrefix("b");
  EXPECT_THAT(logger->ResetPrefixes(),
              ElementsAre(LogPrefix{"a", "a", 10}, LogPrefix{"b", "b", 10}));
  EXPECT_EQ(logger->prefix_string(), "");
  EXPECT_TRUE(logger->prefixes().empty());
}

TEST(Context, CarriesTheSameLogger) {
  base::Context empty = base::Background();
  auto first = FromContextSafe(empty);
  auto second = FromContextSafe(empty);
  ASSERT_NE(first, nullptr);
  // Each lookup in a context without a logger makes a new one, so prefixes added to the first
  // would not show up in the second.
  EXPECT_NE(first, second);
  EXPECT_EQ(first->prefix_string(), "");

  auto logger = New();
  base::Context ctx = NewContext(empty, logger);
  // The child context holds no logger of its own; the lookup has to reach the parent's value.
  auto [child, cancel] = base::WithCancel(ctx);
  EXPECT_EQ(FromContextSafe(ctx), logger);
  EXPECT_EQ(FromContextSafe(child), logger);
  cancel();
  // A value stored under another key is not taken for a logger.
  static const int other_key = 0;
  base::Context other = base::WithValue(empty, &other_key, std::make_shared<int>(1));
  EXPECT_EQ(FromContextSafe(other)->prefix_string(), "");
}

TEST_F(PrefixLoggerTest, PrefixStandsBetweenCallerAndMessage) {
  auto logger = New();
  // The expected caller fields are offsets from this line, as in line + 3 for the Errorf call.
  // Adding or removing a line between here and the last log call breaks them.
  int line = __LINE__;
  logger->Infof("no prefix");
  logger->AddPrefix({"runID", "a1b2c3"}).AppendPrefix("web");
  logger->Errorf("e %d", 1);
  logger->Warnf("w");
  logger->Infof("login to server success");
  logger->Debugf("d");
  logger->Tracef("t");
  const std::string p = " [a1b2c3] [web] ";
  EXPECT_THAT(out_->writes(),
              ElementsAre(kStampText + " [I] " + Caller(line + 1) + " no prefix\n",
                          kStampText + " [E] " + Caller(line + 3) + p + "e 1\n",
                          kStampText + " [W] " + Caller(line + 4) + p + "w\n",
                          kStampText + " [I] " + Caller(line + 5) + p + "login to server success\n",
                          kStampText + " [D] " + Caller(line + 6) + p + "d\n",
                          kStampText + " [T] " + Caller(line + 7) + p + "t\n"));
}

TEST_F(PrefixLoggerTest, TraceWriterLogsTrimmedChunks) {
  auto logger = New();
  logger->AppendPrefix("yamux");
  auto writer = NewTraceWriter(logger);
  // The count is that of the untrimmed chunk: 20 bytes up to the end of the text plus the carriage
  // return and newline make 22.
  EXPECT_EQ(writer->Write(base::AsBytes("\t [ERR] stream reset\r\n")).n, 22u);
  EXPECT_EQ(writer->Write(base::AsBytes("   ")).n, 3u);
  std::vector<std::string> writes = out_->writes();
  // The blank chunk is logged too, as a line with an empty message.
  ASSERT_EQ(writes.size(), 2u);
  // The caller field names xlog.cpp because the Tracef call sits in the function made by
  // NewTraceWriter. Its line number is left open so that edits there do not break this test.
  EXPECT_TRUE(writes[0].starts_with(kStampText + " [T] [xlog/xlog.cpp:")) << writes[0];
  EXPECT_TRUE(writes[0].ends_with("] [yamux] [ERR] stream reset\n")) << writes[0];
  EXPECT_TRUE(writes[1].ends_with("] [yamux] \n")) << writes[1];

  std::vector<std::string> texts;
  // The view is copied into a string, as it points into the chunk being written.
  LogWriter own([&](std::string_view text) { texts.emplace_back(text); });
  // the reader checks what arrives
  (void)own.Write(base::AsBytes("\xc2\xa0 x y \xe3\x80\x80"));  // no-break space, ideographic space
  (void)own.Write(base::AsBytes(" \n\t"));                      // the reader checks what arrives
  // Unicode spaces are trimmed like ASCII ones, while the space between x and y stays.
  EXPECT_THAT(texts, ElementsAre("x y", ""));
}

// A shared prefix logger is changed (a new run id after each login) while tasks log through it:
// every line carries one whole prefix text.
// Whether `w` ends with "] [run-<digits>] [web] x\n" (checked by hand: GoogleTest's regular
// expressions on Windows have no character classes).
bool EndsWithRunPrefix(std::string_view w) {
  constexpr std::string_view kTail = "] [web] x\n", kRun = "] [run-";
  if (!w.ends_with(kTail)) return false;
  w.remove_suffix(kTail.size());
  size_t last = w.find_last_not_of("0123456789");
  // For a line ending in "] [run-12] [web] x\n", cutting the tail leaves "] [run-12", and the last
  // non-digit is the hyphen. Requiring last + 1 < size rejects a run id without digits, and the
  // bracket that opens kRun rejects text between the caller field and the prefix.
  return last != std::string_view::npos && last + 1 < w.size() &&
         w.substr(0, last + 1).ends_with(kRun);
}

TEST_F(PrefixLoggerTest, ChangedWhileOthersLog) {
  auto logger = New();
  logger->AddPrefix({"runID", "run-0"}).AppendPrefix("web");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // The threads use stop and logger by reference, so they must be joined before these go out of
    // scope.
    threads.emplace_back([&] {
      while (!stop) logger->Infof("x");
    });
  }
  // Replacing runID at an unchanged priority keeps it ahead of web, the order EndsWithRunPrefix
  // expects.
  for (int i = 1; i <= 300; i++) logger->AddPrefix({"runID", "run-" + std::to_string(i)});
  stop = true;
  for (auto& th : threads) th.join();
  // The lines are read after the joins, when no thread can add to them.
  for (const std::string& w : out_->writes()) {
    EXPECT_TRUE(EndsWithRunPrefix(w)) << w;
  }
}

}  // namespace
}  // namespace qev::util::xlog
