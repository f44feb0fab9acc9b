// Writing records and values: golden texts, escapes, numbers, indentation, and the round trip.
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/base64.h"
#include "base/json/json.h"
#include "base/json/test_records.h"
#include "base/json/writer.h"

namespace qev::base::json {
namespace {

using test::Shapes;

// Uses EXPECT because a gtest ASSERT can only return from a void function. On an error the test is
// marked failed and goes on with whatever `out` holds.
template <class T>
std::string MarshalOrDie(const T& v) {
  std::string out;
  Error err = Marshal(v, &out);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

TEST(WriteTest, ControlMessagesOmitEmptyButKeepNestedRecords) {
  test::Login login;
  // Unset fields vanish, but client_spec is a nested record and is written even when nothing in it
  // is.
  EXPECT_EQ(MarshalOrDie(login), R"({"client_spec":{}})");
  login.version = "0.71.1";
  EXPECT_EQ(MarshalOrDie(login), R"({"version":"0.71.1","client_spec":{}})");
  // Set out of order on purpose: the keys are expected in byte order, with "Beta" before "alpha"
  // because 'B' is 0x42 and 'a' is 0x61.
  login.metas = {{"zeta", "1"}, {"alpha", "2"}, {"Beta", "3"}};
  login.pool_count = 1;
  login.timestamp = -5;
  login.client_spec.always_auth_pass = true;
  EXPECT_EQ(MarshalOrDie(login),
            R"({"version":"0.71.1","timestamp":-5,"metas":{"Beta":"3","alpha":"2","zeta":"1"},)"
            R"("client_spec":{"always_auth_pass":true},"pool_count":1})");

  test::UDPPacket packet;
  EXPECT_EQ(MarshalOrDie(packet), "{}");
  // Four bytes make one full base64 group and one padded group: "hi!" gives "aGkh", and the lone
  // 0xff gives "/w==".
  packet.content = {'h', 'i', '!', 0xff};
  packet.remote_addr = test::UDPAddr{"10.0.0.1", 53, ""};
  EXPECT_EQ(MarshalOrDie(packet), R"({"c":"aGkh/w==","r":{"IP":"10.0.0.1","Port":53,"Zone":""}})");
}

TEST(WriteTest, EveryKindInDeclarationOrder) {
  Shapes s;
  // Only two fields survive in an empty record: the nested record as {} and limit, whose own codec
  // writes an empty string.
  EXPECT_EQ(MarshalOrDie(s), R"({"nested":{},"limit":""})");
  s.flag = true;
  s.opt_flag = false;  // present: written although false
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal, so
  // the minimum cannot be spelled directly.
  s.count = -9223372036854775807 - 1;
  s.small = 65535;
  s.ratio = 7000;
  // Widened to double this is about 0.10000000149; the expected 0.1 holds only if the field is
  // formatted with float precision.
  s.ratio32 = 0.1f;
  s.text = "t";
  s.blob = {0, 1};
  s.tags = {"a", ""};
  s.labels = {{"b", "2"}, {"a", "1"}};
  s.gates = {{"x", false}};
  // A port that is set but has only empty fields is written as {}, whereas the unset port above
  // was left out.
  s.port = test::Port{};
  s.nested.number = 1;
  s.points = {test::Port{2, "p"}};
  s.mode_lower = "l";
  s.mode_upper = "U";
  // Raw text is not copied blindly: the expected output has its white space removed and its '<'
  // escaped.
  s.raw = RawMessage(R"( { "k" : [ 1 , "<" ] } )");
  s.limit.text = "1MB";
  s.any = Value::MakeArray({Value::Int(1), Value(), Value::String("&")});
  EXPECT_EQ(MarshalOrDie(s),
            R"({"flag":true,"optFlag":false,"count":-9223372036854775808,"small":65535,)"
            R"("ratio":7000,"ratio32":0.1,"text":"t","blob":"AAE=","tags":["a",""],)"
            R"("labels":{"a":"1","b":"2"},"gates":{"x":false},"port":{},"nested":{"number":1},)"
            R"("points":[{"number":2,"name":"p"}],"mode":"l","Mode":"U",)"
            R"("raw":{"k":[1,"\u003c"]},"limit":"1MB","any":[1,null,"\u0026"]})");
}

TEST(WriteTest, WithoutOmitEmptyEverythingIsWritten) {
  test::Backend b;
  EXPECT_EQ(MarshalOrDie(b), R"({"name":""})");
  test::UDPAddr a;
  EXPECT_EQ(MarshalOrDie(a), R"({"IP":"","Port":0,"Zone":""})");
  // Omitting applies to fields of a record; at top level an empty optional still has to produce a
  // value, so it becomes null, and an empty vector becomes [].
  std::optional<test::Port> none;
  EXPECT_EQ(MarshalOrDie(none), "null");
  std::vector<int> empty;
  EXPECT_EQ(MarshalOrDie(empty), "[]");
}

TEST(WriteTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xe4\xb8\x96 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe4\xb8\x96 \xf0\x9f\x98\x80\""},
      {"bad\xff|\xc0\xaf|\xed\xa0\x80|\xe4\xb8",
       R"("bad\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
    // What is written reads back; invalid UTF-8 comes back as U+FFFD, the rest unchanged.
    std::string back;
    ASSERT_FALSE(Unmarshal(out, &back)) << out;
    // Of the cases above, only the last one contains either of these bytes.
    if (c.in.find('\xff') == std::string::npos && c.in.find('\xc0') == std::string::npos) {
      EXPECT_EQ(back, c.in);
    }
  }
}

TEST(WriteTest, FloatsInTheShortestFormThatReadsBack) {
  struct Case {
    double v;
    int bits;
    const char* want;
  };
  // The pairs around 1e-6 and 1e21 pin down where plain decimals give way to exponents.
  // 123456789012345678 ends in 680 because doubles of that size are 16 apart and this is the
  // nearest one.
  const Case cases[] = {
      {7000, 64, "7000"},
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {1.5, 64, "1.5"},
      {0.1, 64, "0.1"},
      {1e-6, 64, "0.000001"},
      {1e-7, 64, "1e-7"},
      {1.5e-10, 64, "1.5e-10"},
      {123456789012345678.0, 64, "123456789012345680"},
      {1e20, 64, "100000000000000000000"},
      {1e21, 64, "1e+21"},
      {1.7976931348623157e308, 64, "1.7976931348623157e+308"},
      {5e-324, 64, "5e-324"},
      {0.1f, 32, "0.1"},
      {1e21f, 32, "1e+21"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_FALSE(AppendFloat(out, c.v, c.bits));
    EXPECT_EQ(out, c.want);
    double back = 0;
    ASSERT_FALSE(Unmarshal(out, &back)) << out;
    // The text "0.1" read as a double is not the widened value of 0.1f, so 32-bit cases cannot be
    // compared this way.
    if (c.bits == 64) {
      EXPECT_EQ(back, c.v) << out;
    }
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    std::string out;
    Error err = Marshal(bad, &out);
    EXPECT_NE(As<UnsupportedValueError>(err), nullptr);
  }
  std::string out;
  EXPECT_EQ(Marshal(-std::numeric_limits<double>::infinity(), &out).Text(),
            "json: unsupported value: -Inf");
}

TEST(WriteTest, Base64RoundTripsAndRejectsBadText) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  };
  // The lengths cover no leftover bytes, one and two. The last row splits into the six-bit values
  // 62, 63, 63, 62, so it uses both '+' and '/'.
  const Case cases[] = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b'}, "Zm9vYg=="},
      {{0xfb, 0xff, 0xfe}, "+//+"},
  };
  for (const Case& c : cases) {
    std::string text;
    AppendBase64(text, c.bytes);
    EXPECT_EQ(text, c.text);
    std::vector<uint8_t> back;
    ASSERT_FALSE(DecodeBase64(text, &back));
    EXPECT_EQ(back, c.bytes);
  }
  std::vector<uint8_t> out;
  EXPECT_FALSE(DecodeBase64("Zm9v\r\nYg==\n", &out));  // line breaks are skipped
  EXPECT_EQ(out, (std::vector<uint8_t>{'f', 'o', 'o', 'b'}));
  struct Bad {
    const char* text;
    const char* error;
  };
  // The offsets follow the kind of mistake: 0 is the start of an unfinished group without padding,
  // 3 is the end of text that lacks its second '=', 1 is padding that comes too early, and 4 is
  // data after the padding. A space is refused although line breaks are skipped, and '-' is not in
  // this alphabet.
  const Bad bad[] = {
      {"Zg", "illegal base64 data at input byte 0"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm9v Yg==", "illegal base64 data at input byte 4"},
      {"Zm9-", "illegal base64 data at input byte 3"},
  };
  for (const Bad& b : bad) EXPECT_EQ(DecodeBase64(b.text, &out).Text(), b.error) << b.text;
}

TEST(WriteTest, IndentLikeTheStandardForm) {
  struct Case {
    const char* compact;
    const char* prefix;
    const char* indent;
    const char* want;
  };
  // The string "x,:{" shows that punctuation inside strings causes no line breaks. In the ">" row
  // the prefix starts every line but the first, which is left to the caller.
  const Case cases[] = {
      {R"({"key":"K"})", "", "  ", "{\n  \"key\": \"K\"\n}"},
      {R"({"a":[],"b":{},"c":[1,{"d":"x,:{"}]})", "", "  ",
       "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"x,:{\"\n    }\n  "
       "]\n}"},
      {"[1,2]", ">", "\t", "[\n>\t1,\n>\t2\n>]"},
      {"3", "", "  ", "3"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_FALSE(Indent(&out, c.compact, c.prefix, c.indent));
    EXPECT_EQ(out, c.want);
  }
  test::Backend b;
  b.name = "n";
  std::string out;
  ASSERT_FALSE(MarshalIndent(b, &out, "", "  "));
  EXPECT_EQ(out, "{\n  \"name\": \"n\"\n}");
}

TEST(WriteTest, CustomWritersAreCheckedAndCompacted) {
  test::Envelope e;
  e.limit.text = "1\"MB";  // the codec writes it without escaping: not valid JSON
  std::string out;
  Error err = Marshal(e, &out);
  // The codec's output is the complete string "1" followed by MB", so the check stops at the 'M'.
  // The error names the type whose writer produced the text.
  ASSERT_NE(As<MarshalerError>(err), nullptr);
  EXPECT_EQ(err.Text(),
            "json: error calling MarshalJSON for type types.BandwidthQuantity: invalid character "
            "'M' after top-level value");
  // Clearing the limit first leaves the unfinished raw message as the only possible cause of the
  // second error.
  e.limit.text = "";
  e.plugin = RawMessage("{");
  EXPECT_NE(As<SyntaxError>(Marshal(e, &out)), nullptr);
}

// Every kind, written and read back, gives the same record; and the written text is a fixed point.
TEST(WriteTest, RoundTripOfEveryKind) {
  Shapes s;
  s.flag = true;
  s.opt_flag = true;
  s.count = 9223372036854775807;
  s.small = 1;
  s.ratio = -2.5e-300;
  s.ratio32 = 3.25f;
  s.text = "line\nbreak <tag> \xe2\x80\xa8 \xf0\x9f\x98\x80 \"q\"";
  s.blob = {0, 255, 10, 13};
  s.tags = {"x", "y"};
  s.labels = {{"k k", "v\tv"}, {"", "empty key"}};
  s.gates = {{"On", true}, {"off", false}};
  s.port = test::Port{443, "https"};
  s.nested = test::Port{-1, ""};
  // The empty port in the middle is written as {}, which keeps the list at three elements and the
  // third in its place.
  s.points = {test::Port{1, "a"}, test::Port{}, test::Port{3, "c"}};
  s.mode_lower = "m";
  s.mode_upper = "M";
  // Already compact and free of <, > and &, so writing leaves it unchanged; otherwise the record
  // read back would hold different raw text and the equality below would fail.
  s.raw = RawMessage(R"({"a":[1,2.5,"s"],"b":null})");
  s.limit.text = "12207.03125KB";
  // 1e400 is beyond the largest double, about 1.8e308, so it survives the trip only because the
  // literal itself is kept.
  s.any = Value::MakeObject({{"n", Value::Number("1e400")}, {"t", Value::Bool(true)}});

  std::string first = MarshalOrDie(s);
  Shapes back;
  ASSERT_FALSE(UnmarshalWithOptions(first, &back, {.strict = true})) << first;
  EXPECT_EQ(back, s);
  EXPECT_EQ(MarshalOrDie(back), first);
}

}  // namespace
}  // namespace qev::base::json
