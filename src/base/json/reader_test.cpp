// The tokenizer: syntax errors with their offsets, exact value spans, number literals, and walking
// hostile nesting without recursion.
#include "base/json/reader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "base/json/errors.h"
#include "base/json/json.h"
#include "base/json/value.h"

namespace qev::base::json {
namespace {

TEST(ReaderTest, SyntaxErrorsNameTheCharacterAndOffset) {
  struct Case {
    std::string text;
    const char* error;
    int64_t offset;
  };
  // In the rows with bytes above 0x7F, the quoted character is the single byte taken as a code
  // point: the 0xC3 that begins "é" is shown as U+00C3, written C3 83 in UTF-8.
  const Case cases[] = {
      {"", "unexpected end of JSON input", 0},
      {"{", "unexpected end of JSON input", 1},
      {"x", "invalid character 'x' looking for beginning of value", 0},
      {"[1,]", "invalid character ']' looking for beginning of value", 3},
      {"[1 2]", "invalid character '2' after array element", 3},
      {"{\"a\" 1}", "invalid character '1' after object key", 5},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair", 7},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 1},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string", 7},
      {"[\"a\nb\"]", "invalid character '\\n' in string literal", 3},
      {"\"\\x\"", "invalid character 'x' in string escape code", 2},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", 5},
      {"-", "unexpected end of JSON input", 1},
      {"-a", "invalid character 'a' in numeric literal", 1},
      {"1.", "unexpected end of JSON input", 2},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal", 2},
      {"1e+", "unexpected end of JSON input", 3},
      {"1ex", "invalid character 'x' in exponent of numeric literal", 2},
      {"01", "invalid character '1' after top-level value", 1},
      {"tru", "unexpected end of JSON input", 3},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')", 2},
      {"nul1", "invalid character '1' in literal null (expecting 'l')", 3},
      {"[1] [2]", "invalid character '[' after top-level value", 4},
      {"\x01", "invalid character '\\x01' looking for beginning of value", 0},
      {"'a'", "invalid character '\\'' looking for beginning of value", 0},
      {"\xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value", 0},
      {"\x80", "invalid character '\\u0080' looking for beginning of value", 0},
  };
  for (const Case& c : cases) {
    Reader r(c.text);
    // Both calls are needed: "01" and "[1] [2]" start with a complete value, so Skip succeeds and
    // the error comes from ExpectEnd.
    bool ok = r.Skip() && r.ExpectEnd();
    ASSERT_FALSE(ok) << c.text;
    EXPECT_EQ(r.error().Text(), c.error) << c.text;
    // The offset is not part of the message, so it has to be read from the typed error.
    const auto* syntax = As<SyntaxError>(r.error());
    ASSERT_NE(syntax, nullptr);
    EXPECT_EQ(syntax->offset(), c.offset) << c.text;
  }
}

TEST(ReaderTest, AcceptsWhatTheReferenceParserAccepts) {
  // A sample of valid and invalid texts, judged the same as an independent parser judges them.
  const char* texts[] = {
      "0",
      "-0",
      "-0.0e+0",
      "1E9",
      "[]",
      "{}",
      " [ 1 , { } , [ ] ] ",
      "\"\\ud83d\\ude00\"",
      "{\"a\":{\"b\":[null,true,false]}}",
      "[01]",
      "[1.]",
      "[.5]",
      "[+1]",
      "[1e]",
      "{\"a\"}",
      "[\"\\u00\"]",
      "[\"\t\"]",
      "{\"a\":1,,\"b\":2}",
      "[1,,2]",
      "[NaN]",
      "[Infinity]",
      "\"\\/\"",
  };
  for (const char* text : texts) {
    Reader r(text);
    // The reference parser judges the whole text, while Skip stops after the first value;
    // ExpectEnd makes the two answers comparable.
    bool ours = r.Skip() && r.ExpectEnd();
    bool reference = nlohmann::json::accept(text);
    EXPECT_EQ(ours, reference) << text;
  }
}

TEST(ReaderTest, SkipGivesTheExactBytesOfEachValue) {
  // The brace inside "}" and the escaped quote in "q\"" would end a value early if the scan did
  // not follow the string rules.
  std::string text = R"({"a" :  { "x" : [1, "}"] } , "b":"q\"" ,"c":-1.5e3,"d":true})";
  Reader r(text);
  ASSERT_TRUE(r.BeginObject());
  std::string_view key;
  std::string scratch;
  std::vector<std::pair<std::string, std::string>> got;
  while (r.NextMember(&key, &scratch)) {
    // Copied because a key view may point into `scratch`, which a later key with escapes
    // overwrites.
    std::string k(key);
    std::string_view span;
    ASSERT_TRUE(r.Skip(&span));
    got.emplace_back(k, std::string(span));
  }
  // The loop also ends on an error, so a clean end must be checked separately.
  ASSERT_FALSE(r.failed());
  ASSERT_TRUE(r.ExpectEnd());
  // White space inside the object is kept, while the blanks before its opening and after its
  // closing brace are not part of the span.
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", R"({ "x" : [1, "}"] })"}, {"b", R"("q\"")"}, {"c", "-1.5e3"}, {"d", "true"}};
  EXPECT_EQ(got, want);
}

TEST(ReaderTest, NumberLiteralsKeepTheirTextAndKind) {
  struct Case {
    const char* text;
    bool integer;
  };
  // The 23-digit literal fits no 64-bit type and still counts as an integer: range is a matter for
  // ParseInteger, not for the reader.
  const Case cases[] = {{"0", true},    {"-12", true},  {"12345678901234567890123", true},
                        {"1.0", false}, {"1e3", false}, {"-0.5E-2", false}};
  for (const Case& c : cases) {
    Reader r(c.text);
    Number n;
    ASSERT_TRUE(r.ReadNumber(&n)) << c.text;
    EXPECT_EQ(n.text, c.text);
    EXPECT_EQ(n.is_integer, c.integer) << c.text;
  }
  // Starts at 1 so that the zero below proves a value was stored.
  double v = 1;
  EXPECT_TRUE(ParseFloat("-1e-400", &v));
  EXPECT_EQ(v, 0);
  // -0.0 compares equal to 0, so the sign needs a check of its own.
  EXPECT_TRUE(std::signbit(v));
  // Here and in the last case the exponent alone is within a double's reach; the zeros after the
  // point, or the long integer part, push the value out of it. Judging by the exponent alone would
  // get both wrong.
  EXPECT_TRUE(ParseFloat("0.0000000000000000000001e-310", &v));
  EXPECT_FALSE(ParseFloat("1e309", &v));
  EXPECT_FALSE(ParseFloat("100000000000000000000000e300", &v));
}

TEST(ReaderTest, KeysWithoutEscapesAreViewsIntoTheText) {
  std::string text = R"({"plain":1,"esc\u0041ped":2})";
  Reader r(text);
  ASSERT_TRUE(r.BeginObject());
  std::string_view key;
  std::string scratch;
  ASSERT_TRUE(r.NextMember(&key, &scratch));
  EXPECT_EQ(key, "plain");
  // The pointer range shows that the key lies in the text itself and was not copied.
  EXPECT_GE(key.data(), text.data());
  EXPECT_LT(key.data(), text.data() + text.size());
  // The value has to be consumed before the next key can be asked for.
  ASSERT_TRUE(r.Skip());
  ASSERT_TRUE(r.NextMember(&key, &scratch));
  EXPECT_EQ(key, "escAped");
  EXPECT_EQ(key.data(), scratch.data());
}

// Nesting far beyond any sane limit: skipped, parsed into a tree, written and destroyed without
// recursion (a recursive walk would overflow the stack here).
TEST(ReaderTest, HostileNestingCostsNoStack) {
  constexpr int kDepth = 300'000;
  std::string text = std::string(kDepth, '[') + std::string(kDepth, ']');
  {
    // A limit equal to the nesting is still accepted; the next block, one lower, fails at the
    // innermost opening bracket.
    Reader r(text, kDepth);
    ASSERT_TRUE(r.Skip());
    EXPECT_TRUE(r.ExpectEnd());
  }
  {
    Reader r(text, kDepth - 1);
    EXPECT_FALSE(r.Skip());
    EXPECT_EQ(r.error().Text(), "exceeded max depth");
  }
  Value v;
  // An Error converts to true when it is set, so ASSERT_FALSE means success. The limit is raised
  // because the default of 1000 would refuse this text.
  ASSERT_FALSE(ParseValue(text, &v, {.max_depth = kDepth}));
  std::string out;
  ASSERT_FALSE(Marshal(v, &out));
  EXPECT_EQ(out, text);
  // Has no result to compare: it passes by returning, as does the destruction of the tree when the
  // test ends.
  v.SortKeys();
}

}  // namespace
}  // namespace qev::base::json
