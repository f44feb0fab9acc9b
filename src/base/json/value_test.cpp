// The generic tree: parsing keeps order, repeats and literals; writing, sorting and lookups.
#include "base/json/value.h"

#include <cmath>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace qev::base::json {
namespace {

// The parsed object is a list of pairs, reached by index in input order, while Find looks a key up
// by name; the checks use both to tell the two "b" entries apart.
TEST(ValueTest, ParseKeepsOrderRepeatsAndLiterals) {
  Value v;
  ASSERT_FALSE(ParseValue(
      R"( {"b":1,"a":[true,null,"s"],"b":2.50,"big":123456789012345678901234567890} )", &v));
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.object().size(), 4u);
  // Index 0 is still the first "b", worth 1, because the later "b":2.50 is added as an entry of
  // its own and does not replace it.
  EXPECT_EQ(v.object()[0].first, "b");
  EXPECT_EQ(v.Find("b")->number_text(), "2.50");  // the last of a repeated key
  EXPECT_FALSE(v.Find("b")->is_integer());
  EXPECT_EQ(v.Find("big")->number_text(), "123456789012345678901234567890");
  // The literal has 30 digits and the int64 maximum has 19, so the integer reading gives nullopt,
  // while the double reading rounds to the nearest value it can hold.
  EXPECT_EQ(v.Find("big")->AsInt64(), std::nullopt);
  EXPECT_EQ(v.Find("big")->AsDouble(), 1.2345678901234568e29);
  EXPECT_EQ(v.object()[0].second.AsInt64(), 1);
  const Value& a = *v.Find("a");
  ASSERT_EQ(a.array().size(), 3u);
  EXPECT_TRUE(a.array()[0].bool_value());
  EXPECT_TRUE(a.array()[1].is_null());
  EXPECT_EQ(a.array()[2].string_value(), "s");
  EXPECT_EQ(v.Find("missing"), nullptr);

  std::string out;
  // Numbers go out as the text they came in with: 2.50 keeps its trailing zero, which a trip
  // through double would lose.
  ASSERT_FALSE(Marshal(v, &out));
  EXPECT_EQ(out, R"({"b":1,"a":[true,null,"s"],"b":2.50,"big":123456789012345678901234567890})");
}

TEST(ValueTest, SortKeysOrdersEveryObjectByBytesStably) {
  Value v;
  ASSERT_FALSE(
      ParseValue(R"({"b":{"z":1,"Z":2,"y":[{"k2":0,"k1":0}]},"a":1,"b":0,"\u00e9":3})", &v));
  v.SortKeys();
  std::string out;
  ASSERT_FALSE(Marshal(v, &out));
  EXPECT_EQ(out,
            "{\"a\":1,\"b\":{\"Z\":2,\"y\":[{\"k1\":0,\"k2\":0}],\"z\":1},\"b\":0,\"\xc3\xa9\":3}");
}

TEST(ValueTest, BuiltValuesWriteAndCheckTheirNumbers) {
  Value v = Value::MakeObject();
  v.Add("i", Value::Int(-3));
  // This is 2^64 - 1, which no signed 64-bit integer can hold, so it shows that Uint does not pass
  // through int64.
  v.Add("u", Value::Uint(18446744073709551615u));
  v.Add("f", Value::Float(7000));
  v.Add("s", Value::String("<&>"));
  Value list = Value::MakeArray();
  list.Add(Value::Float(0.5));
  list.Add(Value());
  v.Add("l", std::move(list));
  std::string out;
  ASSERT_FALSE(Marshal(v, &out));
  EXPECT_EQ(
      out, R"({"i":-3,"u":18446744073709551615,"f":7000,"s":"\u003c\u0026\u003e","l":[0.5,null]})");

  // Neither number is refused when its Value is built; the error comes from Marshal.
  EXPECT_EQ(Marshal(Value::Float(std::nan("")), &out).Text(), "json: unsupported value: NaN");
  EXPECT_EQ(Marshal(Value::Number("0x10"), &out).Text(), "json: invalid number literal \"0x10\"");
}

TEST(ValueTest, AValueFieldTakesAnyValueAndNull) {
  struct Case {
    const char* text;
    Value::Type type;
  };
  const Case cases[] = {{"1", Value::Type::kNumber},   {"\"s\"", Value::Type::kString},
                        {"[]", Value::Type::kArray},   {"{}", Value::Type::kObject},
                        {"false", Value::Type::kBool}, {"null", Value::Type::kNull}};
  for (const Case& c : cases) {
    // Starting from a string shows that the old content is replaced in each case, null included.
    Value v = Value::String("before");
    ASSERT_FALSE(Unmarshal(c.text, &v)) << c.text;
    EXPECT_EQ(v.type(), c.type) << c.text;
  }
}

TEST(ValueTest, EqualityComparesStructureAndLiterals) {
  Value a, b, c;
  ASSERT_FALSE(ParseValue(R"({"x":[1,{"y":"z"}]})", &a));
  ASSERT_FALSE(ParseValue(R"( { "x" : [ 1 , { "y" : "z" } ] } )", &b));
  // 1.0 equals 1 as a number but not as a literal, so c differs from a; the extra white space in b
  // leaves no trace in the tree.
  ASSERT_FALSE(ParseValue(R"({"x":[1.0,{"y":"z"}]})", &c));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
  Value copy = a;
  EXPECT_EQ(copy, a);
}

}  // namespace
}  // namespace qev::base::json
