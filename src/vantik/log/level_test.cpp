/*
 * Checks the text forms of levels, their parsing and the filter comparison, including numbers
 * outside 1 to 5 and text that names no level.
 */
#include "vantik/log/level.h"

#include <gtest/gtest.h>

namespace qev::vantik::log {
namespace {

TEST(Level, NamesAndTags) {
  struct Case {
    int value;
    std::string name;
    std::string tag;
  };
  const Case cases[] = {
      {1, "trace", "[T]"}, {2, "debug", "[D]"}, {3, "info", "[I]"},  {4, "warn", "[W]"},
      {5, "error", "[E]"}, {0, "Level(0)", ""}, {7, "Level(7)", ""}, {-1, "Level(-1)", ""},
  };
  for (const Case& c : cases) {
    Level level(static_cast<int8_t>(c.value));
    EXPECT_EQ(level.String(), c.name);
    EXPECT_EQ(level.MarshalText(), c.name);
    EXPECT_EQ(level.LogPrefix(), c.tag) << c.value;
  }
}

TEST(Level, UnmarshalTextAcceptsAnyLetterCase) {
  struct Case {
    std::string text;
    Level want;
  };
  const Case cases[] = {
      {"WARN", kWarnLevel},   {"Warn", kWarnLevel},   {"wArN", kWarnLevel},   {"", kInfoLevel},
      {"trace", kTraceLevel}, {"DEBUG", kDebugLevel}, {"eRRor", kErrorLevel},
  };
  for (const Case& c : cases) {
    // Starts away from info, so the empty text passes only if info is really stored.
    Level level = kErrorLevel;
    EXPECT_FALSE(level.UnmarshalText(c.text)) << c.text;
    EXPECT_EQ(level, c.want) << c.text;
  }
}

TEST(Level, UnmarshalTextRefusesOtherWordsAndKeepsTheLevel) {
  // Parsing neither trims nor takes prefixes or digits: "info " fails for its trailing space, and
  // "3" fails although info has that value.
  for (std::string text : {"verbose", "info ", "warning", "3"}) {
    Level level = kDebugLevel;
    EXPECT_EQ(level.UnmarshalText(text).Text(), "unrecognized level: \"" + text + "\"");
    EXPECT_EQ(level, kDebugLevel);
  }
  // The message quotes the text with escapes, so a tab shows as a backslash and a t.
  EXPECT_EQ(Level().UnmarshalText("a\tb").Text(), "unrecognized level: \"a\\tb\"");
}

TEST(Level, ParseLevelFallsBackToInfo) {
  auto [level, err] = ParseLevel("error");
  EXPECT_EQ(level, kErrorLevel);
  EXPECT_FALSE(err);
  // The level still holds error from the first call, so info here must come from the failed parse.
  std::tie(level, err) = ParseLevel("verbose");
  EXPECT_EQ(level, kInfoLevel);
  EXPECT_TRUE(err);
}

TEST(Level, Enabled) {
  EXPECT_TRUE(kInfoLevel.Enabled(kInfoLevel));
  EXPECT_TRUE(kInfoLevel.Enabled(kErrorLevel));
  EXPECT_FALSE(kInfoLevel.Enabled(kDebugLevel));
  // The filter compares plain numbers: 0 is below info (3) and is stopped, while the nameless 6
  // passes.
  EXPECT_FALSE(kInfoLevel.Enabled(Level(0)));
  EXPECT_TRUE(kInfoLevel.Enabled(Level(6)));
}

}  // namespace
}  // namespace qev::vantik::log
