/*
 * Checks the text and error chains that the formatting calls produce, mostly as tables pairing a
 * call's result with the exact string wanted. The formatter runs while a table is being built;
 * ExpectAll then compares the finished strings. The sample types live in a namespace of their own,
 * so the customisation hook is exercised on types foreign to qev::base. The Errorf tests go beyond
 * text and look at which causes can be reached from the result.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace formattest {

// A record printed through the customisation point.
struct Endpoint {
  std::string name;
  int port;
};
// Being in the same namespace as Endpoint, this can be found by argument-dependent lookup. It
// passes the spec on with the fields, so the verb reaches each value: under %q, "web" is quoted
// and port 80 becomes 'P'. The field names show up under %+v.
void QevFormat(qev::base::FormatSink& sink, const Endpoint& e, const qev::base::FormatSpec& fs) {
  sink.Record(fs, {{"Name", e.name}, {"Port", e.port}});
}

// A type with a text form of its own.
struct Named {
  std::string String() const { return "named"; }
};

// A scoped enum does not convert to int by itself; the Integers test expects %v to print its
// underlying value, 2.
enum class Color { kRed = 2 };

}  // namespace formattest

namespace qev::base {
namespace {

using formattest::Endpoint;
using formattest::Named;

struct Case {
  std::string got;
  std::string want;
};

// EXPECT_EQ does not stop at a mismatch, so one run reports every wrong case. All failures point
// at the line below, which is why the zero-based index is printed: it tells which row of the table
// failed.
void ExpectAll(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

// Directives are read once there is an argument: "%d%%" with 5 gives "5%", while "100%%" alone
// keeps both signs.
TEST(Sprintf, FormatWithoutArgumentsStandsAsItIs) {
  ExpectAll({
      {Sprintf("100%"), "100%"},
      {Sprintf("100%%"), "100%%"},
      {Sprintf("%d %s"), "%d %s"},
      {Sprintf("%d%%", 5), "5%"},
      {Sprintf(""), ""},
  });
}

// Flags interact here. A sign counts towards the width, so -42 under %05d is "-0042", but the 0x
// of %#08x comes on top of eight digits. A minus flag or a precision turns zero padding off, and
// %+v adds no plus sign. A value past the last code point, 0x110000, is quoted as U+FFFD.
TEST(Sprintf, Integers) {
  // Its magnitude, 9223372036854775808, does not fit in int64_t, so printing it by negating the
  // signed value would overflow.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  ExpectAll({
      {Sprintf("%d %v", 42, -7), "42 -7"},
      {Sprintf("%d", kMin), "-9223372036854775808"},
      {Sprintf("%d", kMax), "18446744073709551615"},
      {Sprintf("|%5d|%-5d|%05d|", 42, 42, -42), "|   42|42   |-0042|"},
      {Sprintf("%-05d|", 3), "3    |"},
      {Sprintf("%+d % d %+v", 5, 5, 5), "+5  5 5"},
      {Sprintf("%x %X %#x %#X", 255, 255, 255, 255), "ff FF 0xff 0XFF"},
      {Sprintf("0x%02x 0x%04x", 6, 0x1f), "0x06 0x001f"},
      {Sprintf("%-4d|%-4x|", 20, 0x1f), "20  |1f  |"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%#08x", 255), "0x000000ff"},
      {Sprintf("%.3d|%8.3d|%08.3d", 5, 5, 5), "005|     005|     005"},
      {Sprintf("[%.0d]", 0), "[]"},
      {Sprintf("%o %#o %O %b %#b", 8, 8, 8, 5, 5), "10 010 0o10 101 0b101"},
      {Sprintf("%c %c %q %q", 'A', 0x0E01, 'A', '\n'), "A ก 'A' '\\n'"},
      {Sprintf("%q", 0x110000), "'\xEF\xBF\xBD'"},
      {Sprintf("%d", static_cast<uint8_t>(200)), "200"},
      {Sprintf("%v", formattest::Color::kRed), "2"},
  });
}

// Width and precision count characters for text, not bytes: "日本" takes six bytes yet gets three
// blanks under %5s, and %.2s keeps "hé", which is three bytes. Under %x the precision counts input
// bytes, so %.1x of "abc" is "61". With both the blank and # flags, each byte gets its own 0x.
TEST(Sprintf, BoolsAndTexts) {
  std::string s = "hi";
  std::string_view sv = "sv";
  const char* cs = "cs";
  // A typed variable, so that the call takes the C string path with a null pointer; it must print
  // as <nil> and not be read.
  const char* null_text = nullptr;
  ExpectAll({
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%6t|", true), "  true|"},
      {Sprintf("%s %v %s %s", s, sv, cs, "lit"), "hi sv cs lit"},
      {Sprintf("|%6s|%-6s|%06s|", "ab", "ab", "ab"), "|    ab|ab    |0000ab|"},
      {Sprintf("|%5s|", "日本"), "|   日本|"},
      {Sprintf("%.2s|%.0s|", "héllo", "x"), "hé||"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%8q|", "a"), "     \"a\"|"},
      {Sprintf("%x %X % x %#x %# x", "hi", "\xff", "abc", "ab", "ab"),
       "6869 FF 61 62 63 0x6162 0x61 0x62"},
      {Sprintf("%.1x|%6x|%-6x|%4x|", "abc", "ab", "ab", ""), "61|  6162|6162  |    |"},
      {Sprintf("%v", null_text), "<nil>"},
  });
}

// A float must be shortened as a float: widened to double first, 0.1f would print as
// 0.10000000149011612. The tie in %.0f of 2.5 goes to the even digit, 2.
TEST(Sprintf, FloatingPoint) {
  const double inf = std::numeric_limits<double>::infinity();
  ExpectAll({
      // The shortest form that reads back, in exponent form below 1e-4 and from 1e+06 on.
      {Sprintf("%v %v %v %v", 1.0, 1.5, 0.1, -0.5), "1 1.5 0.1 -0.5"},
      {Sprintf("%v %v %v", 1000000.0, 123456.0, 123456789.0), "1e+06 123456 1.23456789e+08"},
      {Sprintf("%v %v %v", 3e-05, 0.0001, 1e21), "3e-05 0.0001 1e+21"},
      {Sprintf("%v %v", 0.1f, 16777216.0f), "0.1 1.6777216e+07"},
      {Sprintf("%v %v %v %5v|", inf, -inf, std::nan(""), inf), "+Inf -Inf NaN  +Inf|"},
      {Sprintf("%.2f %f %.0f", 3.14159, 1.0, 2.5), "3.14 1.000000 2"},
      {Sprintf("|%8.3f|%-8.3f|%08.3f|", -1.5, -1.5, -1.5), "|  -1.500|-1.500  |-001.500|"},
      {Sprintf("%+.1f % .1f %+v", 2.0, 2.0, 2.0), "+2.0  2.0 2"},
      {Sprintf("%e %E %.2e", 1234.5678, 1234.5678, 0.0), "1.234568e+03 1.234568E+03 0.00e+00"},
      {Sprintf("%g %.3g %.3g %G", 1e6, 1234.0, 100.0, 1e-7), "1e+06 1.23e+03 100 1E-07"},
  });
  // Long fixed forms: all 301 digits of 1e300, a precision beyond the stack buffer.
  EXPECT_EQ(Sprintf("%.2f", 1e300).size(), 304u);
  EXPECT_EQ(Sprintf("%.400f", 1.0), "1." + std::string(400, '0'));
}

// An error formats as its message, so %x gives the bytes of "boom" in hex. A duration has a text
// form under %v and %s, but %d prints its count of nanoseconds.
TEST(Sprintf, ErrorsAndDurations) {
  Error err = NewError("boom");
  ExpectAll({
      {Sprintf("%v|%s|%q|%6v|%x", err, err, err, err, err), "boom|boom|\"boom\"|  boom|626f6f6d"},
      {Sprintf("%v %w", Error(), err), "<nil> boom"},
      {Sprintf("%v %v", std::chrono::milliseconds(1500), Duration(0)), "1.5s 0s"},
      {Sprintf("%s %6v|", std::chrono::seconds(90), std::chrono::seconds(1)), "1m30s     1s|"},
      {Sprintf("%d", std::chrono::seconds(1)), "1000000000"},
  });
}

// The directive applies to each element, so %02d gives [01 02 03]. Lists of bytes differ under %x
// and %s, where they are one text: {1, 0xab} is 01ab, whereas the ints {10, 255} give [a ff].
TEST(Sprintf, ListsMapsAndPointers) {
  std::vector<int> ints{1, 2, 3};
  std::vector<std::string> texts{"a", "b c"};
  std::vector<uint8_t> bytes{1, 0xab};
  std::array<uint8_t, 2> array{'h', 'i'};
  std::map<std::string, int> map{{"b", 2}, {"a", 1}};
  // The iteration order of a hash map is unspecified, so the expected 1, 2, 3 holds only if the
  // formatter orders the keys itself.
  std::unordered_map<int, std::string> hashed{{3, "c"}, {1, "a"}, {2, "b"}};
  std::vector<std::vector<int>> nested{{1}, {2, 3}};
  int seven = 7;
  int* null_int = nullptr;
  ExpectAll({
      {Sprintf("%v %d %02d", ints, ints, ints), "[1 2 3] [1 2 3] [01 02 03]"},
      {Sprintf("%x %#X", std::vector<int>{10, 255}, std::vector<int>{10}), "[a ff] [0XA]"},
      {Sprintf("%v %q %v", texts, texts, std::vector<int>{}), "[a b c] [\"a\" \"b c\"] []"},
      {Sprintf("%v %x %X %s", bytes, bytes, bytes, array), "[1 171] 01ab 01AB hi"},
      {Sprintf("%v %v", array, std::span<const uint8_t>(bytes)), "[104 105] [1 171]"},
      {Sprintf("%v %v", map, hashed), "map[a:1 b:2] map[1:a 2:b 3:c]"},
      {Sprintf("%v %v", nested, std::vector<bool>{true, false}), "[[1] [2 3]] [true false]"},
      {Sprintf("%v %v %d", std::optional<int>(), std::optional<int>(3), &seven), "<nil> 3 7"},
      {Sprintf("%v %v", null_int, std::make_shared<std::string>("s")), "<nil> s"},
      {Sprintf("%v", std::vector<Error>{Error(), NewError("e")}), "[<nil> e]"},
      {Sprintf("%t", ints), "[%!t(int=1) %!t(int=2) %!t(int=3)]"},
  });
}

// A pointer to a record prints the record. "named" already fills the five columns of %5v, so no
// blank is added there.
TEST(Sprintf, Records) {
  Endpoint web{"web", 80};
  std::vector<Endpoint> list{{"a", 1}, {"b", 2}};
  ExpectAll({
      {Sprintf("%v", web), "{web 80}"},
      {Sprintf("%+v", web), "{Name:web Port:80}"},
      {Sprintf("%v|%+v", list, list), "[{a 1} {b 2}]|[{Name:a Port:1} {Name:b Port:2}]"},
      {Sprintf("%q", web), "{\"web\" 'P'}"},
      {Sprintf("%v", std::make_unique<Endpoint>(web)), "{web 80}"},
      {Sprintf("%v %s %q %5v|", Named{}, Named{}, Named{}, Named{}),
       "named named \"named\" named|"},
      {Sprintf("%d", Named{}), "%!d(formattest::Named=named)"},
      {Sprint(web, Named{}), "{web 80} named"},
  });
}

// Names follow the static type, so empty containers still show their element types. An empty Error
// is the exception and prints <nil>.
TEST(Sprintf, TypeNames) {
  ExpectAll({
      {Sprintf("%T %T %T %T", 1, int64_t{1}, uint8_t{1}, 1.5), "int int64 uint8 float64"},
      {Sprintf("%T %T %T", "a", std::string("a"), true), "string string bool"},
      {Sprintf("%T %T", std::vector<int>{}, std::map<std::string, int>{}), "[]int map[string]int"},
      {Sprintf("%T %T", std::vector<uint8_t>{}, Endpoint{}), "[]uint8 formattest::Endpoint"},
      {Sprintf("%T %T", Error(), std::chrono::seconds(1)), "<nil> time.Duration"},
  });
}

// A mistake is marked in the output and formatting goes on. A bad width argument is still
// consumed: in "%*d" with "x" and 1, the 1 is printed without a width. A lone % at the end
// consumes nothing, so its argument is reported as EXTRA as well.
TEST(Sprintf, MistakesAreMarked) {
  ExpectAll({
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("%d", NewError("e")), "%!d(error=e)"},
      {Sprintf("%s %d", Error(), Error()), "%!s(<nil>) %!d(<nil>)"},
      {Sprintf("%z", 1), "%!z(int=1)"},
      {Sprintf("%é", 1), "%!é(int=1)"},
      {Sprintf("%d %v", 1), "1 %!v(MISSING)"},
      {Sprintf("%d", 1, "a", Error()), "1%!(EXTRA string=a, <nil>)"},
      {Sprintf("abc%", 1), "abc%!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf("%w", 1), "%!w(int=1)"},
      {Sprintf("%*d", "x", 1), "%!(BADWIDTH)1"},
      {Sprintf("%.*d", "x", 1), "%!(BADPREC)1"},
      {Sprintf("%99999999d", 1), "%!(BADWIDTH)1"},
  });
}

// A negative width means left-justified: -3 with 1 gives "1  ". A precision of -1 falls back to
// the default six digits.
TEST(Sprintf, WidthAndPrecisionFromArguments) {
  ExpectAll({
      {Sprintf("%*d|%-*d|%*d|", 4, 1, 3, 1, -3, 1), "   1|1  |1  |"},
      {Sprintf("%.*f %.*f", 2, 3.14159, -1, 0.5), "3.14 0.500000"},  // negative: none
      {Sprintf("%*s|", uint8_t{3}, "a"), "  a|"},
  });
}

TEST(Sprintf, AppendsToExistingText) {
  std::string out = "line: ";
  AppendSprintf(out, "%d%%", 50);
  AppendSprintf(out, " 100%");
  EXPECT_EQ(out, "line: 50% 100%");
}

// Sprint puts a blank between two neighbours when neither is a string, so "a", 1, 2 gives "a1 2";
// an Error does not count as a string here. Sprintln separates all its operands.
TEST(Sprint, BlanksOnlyBetweenNonTexts) {
  ExpectAll({
      {Sprint(), ""},
      {Sprint("a", 1, 2), "a1 2"},
      {Sprint(1, 2), "1 2"},
      {Sprint("a", "b"), "ab"},
      {Sprint(1, "a", 2), "1a2"},
      {Sprint(NewError("x"), Error(), 1.5), "x <nil> 1.5"},
      {Sprint("100%"), "100%"},
      {Sprintln("a", 1, "b"), "a 1 b\n"},
      {Sprintln(), "\n"},
  });
}

// An error kind with data of its own, found with As through wrapping.
class CodeError final : public ErrorImpl {
 public:
  explicit CodeError(int code) : code_(code) {}
  std::string Message() const override { return "code " + std::to_string(code_); }
  int code() const { return code_; }

 private:
  int code_;
};

// The error given to %v adds its text but is no cause, hence two causes from three errors.
TEST(Errorf, WrapsEveryErrorGivenToW) {
  Error first = NewError("first");
  Error second = MakeError<CodeError>(7);
  Error err = Errorf("login: %w; then %v; and %w", first, NewError("plain"), second);
  EXPECT_EQ(err.Text(), "login: first; then plain; and code 7");
  EXPECT_TRUE(Is(err, first));
  EXPECT_TRUE(Is(err, second));
  // ASSERT, because the next line dereferences the result.
  ASSERT_NE(As<CodeError>(err), nullptr);
  EXPECT_EQ(As<CodeError>(err)->code(), 7);
  EXPECT_EQ(Unwrap(err).size(), 2u);

  // Through several layers of wrapping.
  Error outer = Errorf("run: %w", Errorf("dial %s: %w", "host:1", err));
  // From here the first error lies three layers down, and Is must still find it.
  EXPECT_EQ(outer.Text(), "run: dial host:1: login: first; then plain; and code 7");
  EXPECT_TRUE(Is(outer, first));
  EXPECT_TRUE(Is(outer, second));
}

TEST(Errorf, WithoutWrappedCauses) {
  Error base = NewError("base");
  // Holds the Error itself, since the loop inspects its causes as well as its text; Case has room
  // for strings alone.
  struct {
    Error err;
    std::string text;
  } cases[] = {
      {Errorf("no values 100%"), "no values 100%"},
      {Errorf("%v", base), "base"},
      {Errorf("%w", Error()), "%!w(<nil>)"},
      {Errorf("%w", "text"), "%!w(string=text)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text);
    // The %v case matters most: its text equals that of base, yet it must not match it, because Is
    // goes by identity and causes, not by message.
    EXPECT_FALSE(Is(c.err, base)) << c.text;
    EXPECT_TRUE(Unwrap(c.err).empty()) << c.text;
  }
  // Each call makes an error of its own identity.
  EXPECT_FALSE(Errorf("same") == Errorf("same"));
}

}  // namespace
}  // namespace qev::base
