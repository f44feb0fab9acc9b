/*
 * Checks the column arithmetic of the layout functions against literal results, so a changed width
 * rule or rounding appears as a concrete mismatch. The cut, padding and box cases build on the
 * rune widths, so a failure in the width table can explain failures further down. The functions
 * are called directly, without a fixture.
 */
#include "internal/launcher/layout.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qev::launcher {
namespace {

using std::chrono::seconds;

TEST(LayoutTest, RuneWidths) {
  struct Case {
    char32_t rune;
    int width;
  } cases[] = {
      {U'a', 1},          {U'\u200B', 0}, {U'\x1f', 0},   {U'\x7f', 0},
      {U'\x9f', 0},       {U'\u0E31', 0},  // Thai MAI HAN-AKAT, a mark above the line
      {U'\u0E48', 0},                      // Thai MAI EK, a tone mark
      {U'\u0E33', 1},                      // Thai SARA AM is a letter, not a mark
      {U'\u20DD', 0},                      // enclosing circle (Me)
      {U'\u23F1', 2},                      // stopwatch: counted wide
      {U'\u303F', 1},     {U'\u3042', 2}, {U'\uAC00', 2}, {U'\uFF01', 2},
      {U'\U0001F600', 2}, {U'\u2014', 1}, {U'\u2500', 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runeWidth(c.rune), c.width) << std::hex << static_cast<uint32_t>(c.rune);
  // 15 runes, of which 4 are marks of width 0, leaving 11 columns; the second text has 26 runes
  // and 5 marks, leaving 21.
  EXPECT_EQ(visibleWidth("เชื่อมต่อสำเร็จ"), 11);
  EXPECT_EQ(visibleWidth("กรุณาเปิดใช้งานจากหน้าเว็บ"), 21);
  // The literal is split because a "b" directly after \xff would be read as another hex digit of
  // the escape.
  EXPECT_EQ(visibleWidth("a\xff"
                         "b"),
            3)
      << "an invalid byte is one U+FFFD";
}

TEST(LayoutTest, TruncateKeepsMarksWithTheirLetterAndCountsWide) {
  // "กี่" is a letter and two marks: width 1, and never split.
  EXPECT_EQ(truncateText("กี่ab", 1), "กี่");
  EXPECT_EQ(truncateText("ab", 0), "");
  EXPECT_EQ(truncateText("ab", 5), "ab");
  EXPECT_EQ(truncateText("\u3042\u3042", 3), "\u3042") << "a wide rune does not fit in 1";
}

TEST(LayoutTest, CenterLeftAndBoxes) {
  EXPECT_EQ(centerText("ab", 5), " ab  ") << "the odd blank goes after";
  EXPECT_EQ(centerText("abcdef", 4), "abcd");
  EXPECT_EQ(leftText("ab", 4), "ab  ");
  // " T " takes 3 of the 6 inner columns, so 3 are left for the line; in the next case " Title "
  // is 7 wide and its cut to 4 leaves none.
  EXPECT_EQ(topTitle("T", 6), "┌ T ───┐");
  EXPECT_EQ(topTitle("Title", 4), "┌ Tit┐");
  EXPECT_EQ(boxLines("x", 5), (std::vector<std::string>{"┌───┐", "│ x │", "└───┘"}));
  // The second box has no second line, so that row holds only "b", without padding.
  EXPECT_EQ(joinBoxLines({{"a", "b"}, {"c"}}), "ac\nb\n");
}

TEST(LayoutTest, Durations) {
  struct Case {
    int64_t seconds;
    std::string text;
  } cases[] = {{-5, "0s"},    {0, "0s"},        {59, "59s"},        {60, "1m00s"},
               {61, "1m01s"}, {3599, "59m59s"}, {3600, "1h00m00s"}, {90061, "25h01m01s"}};
  // The values sit on both sides of each change of format: 59 and 60 for minutes, 3599 and 3600
  // for hours.
  for (const Case& c : cases) EXPECT_EQ(formatDuration(seconds(c.seconds)), c.text);
  EXPECT_EQ(formatDuration(std::chrono::milliseconds(1999)), "1s") << "fractions are dropped";
}

}  // namespace
}  // namespace qev::launcher
