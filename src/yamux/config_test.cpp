/*
 * Checks the byte layout of the frame header, the rules for settings and their order, the shape of
 * a log line, and how the deadline error presents itself. Errors are compared by their text, so
 * the wording is part of what is checked. The date and time of a log line change from run to run,
 * so its prefix is matched by shape and only the message by value.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "yamux/config.h"
#include "yamux/errors.h"
#include "yamux/frame.h"
#include "yamux/session.h"
#include "yamux/test_util.h"

namespace qev::yamux {
namespace {

using namespace std::chrono_literals;

TEST(Header, EncodesBigEndianFields) {
  Header hdr;
  hdr.Encode(kTypeWindowUpdate, kFlagSyn | kFlagFin, 0x01020304, 0xa0b0c0d0);
  // Twelve bytes: version 0, type 1, two bytes of flags (Syn 1 and Fin 4 make 5), then four each
  // for the stream id and the length, highest byte first. The distinct bytes would show a swap in
  // the order.
  const uint8_t want[] = {0, 1, 0, 5, 1, 2, 3, 4, 0xa0, 0xb0, 0xc0, 0xd0};
  EXPECT_TRUE(std::equal(hdr.Bytes().begin(), hdr.Bytes().end(), std::begin(want)));
  EXPECT_EQ(hdr.Version(), 0);
  EXPECT_EQ(hdr.MsgType(), kTypeWindowUpdate);
  EXPECT_EQ(hdr.Flags(), 5);
  EXPECT_EQ(hdr.StreamID(), 0x01020304u);
  EXPECT_EQ(hdr.Length(), 0xa0b0c0d0u);

  hdr.Encode(kTypeWindowUpdate, 0, 7, 0);
  EXPECT_EQ(hdr.String(), "Vsn:0 Type:1 Flags:0 StreamID:7 Length:0");
  // Formatting through `%v` must give the same text as String().
  EXPECT_EQ(base::Sprintf("%v", hdr), "Vsn:0 Type:1 Flags:0 StreamID:7 Length:0");
}

class NullLogger final : public Logger {
 public:
  void Print(std::span<const base::FormatArg>) override {}
  void Printf(std::string_view, std::span<const base::FormatArg>) override {}
  void Println(std::span<const base::FormatArg>) override {}
};

TEST(VerifyConfig, ReportsTheFirstBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* want;  // nullptr: valid
  };
  // Each entry lists only what it changes from the defaults, which already have LogOutput set;
  // that is why adding a Logger alone breaks the rule on having both.
  const Case cases[] = {
      {"defaults", [](Config&) {}, nullptr},
      {"backlog zero", [](Config& c) { c.AcceptBacklog = 0; }, "backlog must be positive"},
      {"backlog rule comes first",
       [](Config& c) {
         // Two rules are broken here, and only the earlier one may be reported.
         c.AcceptBacklog = 0;
         c.MaxStreamWindowSize = 0;
       },
       "backlog must be positive"},
      {"interval zero, keep-alive off",
       [](Config& c) {
         c.EnableKeepAlive = false;
         c.KeepAliveInterval = {};
       },
       "keep-alive interval must be positive"},
      {"negative interval passes", [](Config& c) { c.KeepAliveInterval = -1s; }, nullptr},
      {"window below the initial one", [](Config& c) { c.MaxStreamWindowSize = 262143; },
       "MaxStreamWindowSize must be larger than 262144"},
      {"window equal to the initial one", [](Config& c) { c.MaxStreamWindowSize = 262144; },
       nullptr},
      {"both loggers", [](Config& c) { c.Logger = std::make_shared<NullLogger>(); },
       "both Logger and LogOutput may not be set, select one"},
      {"logger instead of output",
       [](Config& c) {
         c.LogOutput = nullptr;
         c.Logger = std::make_shared<NullLogger>();
       },
       nullptr},
      {"no logger", [](Config& c) { c.LogOutput = nullptr; },
       "one of Logger or LogOutput must be set, select one"},
  };
  for (const Case& c : cases) {
    // A fresh record for each case keeps one case's change out of the next.
    Config config = DefaultConfig();
    c.change(config);
    base::Error err = VerifyConfig(config);
    if (c.want) {
      EXPECT_EQ(err.Text(), c.want) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    }
  }
}

// Client must run the check itself and hand back the same error with a null session.
TEST(VerifyConfig, NoSessionFromABadConfig) {
  auto [a, b] = testing::LocalPair();
  Config config = DefaultConfig();
  config.AcceptBacklog = -1;
  SessionResult made = Client(a, config);
  EXPECT_EQ(made.session, nullptr);
  EXPECT_EQ(made.err.Text(), "backlog must be positive");
}

TEST(LineLogger, WritesEachMessageAsOneDatedLine) {
  auto out = std::make_shared<testing::LogRecorder>();
  Config config = DefaultConfig();
  config.LogOutput = out;
  std::shared_ptr<Logger> logger = LoggerOf(config);
  Logf(*logger, "[WARN] yamux: Discarding data for stream: %d", 9);
  Logf(*logger, "[ERR] yamux: keepalive failed: %v", kErrTimeout);
  std::vector<std::string> writes = out->Writes();
  // An assertion that stops the test, since the lines below index both entries.
  ASSERT_EQ(writes.size(), 2u);
  // "2006/01/02 15:04:05 " before the message, a line feed after it.
  auto message = [](const std::string& line) -> std::string {
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    // The length check comes first because the loop indexes `line` up to the shape's length. A bad
    // line is returned as text, so the failed comparison prints it.
    if (line.size() <= shape.size() || line.back() != '\n') return "bad line: " + line;
    for (size_t i = 0; i < shape.size(); ++i) {
      // The cast matters because `isdigit` is undefined for a negative `char`.
      const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                      : line[i] == shape[i];
      if (!ok) return "bad prefix: " + line;
    }
    // Cuts off the 20 characters of prefix and the final line feed: a line of 23 characters leaves
    // a message of 2.
    return line.substr(shape.size(), line.size() - shape.size() - 1);
  };
  EXPECT_EQ(message(writes[0]), "[WARN] yamux: Discarding data for stream: 9");
  EXPECT_EQ(message(writes[1]), "[ERR] yamux: keepalive failed: i/o deadline reached");
}

TEST(Errors, DeadlineErrorIsATemporaryTimeout) {
  EXPECT_EQ(kErrTimeout.Text(), "i/o deadline reached");
  EXPECT_TRUE(base::IsTimeout(kErrTimeout));
  const NetError* net = base::As<NetError>(kErrTimeout);
  // Stops the test on a null result, which the next line would dereference.
  ASSERT_NE(net, nullptr);
  EXPECT_TRUE(net->Temporary());
  // This one is a plain error despite its wording, so code that tests for a time-out does not see
  // one.
  EXPECT_FALSE(base::IsTimeout(kErrConnectionWriteTimeout));
}

}  // namespace
}  // namespace qev::yamux
