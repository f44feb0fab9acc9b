/*
 * Checks the lines that reach a recorder through the program-wide logger: their stamp, level
 * letter, caller field and message. The fixture installs a capturing logger for the life of one
 * test and then puts the previous one back, so no test leaves its logger to the next. The start
 * settings are read without the fixture, whose own logger would hide them.
 */
#include "pkg/util/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "pkg/util/log/logtest.h"

namespace qev::util::log {
namespace {

namespace vlog = vantik::log;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The 7'000'000 nanoseconds show as .007 in the text; the capturing logger turns stamps to UTC, so
// the text does not depend on the machine's zone.
const base::Time kStamp = base::FromUnixNano(1797260645LL * 1'000'000'000 + 7'000'000);
const std::string kStampText = "2026-12-14 15:04:05.007";
// Installs a program-wide logger like the launcher's that writes to a recorder.
class DefaultLoggerTest : public ::testing::Test {
 protected:
  static std::string Caller(int line) { return "[log/log_test.cpp:" + std::to_string(line) + "]"; }

  logtest::CapturedDefaultLogger captured_{kStamp};
  vantik::log::logtest::Recorder* out_ = &captured_.out();
};

TEST(DefaultLogger, StartSettings) {
  auto logger = DefaultLogger();
  EXPECT_TRUE(logger->caller_enabled());
  EXPECT_EQ(logger->caller_skip(), 1);
  EXPECT_EQ(logger->level(), vlog::kInfoLevel);
}

TEST_F(DefaultLoggerTest, PackageFunctionsLogThroughTheInstalledLogger) {
  // The four calls must follow this line directly and in this order: the expected caller fields
  // are line + 1 to line + 4.
  int line = __LINE__;
  Errorf("e %d", 1);
  Warnf("w");
  Infof("i %s", "x");
  Tracef("100%");
  EXPECT_THAT(out_->writes(), ElementsAre(kStampText + " [E] " + Caller(line + 1) + " e 1\n",
                                          kStampText + " [W] " + Caller(line + 2) + " w\n",
                                          kStampText + " [I] " + Caller(line + 3) + " i x\n",
                                          kStampText + " [T] " + Caller(line + 4) + " 100%\n"));
}

TEST_F(DefaultLoggerTest, WriteLoggerMakesOneLinePerChunk) {
  auto writer = NewWriteLogger(vlog::kWarnLevel, 2);
  EXPECT_EQ(writer->offset(), 2);
  struct Case {
    std::string chunk;
    std::string message;
  };
  // Only line feeds at the end go, so the carriage return stays; a lone line feed still makes a
  // line, with an empty message; percent signs are not read as a format.
  const Case cases[] = {
      {"broken pipe\n\n", "broken pipe"},
      {"a\nb", "a\nb"},
      {"crlf\r\n", "crlf\r"},
      {"\n", ""},
      {"50% %d", "50% %d"},
  };
  for (const Case& c : cases) {
    base::IoResult r = writer->Write(base::AsBytes(c.chunk));
    // The count includes the dropped line feeds: 13 for the first chunk, whose message has 11
    // characters.
    EXPECT_EQ(r.n, c.chunk.size());
    EXPECT_FALSE(r.err);
    std::string line = out_->writes().back();
    EXPECT_TRUE(line.starts_with(kStampText + " [W] [log/log.cpp:")) << line;
    EXPECT_TRUE(line.ends_with("] " + c.message + "\n")) << line;
  }
  EXPECT_EQ(out_->writes().size(), std::size(cases));
}

TEST_F(DefaultLoggerTest, LevelOfTheInstalledLoggerFilters) {
  SetDefaultLogger(DefaultLogger()->WithOptions(vlog::WithLevel(vlog::kWarnLevel)));
  Infof("dropped");
  Tracef("dropped");
  // the reader checks what arrives
  (void)NewWriteLogger(vlog::kInfoLevel, 0)->Write(base::AsBytes("dropped"));
  Warnf("kept");
  ASSERT_EQ(out_->writes().size(), 1u);
  EXPECT_THAT(out_->writes()[0], HasSubstr(" kept\n"));
}

// The program-wide logger may be replaced while other threads log through it.
TEST_F(DefaultLoggerTest, ReplacedWhileInUse) {
  auto logger = DefaultLogger();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      while (!stop) Infof("x");
    });
  }
  // Each replacement derives from the logger taken at the start, so its lines still land in the
  // recorder.
  for (int i = 0; i < 200; i++) SetDefaultLogger(logger->WithOptions());
  stop = true;
  for (auto& th : threads) th.join();
  for (const std::string& w : out_->writes()) EXPECT_THAT(w, HasSubstr("[I] [log/log_test.cpp:"));
}

}  // namespace
}  // namespace qev::util::log
