/*
 * Drives loggers with a fixed clock and an output that records its writes, then compares whole
 * lines byte for byte. A call passes the level filter, is composed with the stamp of the given
 * clock, and reaches the recorder as one write, which the tests read back through last() or
 * writes(). Stamps are local time, so the zone is set to UTC during static initialisation, before
 * a test runs. Loggers keep a bare pointer to their clock, so each clock here has to live as long
 * as the loggers that use it.
 */
#include "vantik/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "vantik/log/logtest.h"

namespace qev::vantik::log {
namespace {

// 2026-12-14 15:04:05.123 UTC; the tests read time stamps in UTC.
const base::Time kStamp = base::FromUnixNano(1797260645LL * 1'000'000'000 + 123'000'000);
const std::string kStampText = "2026-12-14 15:04:05.123";
// The value itself is not used; initialising it runs UseUtc, without which kStampText would match
// only on machines whose local time is UTC.
const bool kUtc = logtest::UseUtc();

using logtest::Recorder;

// Also level-aware: records what WriteLog was given.
class LevelRecorder : public Recorder, public Writer {
 public:
  // The logger holds its output as a base::Writer and finds this override by dynamic_cast. The
  // line is passed on to Write, so last() and writes() work here as well. The two vectors have no
  // lock of their own: the logger calls this under its lock, and the test reads them from the same
  // thread after logging.
  base::IoResult WriteLog(std::span<const uint8_t> line, Level level, base::Time when) override {
    levels.push_back(level);
    times.push_back(when);
    return Write(line);
  }
  std::vector<Level> levels;
  std::vector<base::Time> times;
};

// Counts the reads of the time.
class CountingClock : public base::Clock {
 public:
  base::Time Now() const override {
    reads++;
    return kStamp;
  }
  mutable std::atomic<int> reads{0};
};

class LoggerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Recorder> out_ = std::make_shared<Recorder>();
  base::FakeClock clock_{kStamp};

  // Each call builds a separate logger with its own lock, yet all of them in one test write to the
  // same out_.
  std::shared_ptr<Logger> NewLogger(Level level = kInfoLevel, bool caller = false) {
    return New(WithOutput(out_), WithClock(&clock_), WithLevel(level), WithCaller(caller));
  }
  // "[log/log_test.cpp:<line>]".
  static std::string Caller(int line) { return "[log/log_test.cpp:" + std::to_string(line) + "]"; }
};

TEST_F(LoggerTest, WholeLineLayout) {
  auto logger = NewLogger(kInfoLevel, true);
  logger->WithPrefix("[a1b2c3] [web] ").Infof("login to server success");
  // The logging call must stay exactly one line above this one, or the expected number is wrong.
  int line = __LINE__ - 1;
  EXPECT_EQ(out_->last(),
            kStampText + " [I] " + Caller(line) + " [a1b2c3] [web] login to server success\n");

  NewLogger()->Warnf("no caller field");
  EXPECT_EQ(out_->last(), kStampText + " [W] no caller field\n");
}

TEST_F(LoggerTest, MessageRules) {
  auto logger = NewLogger(kTraceLevel);
  struct Case {
    std::function<void()> log;
    std::string want;  // the line after the time stamp
  };
  // A blank goes between two values only when neither is a text, so 1, "a", 2 gives "1a2" while 1,
  // 2 gives "1 2". An empty format with values is treated like no format. Log without values
  // leaves an empty message after the tag's blank, "[E] ". Level 6 has an empty tag, so the blanks
  // on both sides of it meet and the wanted text starts with one.
  const Case cases[] = {
      {[&] { logger->Infof("100%"); }, "[I] 100%"},
      {[&] { logger->Infof("%d%%", 5); }, "[I] 5%"},
      {[&] {
         logger->Infof("%s=%v", "ports", std::vector<int>{1, 2});
       },
       "[I] ports=[1 2]"},
      {[&] { logger->Infof("", 1, 2); }, "[I] 1 2"},
      {[&] { logger->Info(1, 2); }, "[I] 1 2"},
      {[&] { logger->Info("a", 1); }, "[I] a1"},
      {[&] { logger->Info(1, "a", 2); }, "[I] 1a2"},
      {[&] { logger->Info("50%"); }, "[I] 50%"},
      {[&] { logger->Trace(base::NewError("lost")); }, "[T] lost"},
      {[&] { logger->Debugf("d"); }, "[D] d"},
      {[&] { logger->Error("e"); }, "[E] e"},
      {[&] { logger->Warn(std::string("w")); }, "[W] w"},
      {[&] { logger->Log(kErrorLevel, 2); }, "[E] "},
      {[&] { logger->Log(6, 0, "odd"); }, " odd"},
      {[&] { logger->Logf(kWarnLevel, 1, "%q", "x"); }, "[W] \"x\""},
  };
  for (const Case& c : cases) {
    c.log();
    EXPECT_EQ(out_->last(), kStampText + " " + c.want + "\n");
  }
  // Comparing last() alone would not notice a case that wrote an additional line before the
  // expected one; the total does.
  EXPECT_EQ(out_->writes().size(), std::size(cases));
}

TEST(LoggerFilter, FilteredLinesReadNoClock) {
  auto out = std::make_shared<Recorder>();
  CountingClock clock;
  auto logger = New(WithOutput(out), WithClock(&clock), WithLevel(kWarnLevel));
  // Passes turns these four calls away before Output, which is where the clock is read. Levels 0
  // and -3 have no name here but are compared as numbers, so they fall below kWarnLevel.
  logger->Infof("dropped %d", 1);
  logger->Debug("dropped");
  logger->Log(0, 0, "dropped");
  logger->Log(-3, 0, "dropped");
  EXPECT_EQ(clock.reads, 0);
  EXPECT_TRUE(out->writes().empty());

  logger->Warnf("kept");
  logger->Log(6, 0, "kept");
  // One read for each line written: the stamp comes from a single call of Now.
  EXPECT_EQ(clock.reads, 2);
  EXPECT_THAT(out->writes(),
              ::testing::ElementsAre(kStampText + " [W] kept\n", kStampText + "  kept\n"));
}

TEST_F(LoggerTest, CallerFieldNamesTheCallSite) {
  auto logger = NewLogger(kInfoLevel, true);
  auto expect_line = [&](int line) {
    // The leading "] " closes the level tag or the bracket before the field, and the trailing
    // blank ends it, so a longer number such as 6450 cannot pass for 645.
    EXPECT_THAT(out_->last(), ::testing::HasSubstr("] " + Caller(line) + " ")) << line;
  };
  logger->Infof("x");
  expect_line(__LINE__ - 1);
  logger->Info("x", 1);
  expect_line(__LINE__ - 1);
  // The location comes from converting the level for Log, from the format for Logf, and from the
  // first value for Info. Neither the depth of 3 here nor the AddCallerSkip(2) below moves it to
  // another frame. Each expect_line has to stay directly below its call.
  logger->Log(kInfoLevel, 3, "x");
  expect_line(__LINE__ - 1);
  logger->Logf(kInfoLevel, 3, "%s", "x");
  expect_line(__LINE__ - 1);
  logger->WithPrefix("[p] ").Errorf("x");
  expect_line(__LINE__ - 1);
  logger->WithOptions(AddCallerSkip(2))->Warn("x");
  expect_line(__LINE__ - 1);

  logger->Infof(LocatedFormat("x", std::source_location()));
  EXPECT_EQ(out_->last(), kStampText + " [I] [???:0] x\n");
}

TEST_F(LoggerTest, LevelAwareOutputGetsLevelAndTime) {
  auto aware = std::make_shared<LevelRecorder>();
  auto logger = New(WithOutput(aware), WithClock(&clock_), WithLevel(kTraceLevel));
  logger->Debugf("d");
  logger->Log(9, 0, "n");
  EXPECT_EQ(aware->levels, (std::vector<Level>{kDebugLevel, Level(9)}));
  EXPECT_EQ(aware->times, (std::vector<base::Time>{kStamp, kStamp}));

  // Through a console writer the whole line, line feed included, is coloured.
  auto console =
      New(WithOutput(NewConsoleWriter(out_)), WithClock(&clock_), WithLevel(kTraceLevel));
  console->Debugf("d");
  // last() holds only the latest write, so this also shows that colour codes and line arrive
  // together in one write.
  EXPECT_EQ(out_->last(), "\x1b[1;36m" + kStampText + " [D] d\n\x1b[0m");
  console->Tracef("t");
  EXPECT_EQ(out_->last(), kStampText + " [T] t\n");
}

TEST(ConsoleWriter, ColoursByLevel) {
  auto out = std::make_shared<Recorder>();
  auto console = NewConsoleWriter(out);
  struct Case {
    Level level;
    std::string want;
  };
  // Levels 7 and 0 take the colour of kInfoLevel, and kTraceLevel gets no codes at all.
  const Case cases[] = {
      {kTraceLevel, "line\n"},
      {kDebugLevel, "\x1b[1;36mline\n\x1b[0m"},
      {kInfoLevel, "\x1b[1;34mline\n\x1b[0m"},
      {kWarnLevel, "\x1b[1;33mline\n\x1b[0m"},
      {kErrorLevel, "\x1b[1;31mline\n\x1b[0m"},
      {Level(7), "\x1b[1;34mline\n\x1b[0m"},
      {Level(0), "\x1b[1;34mline\n\x1b[0m"},
  };
  for (const Case& c : cases) {
    base::IoResult r = console->WriteLog(base::AsBytes("line\n"), c.level, kStamp);
    EXPECT_EQ(out->last(), c.want);
    // The count covers the bytes sent on, codes included: a coloured "line\n" is 7 + 5 + 4 = 16,
    // not 5.
    EXPECT_EQ(r.n, c.want.size());
  }
  EXPECT_EQ(console->Write(base::AsBytes("plain\n")).n, 6u);
  EXPECT_EQ(out->last(), "plain\n");
}

TEST_F(LoggerTest, OptionsAndDefaults) {
  // New reads a level of 0 as unset and puts kInfoLevel in its place; the two skips add up to 3.
  auto base_logger = New(AddCallerSkip(1), AddCallerSkip(2), WithLevel(0));
  EXPECT_EQ(base_logger->caller_skip(), 3);
  EXPECT_EQ(base_logger->level(), kInfoLevel);
  EXPECT_FALSE(base_logger->caller_enabled());

  // Options act on a copy: the skip goes from 0 to 1 in `one` and from 1 to 2 in `two`, while
  // `one` keeps its own settings.
  auto one = NewLogger(kWarnLevel)->WithOptions(AddCallerSkip(1));
  auto two = one->WithOptions(AddCallerSkip(1), WithCaller(true));
  EXPECT_EQ(one->caller_skip(), 1);
  EXPECT_EQ(two->caller_skip(), 2);
  EXPECT_FALSE(one->caller_enabled());
  EXPECT_TRUE(two->caller_enabled());
  EXPECT_EQ(two->level(), kWarnLevel);

  // WithOptions applies no defaults: a level of 0 stays 0, and no output writes nothing.
  EXPECT_EQ(one->WithOptions(WithLevel(0))->level(), Level(0));
  // The line passes the filter, but Output returns at once without an output. `two` still shares
  // out_, so exactly one write is counted.
  one->WithOptions(WithOutput(nullptr))->Errorf("nowhere");
  two->Errorf("here");
  EXPECT_EQ(out_->writes().size(), 1u);
}

TEST(DefaultOutput, IsStandardOutput) {
  base::FakeClock clock(kStamp);
  ::testing::internal::CaptureStdout();
  // No output is given, so New falls back to DefaultOutput(). It flushes after each line, so the
  // text is complete when the capture is read.
  New(WithClock(&clock))->Info("to stdout");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kStampText + " [I] to stdout\n");
}

// Every line reaches the output whole, in one write, while many threads log at once.
TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  auto logger = NewLogger(kInfoLevel, true)->WithOptions(AddCallerSkip(1));
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop changes it while the threads run; the rest outlives
    // them through the join below.
    threads.emplace_back([&, t] {
      auto entry = logger->WithPrefix("[t" + std::to_string(t) + "] ");
      for (int i = 0; i < kLines; i++) entry.Infof("line %d of %s", i, std::string(40, 'x'));
    });
  }
  for (auto& th : threads) th.join();

  // The recorder counts a call as active before taking its own mutex, so that mutex cannot hide
  // two overlapping writes. Only the logger's lock keeps this false.
  EXPECT_FALSE(out_->overlapped());
  std::vector<std::string> writes = out_->writes();
  ASSERT_EQ(writes.size(), static_cast<size_t>(kThreads * kLines));
  // Lines of different threads may mix in any order, but those of one thread must keep theirs;
  // next[t] is the number expected next from thread t.
  std::vector<int> next(kThreads, 0);
  const std::string tail = " of " + std::string(40, 'x') + "\n";
  for (const std::string& w : writes) {
    ASSERT_EQ(w.find('\n'), w.size() - 1) << w;
    size_t p = w.find("] [t");
    ASSERT_NE(p, std::string::npos) << w;
    int t = std::stoi(w.substr(p + 4));
    std::string want = "[t" + std::to_string(t) + "] line " + std::to_string(next[t]++) + tail;
    ASSERT_TRUE(w.ends_with(want)) << w;
  }
}

// The package-level logger may be replaced while other threads log through it.
TEST(PackageLogger, ReplacedWhileInUse) {
  auto original = PackageLogger();
  base::FakeClock clock(kStamp);
  auto out = std::make_shared<Recorder>();
  // Installed before the threads start, so none of their lines goes to the original logger.
  SetPackageLogger(New(WithOutput(out), WithClock(&clock)));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      while (!stop) PackageLogger()->Info("x");
    });
  }
  for (int i = 0; i < 200; i++) {
    // Each new logger has its own lock, so writes to `out` may overlap across a replacement; the
    // recorder's mutex keeps its records whole.
    SetPackageLogger(New(WithOutput(out), WithClock(&clock)));
  }
  stop = true;
  for (auto& th : threads) th.join();
  // Needed before returning, since the installed logger points to the local clock. The threads are
  // joined first, so none still logs through it.
  SetPackageLogger(original);
  for (const std::string& w : out->writes()) EXPECT_EQ(w, kStampText + " [I] x\n");
}

}  // namespace
}  // namespace qev::vantik::log
