/*
 * Checks the text helpers against fixed tables of inputs and exact outputs. The conversion cases
 * run in both directions, so the two UTF-16 functions also check each other.
 */
#include "platform/console/text.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/console/console.h"

namespace qev::platform::console {
namespace {

TEST(UTF16Test, ConvertsWithTerminatorAndRoundTrips) {
  struct Case {
    std::string utf8;
    std::u16string units;  // without the terminator
  } cases[] = {
      {"", u""},
      {"KEY-1", u"KEY-1"},
      {"คัดลอก KEY", u"\u0E04\u0E31\u0E14\u0E25\u0E2D\u0E01 KEY"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},  // one rune outside the BMP: a surrogate pair
  };
  for (const Case& c : cases) {
    UTF16Result r = UTF16FromString(c.utf8);
    ASSERT_FALSE(r.err) << c.utf8;
    EXPECT_EQ(r.text, c.units + u'\0') << c.utf8;
    // The terminator is still in r.text here, so this also shows that decoding stops at it.
    EXPECT_EQ(StringFromUTF16(r.text), c.utf8);
  }
}

TEST(UTF16Test, InvalidInputBecomesReplacementAndZeroFails) {
  EXPECT_EQ(UTF16FromString("a\xFF").text, std::u16string(u"a\uFFFD") + u'\0');
  // The hex escape ends at "x", which is no hex digit: the literal is a lone high surrogate and a
  // letter.
  EXPECT_EQ(StringFromUTF16(u"\xD800x"), "\xEF\xBF\xBDx");
  // The length is given because a plain literal would be cut at its zero.
  UTF16Result r = UTF16FromString(std::string("ab\0c", 4));
  EXPECT_TRUE(base::Is(r.err, kErrInvalidArgument));
  EXPECT_TRUE(r.text.empty());
}

TEST(QuoteWindowsArgTest, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://example.test/dashboard/tunnels/new/",
       "https://example.test/dashboard/tunnels/new/"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\\b", "a\\b"},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteWindowsArg(c.in), c.out) << c.in;
}

TEST(OSC52Test, EncodesTextAsBase64) {
  // Three bytes fill one Base64 group exactly, so no padding appears.
  EXPECT_EQ(OSC52Sequence("KEY"), "\x1b]52;c;S0VZ\a");
  EXPECT_EQ(OSC52Sequence(""), "\x1b]52;c;\a");
}

}  // namespace
}  // namespace qev::platform::console
