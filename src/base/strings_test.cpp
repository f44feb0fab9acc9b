/*
 * Checks the text helpers mostly through tables of input and expected result, run in a loop.
 * Invalid UTF-8 recurs throughout: stray bytes, cut sequences, overlong forms and surrogates must
 * each have a defined result in decoding, trimming, splitting and quoting. Failure messages pass
 * the input through Quote, so unprintable bytes stay readable, though a fault in Quote would also
 * show in them.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qev::base {
namespace {

TEST(Quote, Escapes) {
  struct {
    // A std::string, so that a case can hold a zero byte when its length is given; from a bare
    // literal it would end there.
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"abc 123", R"("abc 123")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      // Invalid UTF-8: a stray byte, a cut sequence, an overlong form, an encoded surrogate.
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      // Printable non-ASCII runes stay, combining marks included.
      {"h\u00e9llo \u20ac", "\"h\u00e9llo \u20ac\""},
      {"\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35", "\"\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\uFFFD", "\"\uFFFD\""},
      // Runes that are not printable: Unicode spaces, format and control characters.
      {"\u00a0\u0085\u2028", R"("\u00a0\u0085\u2028")"},
      {"\u200b\ufeff", R"("\u200b\ufeff")"},
      {"\U000E0001", R"("\U000e0001")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Inside single quotes only the single quote is escaped and the double one stays bare. The last
// two values are no valid code points and come out as U+FFFD.
TEST(Quote, Runes) {
  struct {
    char32_t rune;
    std::string want;
  } cases[] = {
      {'a', "'a'"},     {'\'', R"('\'')"},   {'"', "'\"'"},          {'\n', R"('\n')"},
      {0, R"('\x00')"}, {0xe01, "'\u0e01'"}, {0x110000, "'\uFFFD'"}, {0xd800, "'\uFFFD'"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoteRune(out, c.rune);
    // The cast prints the rune as a number; C++20 streams take no char32_t.
    EXPECT_EQ(out, c.want) << static_cast<uint32_t>(c.rune);
  }
}

// The size column matters as much as the rune: a broken sequence takes one byte however long it
// was meant to be, so in the last case the "(" is left for the next call.
TEST(UTF8, Decode) {
  struct {
    std::string in;
    char32_t rune;
    size_t size;
  } cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\u00e9x", 0xe9, 2},
      {"\u20ac", 0x20ac, 3},
      {"\U0001F600", 0x1f600, 4},
      {"\uFFFD", 0xfffd, 3},
      {"\x80", kRuneError, 1},
      {"\xc3", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},
      {"\xc0\xaf", kRuneError, 1},
      {"\xe0\x80\xaf", kRuneError, 1},
      {"\xed\xa0\x80", kRuneError, 1},
      {"\xf4\x90\x80\x80", kRuneError, 1},
      {"\xc3(", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune r = DecodeRune(c.in);
    EXPECT_EQ(r.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(r.size, c.size) << Quote(c.in);
    // Checks ValidUTF8 against the same table. An input is valid when it is empty, decodes to
    // another rune than kRuneError, or is U+FFFD itself, told from an invalid byte by its size of
    // 3. A new case with a valid first rune and broken bytes after it would not fit this rule.
    EXPECT_EQ(ValidUTF8(c.in), c.in.empty() || c.rune != kRuneError || c.size == 3) << Quote(c.in);
  }
}

TEST(UTF8, DecodeLastRuneAndCount) {
  EXPECT_EQ(DecodeLastRune("a\u20ac").rune, 0x20acu);
  // The search must step back over two continuation bytes to reach the start.
  EXPECT_EQ(DecodeLastRune("a\u20ac").size, 3u);
  // A continuation byte too many after a whole rune is one invalid byte.
  EXPECT_EQ(DecodeLastRune("\u20ac\x82").size, 1u);
  EXPECT_EQ(DecodeLastRune("\u20ac\x82").rune, kRuneError);
  EXPECT_EQ(DecodeLastRune("").size, 0u);
  EXPECT_EQ(RuneCount("a\u20ac\U0001F600"), 3u);
  // Neither byte can start a sequence, so each counts as one.
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);

  std::string out;
  // One rune for each encoded length from 1 to 4 bytes, then a surrogate and a value above
  // kMaxRune, which both turn into U+FFFD.
  for (char32_t r : {char32_t{'A'}, char32_t{0xe9}, char32_t{0x20ac}, char32_t{0x1f600},
                     char32_t{0xd800}, char32_t{0x110000}}) {
    AppendRune(out, r);
  }
  EXPECT_EQ(out, "A\u00e9\u20ac\U0001F600\uFFFD\uFFFD");
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  struct {
    std::string in;
    // Each side has its own column, so a trim that touches the wrong end shows up.
    std::string both, left, right;
  } cases[] = {
      {"", "", "", ""},
      {" \t\n\v\f\r ", "", "", ""},
      {" a b \r\n", "a b", "a b \r\n", " a b"},
      {"\u3000x\u00a0", "x", "x\u00a0", "\u3000x"},
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205fx", "x", "x",
       "\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205fx"},
      // A zero-width space and invalid bytes are not white space.
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},
      {" \xff x \xc2", "\xff x \xc2", "\xff x \xc2", " \xff x \xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.both) << Quote(c.in);
    EXPECT_EQ(TrimLeftSpace(c.in), c.left) << Quote(c.in);
    EXPECT_EQ(TrimRightSpace(c.in), c.right) << Quote(c.in);
  }
  // U+200B comes right after the range that ends at U+200A, so this guards its upper bound.
  EXPECT_FALSE(IsSpace(0x200b));
  EXPECT_TRUE(IsSpace(0x3000));
}

TEST(Split, Parts) {
  using V = std::vector<std::string>;
  // Covers separators at the end, alone and doubled: "a--b----c" has an empty part between the two
  // adjacent separators. The last two cases use the empty separator, where an invalid byte is a
  // part by itself and an empty text has none.
  struct {
    std::string text, sep;
    V want;
  } cases[] = {
      {"a,b,c", ",", V{"a", "b", "c"}},
      {"", ",", V{""}},
      {"a,", ",", V{"a", ""}},
      {",", ",", V{"", ""}},
      {"abc", "x", V{"abc"}},
      {"a--b----c", "--", V{"a", "b", "", "c"}},
      {"abc", "", V{"a", "b", "c"}},
      {"\u65e5\u672c\xff", "", V{"\u65e5", "\u672c", "\xff"}},
      {"", "", V{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.text, c.sep), c.want) << Quote(c.text) << " by " << Quote(c.sep);
  }
  // No parts must give an empty text, without the size sum wrapping.
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"a"}, ","), "a");
  EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(Join(Split("x:y:z", ":"), ":"), "x:y:z");
  EXPECT_EQ(Concat({}), "");
  EXPECT_EQ(Concat({"[", Join({"a", "b"}, " "), "]"}), "[a b]");
  // The view carries its length, so the zero byte inside is copied and not taken for the end.
  EXPECT_EQ(Concat({std::string_view("a\0b", 3), "", "c"}), std::string("a\0bc", 4));
}

TEST(ASCIICase, LowerAndFold) {
  // The accented capital keeps its case, because only ASCII letters are lowered.
  EXPECT_EQ(ToLowerASCII("AbC-\u00c9z"), "abc-\u00c9z");
  EXPECT_TRUE(EqualFoldASCII("Host", "hOST"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("a", "ab"));
  // In UTF-8 these differ only in the second byte, 0x89 against 0xA9, which is the ASCII case bit;
  // it must not be ignored here.
  EXPECT_FALSE(EqualFoldASCII("\u00c9", "\u00e9"));
  // The same bit apart, but neither is a letter.
  EXPECT_FALSE(EqualFoldASCII("[", "{"));
}

TEST(IsPrint, Classes) {
  // Includes U+FFFD, which is why Quote leaves a real one unescaped.
  for (char32_t r : {0x20u, 0x41u, 0x7eu, 0xe9u, 0xe01u, 0xe31u, 0x20acu, 0x1f600u, 0xfffdu}) {
    EXPECT_TRUE(IsPrint(r)) << std::hex << static_cast<uint32_t>(r);
  }
  // The blank is the only space that counts as printable, so U+00A0 is here. IsPrint must also
  // answer for values that are no valid runes, such as 0xD800 and 0x110000.
  for (char32_t r : {0x0u, 0x9u, 0x7fu, 0x85u, 0xa0u, 0x2028u, 0xfeffu, 0xe000u, 0xd800u, 0x10ffffu,
                     0x110000u}) {
    EXPECT_FALSE(IsPrint(r)) << std::hex << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace qev::base
