// Reading records: member matching, null, repeats, numbers, mismatches with their paths,
// strictness, trailing data; and the table itself.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/json/raw_message.h"
#include "base/json/test_records.h"
#include "base/json/value.h"

namespace qev::base::json {
namespace {

using test::Backend;
using test::Outer;
using test::Port;
using test::Shapes;

// Covers both passes of Record::Find through real reads. Each case gets a fresh Backend, so a
// value left by one case can't satisfy the next.
TEST(RecordReadTest, MembersMatchExactlyThenWithoutCase) {
  struct Case {
    const char* text;
    std::string want_name;
    int want_port;
  };
  const Case cases[] = {
      {R"({"name":"a","localPort":1})", "a", 1},
      {R"({"NAME":"a","LOCALPORT":2})", "a", 2},
      {R"({"Name":"a","localport":3})", "a", 3},
      // A repeated member takes its last value, case variants included.
      {R"({"name":"a","name":"b","localPort":1,"LocalPort":4})", "b", 4},
      // null leaves the field as it was.
      {R"({"name":"a","name":null,"localPort":5,"localPort":null})", "a", 5},
  };
  for (const Case& c : cases) {
    Backend b;
    ASSERT_FALSE(Unmarshal(c.text, &b)) << c.text;
    EXPECT_EQ(b.name, c.want_name) << c.text;
    EXPECT_EQ(b.local_port, c.want_port) << c.text;
  }
}

TEST(RecordReadTest, ExactMatchBeatsCaseFolding) {
  // Two keys that differ only in case: each takes its own member; a third spelling goes to the
  // first declared of the two.
  Shapes s;
  // If folding were tried first, "Mode" would match the earlier "mode" member and overwrite
  // "lower" with "upper".
  ASSERT_FALSE(Unmarshal(R"({"mode":"lower","Mode":"upper"})", &s));
  EXPECT_EQ(s.mode_lower, "lower");
  EXPECT_EQ(s.mode_upper, "upper");
  Shapes t;
  ASSERT_FALSE(Unmarshal(R"({"MODE":"x"})", &t));
  EXPECT_EQ(t.mode_lower, "x");
  EXPECT_EQ(t.mode_upper, "");
}

// Every member starts with a value that differs from its zero state, so a null that reset it would
// show up in the checks below.
TEST(RecordReadTest, NullLeavesEveryKindAsItIs) {
  Shapes s;
  s.flag = true;
  s.opt_flag = false;
  s.count = 7;
  s.ratio = 1.5;
  s.tags = {"x"};
  s.labels = {{"k", "v"}};
  s.blob = {1, 2};
  s.port = Port{9, ""};
  s.nested.number = 3;
  ASSERT_FALSE(Unmarshal(R"({"flag":null,"optFlag":null,"count":null,"ratio":null,"tags":null,
      "labels":null,"blob":null,"port":null,"nested":null})",
                         &s));
  EXPECT_TRUE(s.flag);
  // An absent optional does not compare equal to false, so this also proves that null did not
  // clear the optional.
  EXPECT_EQ(s.opt_flag, false);
  EXPECT_EQ(s.count, 7);
  EXPECT_EQ(s.ratio, 1.5);
  EXPECT_THAT(s.tags, testing::ElementsAre("x"));
  EXPECT_EQ(s.labels.at("k"), "v");
  EXPECT_THAT(s.blob, testing::ElementsAre(1, 2));
  ASSERT_TRUE(s.port.has_value());
  EXPECT_EQ(s.port->number, 9);
  EXPECT_EQ(s.nested.number, 3);
}

// The target is filled beforehand because replacing and merging give the same result on an empty
// one. The two old tags vanish, while the label "keep" survives next to the new "add".
TEST(RecordReadTest, ContainersReplaceListsMergeObjectsAndMaps) {
  Shapes s;
  s.tags = {"old1", "old2"};
  s.labels = {{"keep", "1"}, {"over", "old"}};
  s.nested.number = 1;
  s.nested.name = "n";
  ASSERT_FALSE(Unmarshal(
      R"({"tags":["a",null,"b"],"labels":{"over":"new","add":"2"},"nested":{"number":2},
          "nested":{"name":"m"},"points":[{"number":1},null,{"number":3}]})",
      &s));
  // Slot 1 held "old2" before the read, so the empty string also shows that a null element does
  // not bring back what the earlier list had there.
  EXPECT_THAT(s.tags, testing::ElementsAre("a", "", "b"));  // a null element is a zero element
  EXPECT_EQ(s.labels,
            (std::map<std::string, std::string>{{"add", "2"}, {"keep", "1"}, {"over", "new"}}));
  // The number goes from 1 to 2 with the first object. The second object has no number, and must
  // not put it back to 0.
  EXPECT_EQ(s.nested.number, 2);  // a repeated object merges into what is there
  EXPECT_EQ(s.nested.name, "m");
  // Stops the test here if the size is wrong, since the lines below index into the list.
  ASSERT_EQ(s.points.size(), 3u);
  EXPECT_EQ(s.points[1].number, 0);
  EXPECT_EQ(s.points[2].number, 3);
}

// A plain bool could not tell "{}" from an explicit false. Null gives the absent state here
// because the target starts absent, not because null clears it.
TEST(RecordReadTest, OptionalBooleansKeepAbsentTrueAndFalse) {
  struct Case {
    const char* text;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"{}", std::nullopt},
      {R"({"optFlag":true})", true},
      {R"({"optFlag":false})", false},
      {R"({"optFlag":null})", std::nullopt},
  };
  for (const Case& c : cases) {
    Shapes s;
    ASSERT_FALSE(Unmarshal(c.text, &s)) << c.text;
    EXPECT_EQ(s.opt_flag, c.want) << c.text;
  }
}

// The count cases sit on the edges of int64: -2^63 and 2^63 - 1 are read, 2^63 is refused. 1.0 and
// 1e3 are whole numbers but not integer literals, so they are refused too. For a double, 1e400 is
// too large and fails, while 1e-400 is too small to represent and still reads without an error.
TEST(RecordReadTest, NumbersFitTheirFieldOrMismatch) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads fine
  };
  const Case cases[] = {
      {R"({"count":-9223372036854775808})", ""},
      {R"({"count":9223372036854775807})", ""},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Shapes.count of "
       "type int64"},
      {R"({"count":1.0})",
       "json: cannot unmarshal number 1.0 into Go struct field Shapes.count of type int64"},
      {R"({"count":1e3})",
       "json: cannot unmarshal number 1e3 into Go struct field Shapes.count of type int64"},
      {R"({"count":"1"})",
       "json: cannot unmarshal string into Go struct field Shapes.count of type int64"},
      {R"({"small":65535})", ""},
      {R"({"small":65536})",
       "json: cannot unmarshal number 65536 into Go struct field Shapes.small of type uint16"},
      {R"({"small":-1})",
       "json: cannot unmarshal number -1 into Go struct field Shapes.small of type uint16"},
      {R"({"port":{"number":2147483648}})",
       "json: cannot unmarshal number 2147483648 into Go struct field Port.port.number of type "
       "int"},
      {R"({"ratio":1e400})",
       "json: cannot unmarshal number 1e400 into Go struct field Shapes.ratio of type float64"},
      {R"({"ratio":1e-400})", ""},
      {R"({"ratio":-12})", ""},
      {R"({"ratio":true})",
       "json: cannot unmarshal bool into Go struct field Shapes.ratio of type float64"},
  };
  for (const Case& c : cases) {
    Shapes s;
    Error err = Unmarshal(c.text, &s);
    // An Error that holds nothing has an empty text, so the same comparison serves the cases that
    // succeed.
    EXPECT_EQ(err.Text(), c.error) << c.text;
  }
}

// The text joins two things: the name of the record that holds the field, and the whole path from
// the top. A bad port inside "base" therefore reads Backend.base.localPort. A member reached
// through an inline record counts as the outer record's, which gives Outer.localPort. A bad map
// value is reported under the map's own field, but with the element type.
TEST(RecordReadTest, MismatchNamesTheFieldPathAndTypes) {
  struct Case {
    const char* text;
    const char* field;
    const char* value;
    const char* type;
    const char* text_want;
  };
  const Case cases[] = {
      // Inline records add no segment; list indices add none either.
      {R"({"base":{"localPort":"x"}})", "base.localPort", "string", "int",
       "json: cannot unmarshal string into Go struct field Backend.base.localPort of type int"},
      {R"({"name":"o","localPort":"x"})", "localPort", "string", "int",
       "json: cannot unmarshal string into Go struct field Outer.localPort of type int"},
      {R"({"backends":[{},{"localPort":true}]})", "backends.localPort", "bool", "int",
       "json: cannot unmarshal bool into Go struct field Backend.backends.localPort of type int"},
      {R"({"base":"text"})", "base", "string", "test.Backend",
       "json: cannot unmarshal string into Go struct field Outer.base of type test.Backend"},
      {R"({"tags":{}})", "tags", "object", "[]string",
       "json: cannot unmarshal object into Go struct field Outer.tags of type []string"},
      {R"({"labels":[]})", "labels", "array", "map[string]string",
       "json: cannot unmarshal array into Go struct field Outer.labels of type map[string]string"},
      {R"({"labels":{"a":1}})", "labels", "number", "string",
       "json: cannot unmarshal number into Go struct field Outer.labels of type string"},
      {R"({"enabled":"yes"})", "enabled", "string", "bool",
       "json: cannot unmarshal string into Go struct field Outer.enabled of type bool"},
  };
  for (const Case& c : cases) {
    Outer o;
    Error err = Unmarshal(c.text, &o);
    const auto* mismatch = As<TypeMismatchError>(err);
    // The pointer is used right below, so a missing or different error must end the test here.
    ASSERT_NE(mismatch, nullptr) << c.text;
    EXPECT_EQ(mismatch->field(), c.field) << c.text;
    EXPECT_EQ(mismatch->value(), c.value) << c.text;
    EXPECT_EQ(mismatch->type_name(), c.type) << c.text;
    EXPECT_EQ(err.Text(), c.text_want) << c.text;
  }
}

// With no member around the value there is no path, so the text says "Go value" and field() is
// empty.
TEST(RecordReadTest, MismatchAtTheTopAndThroughWrapping) {
  Backend b;
  Error err = Unmarshal("[1]", &b);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal array into Go value of type test.Backend");
  // The wrapped error has a new text but keeps the original inside, and As has to find the typed
  // error through that layer.
  Error wrapped = WrapWithText("decode proxy at index 2: " + err.Text(), err);
  const auto* mismatch = As<TypeMismatchError>(wrapped);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->field(), "");

  // The target need not be a record; a plain int takes the same route and reports its own type
  // name.
  int n = 0;
  EXPECT_EQ(Unmarshal(R"("x")", &n).Text(),
            "json: cannot unmarshal string into Go value of type int");
}

// Two members mismatch here, "localPort" and later "enabled"; the error keeps the first. The
// members between and after them must still arrive.
TEST(RecordReadTest, ReadingGoesOnAfterAMismatchAndReportsTheFirst) {
  Outer o;
  Error err = Unmarshal(R"({"localPort":"x","name":"kept","enabled":1,"tags":["t"]})", &o);
  const auto* mismatch = As<TypeMismatchError>(err);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->field(), "localPort");
  // The offset counts from zero and points at the start of the value: one brace, eleven bytes of
  // quoted key and a colon come before it.
  EXPECT_EQ(mismatch->offset(), 13);
  EXPECT_EQ(o.name, "kept");
  EXPECT_THAT(o.tags, testing::ElementsAre("t"));
}

// Each text is read twice: leniently, where it must pass, and strictly, where an unknown key is an
// error. The levels covered are the top record, a nested record and a record inside a list.
TEST(RecordReadTest, StrictRejectsUnknownMembersAtEveryRecordLevel) {
  struct Case {
    const char* text;
    const char* strict_error;
  };
  const Case cases[] = {
      {R"({"name":"a","foo":1})", "json: unknown field \"foo\""},
      {R"({"base":{"localIP":"x","bar":[1,{"x":2}]}})", "json: unknown field \"bar\""},
      {R"({"backends":[{"baz":null}]})", "json: unknown field \"baz\""},
      {R"({"a\u0001\u00e9":1})", "json: unknown field \"a\\x01\u00e9\""},
      // Map keys are data, not fields.
      {R"({"labels":{"anything":"goes"}})", ""},
  };
  for (const Case& c : cases) {
    Outer lenient;
    EXPECT_FALSE(Unmarshal(c.text, &lenient)) << c.text;
    Outer strict;
    Error err = UnmarshalWithOptions(c.text, &strict, {.strict = true});
    EXPECT_EQ(err.Text(), c.strict_error) << c.text;
    // The map case has no error in strict mode either, so the type is checked just for the
    // rejected texts.
    if (err) {
      EXPECT_NE(As<UnknownFieldError>(err), nullptr);
    }
  }
}

// Strict reading stops after the first value, so it accepts "{} x" and doesn't look at the cut
// object in the third case. It also splits the lenient "unexpected end" in two: EOF when the input
// holds nothing but white space, unexpected EOF when a value has begun.
TEST(RecordReadTest, TopLevelTrailingDataStrictAndLenient) {
  struct Case {
    const char* text;
    const char* lenient;
    const char* strict;
  };
  const Case cases[] = {
      {" {} \n", "", ""},
      {"{} x", "invalid character 'x' after top-level value", ""},
      {"{}{\"name\":", "invalid character '{' after top-level value", ""},
      {"", "unexpected end of JSON input", "EOF"},
      {"  ", "unexpected end of JSON input", "EOF"},
      {"{\"name\":", "unexpected end of JSON input", "unexpected EOF"},
      {"{,}", "invalid character ',' looking for beginning of object key string",
       "invalid character ',' looking for beginning of object key string"},
  };
  for (const Case& c : cases) {
    Backend lenient;
    EXPECT_EQ(Unmarshal(c.text, &lenient).Text(), c.lenient) << c.text;
    Backend strict;
    EXPECT_EQ(UnmarshalWithOptions(c.text, &strict, {.strict = true}).Text(), c.strict) << c.text;
  }
  Backend b;
  // Callers can compare with these error values instead of texts, so their identity is checked as
  // well.
  EXPECT_TRUE(Is(UnmarshalWithOptions("", &b, {.strict = true}), kEOF));
  EXPECT_TRUE(Is(UnmarshalWithOptions("[", &b, {.strict = true}), kErrUnexpectedEOF));
}

// The error comes at the very end, after two good members. That the name is still "before" shows
// the whole text is checked before anything is stored.
TEST(RecordReadTest, SyntaxErrorLeavesTheTargetUntouched) {
  Backend b;
  b.name = "before";
  Error err = Unmarshal(R"({"name":"after","localPort":1,})", &b);
  const auto* syntax = As<SyntaxError>(err);
  ASSERT_NE(syntax, nullptr);
  // Counted from zero, this is the closing brace that follows the trailing comma: the comma is
  // byte 29, the brace byte 30.
  EXPECT_EQ(syntax->offset(), 30);
  EXPECT_EQ(b.name, "before");
  EXPECT_EQ(b.local_port, 0);
}

// Every cut of a valid text is a syntax error (strict: an unexpected end) that leaves the target
// as it was.
TEST(RecordReadTest, EveryCutOfAValidTextFailsCleanly) {
  // The members are of many kinds, so the cuts fall inside escapes, numbers, Base64, nested lists
  // and literals.
  const std::string text =
      R"({"flag":true,"count":-12,"ratio":1.5e3,"text":"a\u00e9\"","blob":"AAE=","tags":["x"],)"
      R"("labels":{"k":"v"},"port":{"number":1},"points":[{},null],"raw":[1,{"a":null}],)"
      R"("limit":"1MB","any":{"b":[false]}})";
  Shapes whole;
  // The uncut text has to read without error, or the failures in the loop would say nothing about
  // the cuts.
  ASSERT_FALSE(Unmarshal(text, &whole));
  // The loop ends one byte short of the full text, so each prefix lacks at least the outer closing
  // brace and can't be a complete value.
  for (size_t n = 0; n < text.size(); ++n) {
    Shapes s;
    s.text = "untouched";
    Error err = Unmarshal(std::string_view(text).substr(0, n), &s);
    ASSERT_NE(As<SyntaxError>(err), nullptr) << n;
    EXPECT_EQ(s.text, "untouched") << n;
    // The same target can be used again because the lenient read has just been shown to leave the
    // text member alone. With n == 0 no value has begun, hence the plain EOF.
    Error strict = UnmarshalWithOptions(std::string_view(text).substr(0, n), &s, {.strict = true});
    EXPECT_TRUE(Is(strict, n == 0 ? kEOF : kErrUnexpectedEOF)) << n << ": " << strict.Text();
  }
}

// The brackets are never closed, so the expected text also shows that the depth limit is hit
// before the end of the input is noticed.
TEST(RecordReadTest, LimitsOnDepthAndSize) {
  std::string deep(5000, '[');
  Value v;
  Error err = Unmarshal(deep, &v);
  ASSERT_NE(As<SyntaxError>(err), nullptr);
  EXPECT_EQ(err.Text(), "exceeded max depth");
  // The same depth inside an ignored member is refused before any binding starts.
  Backend b;
  EXPECT_EQ(Unmarshal(R"({"x":)" + deep, &b).Text(), "exceeded max depth");
  // Just within the limit is fine.
  std::string ok = std::string(999, '[') + std::string(999, ']');
  // The object adds one level to the 999 arrays, so this is a depth of 1000.
  EXPECT_FALSE(Unmarshal(R"({"x":)" + ok + "}", &b));
  // The text is 14 bytes long against a limit of 8. It is otherwise valid, so the size alone makes
  // it fail.
  EXPECT_TRUE(
      Is(UnmarshalWithOptions(R"({"name":"abc"})", &b, {.max_size = 8}), kErrInputTooLarge));
}

// The bytes EF BF BD are U+FFFD, the replacement character. Each invalid byte gets its own: the
// three bytes of a surrogate encoded in UTF-8 become three replacements, and a sequence cut after
// two bytes becomes two. A lone surrogate escape becomes one, and the character after it is kept.
TEST(RecordReadTest, StringsDecodeEscapesAndReplaceInvalidUTF8) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: "\xff" and
  // "b" written together would be read as one escape.
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u4e16\ud83d\ude00")", "\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},  // lone high surrogate
      {R"("\udc00")", "\xef\xbf\xbd"},    // lone low surrogate
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},  // high surrogate, then no low one
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},                                                         // invalid byte
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // UTF-8 surrogate
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\"\xe4\xb8\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // cut sequence
      {"\"\xe4\xb8\x96\"", "\xe4\xb8\x96"},                          // valid, kept as it is
  };
  for (const Case& c : cases) {
    std::string s;
    ASSERT_FALSE(Unmarshal(c.text, &s)) << c.text;
    EXPECT_EQ(s, c.want) << c.text;
  }
}

// The text "AAEC/w==" gives 0, 1, 2 from its first four characters and 255 from "/w".
TEST(RecordReadTest, BytesAreStandardBase64) {
  Shapes s;
  ASSERT_FALSE(Unmarshal(R"({"blob":"AAEC/w=="})", &s));
  EXPECT_THAT(s.blob, testing::ElementsAre(0, 1, 2, 255));
  // The underscore belongs to the URL-safe alphabet, not the standard one. It is at index 4 of the
  // string's content, and the error counts from there, not from the start of the document.
  Error err = Unmarshal(R"({"blob":"AAEC_w==","count":5})", &s);
  EXPECT_EQ(err.Text(), "illegal base64 data at input byte 4");
  EXPECT_EQ(s.count, 5);  // reading went on
  // These bytes come from the first read; the failed decode must not clear or partly overwrite
  // them.
  EXPECT_THAT(s.blob, testing::ElementsAre(0, 1, 2, 255));
}

TEST(RecordReadTest, RawMembersAndCustomCodecsGetTheExactBytes) {
  test::Envelope e;
  ASSERT_FALSE(Unmarshal(R"({"type":"tcp" , "plugin" :  {"a" : [1, 2]} ,"limit":"10MB"})", &e));
  // The space inside the object stays, while the space around it belongs to the enclosing text and
  // is left out.
  EXPECT_EQ(e.plugin.bytes(), R"({"a" : [1, 2]})");
  EXPECT_EQ(e.limit.text, "10MB");
  ASSERT_FALSE(Unmarshal(R"({"plugin":null,"limit":null})", &e));
  EXPECT_EQ(e.plugin.bytes(), "null");  // a raw value keeps the null; the codec chose to ignore it
  EXPECT_EQ(e.limit.text, "10MB");
}

// A codec's own error stops the read at once, unlike a type mismatch, which is remembered while
// reading goes on. Putting "type" after "limit" makes the difference visible.
TEST(RecordReadTest, CustomCodecErrorsEndTheReadAndMismatchesGetTheirField) {
  test::Envelope e;
  Error err = Unmarshal(R"({"limit":"bad","type":"x"})", &e);
  EXPECT_EQ(err.Text(), "unit not support");
  EXPECT_EQ(e.type, "");  // nothing after the failing member was read
  // A codec that reads its text with Unmarshal reports a plain mismatch; it gets the field.
  err = Unmarshal(R"({"limit":5})", &e);
  const auto* mismatch = As<TypeMismatchError>(err);
  ASSERT_NE(mismatch, nullptr);
  // The codec sees nothing but its own bytes and can't know the member's name, so the path has to
  // be added by the read around it.
  EXPECT_EQ(mismatch->field(), "limit");
  EXPECT_EQ(err.Text(),
            "json: cannot unmarshal number into Go struct field Envelope.limit of type string");
  // Strictness does not reach into a codec.
  EXPECT_FALSE(UnmarshalWithOptions(R"({"plugin":{"unknown":1}})", &e, {.strict = true}));
}

TEST(RecordTableTest, InlineMembersAndConflicts) {
  const Record& r = internal::RecordOf<Outer>();
  std::vector<std::string> keys;
  for (const Record::Member& m : r.members()) keys.push_back(m.key);
  // "name" is declared by Outer itself (depth 0) and by the inline Backend (depth 1): Outer's wins.
  // "shared" is declared by two inline records at the same depth: neither gets it.
  EXPECT_THAT(keys, testing::ElementsAre("name", "localIP", "localPort", "enabled", "base",
                                         "backends", "tags", "labels"));
  Outer o;
  // "shared" has no owner in the table, so this lenient read passes over it without an error and
  // both inline records keep it empty.
  ASSERT_FALSE(Unmarshal(R"({"name":"n","localIP":"1.2.3.4","shared":"s"})", &o));
  EXPECT_EQ(o.name, "n");
  // The depth-0 member takes the key alone; the hidden one is not filled as a second target.
  EXPECT_EQ(o.backend.name, "");
  EXPECT_EQ(o.backend.local_ip, "1.2.3.4");
  EXPECT_EQ(o.backend.shared, "");
  EXPECT_EQ(o.extra.shared, "");
}

// Uses the table the way other generic code would: walk the fields, look at their kinds, then
// reach a member through a typed pointer.
TEST(RecordTableTest, FieldsOfferKindsAndTypedAccess) {
  const Record& r = internal::RecordOf<Shapes>();
  Shapes s;
  s.count = 4;
  int visited = 0;
  for (const Field& f : r.fields()) {
    ++visited;
    if (f.key() == "count") {
      EXPECT_EQ(f.type().kind, Kind::kInt);
      ASSERT_NE(f.Get<int64_t>(&s), nullptr);
      *f.Get<int64_t>(&s) = 5;
      // Get compares type identity and doesn't convert, so a narrower integer type gives nullptr
      // even though both kinds are kInt.
      EXPECT_EQ(f.Get<int32_t>(&s), nullptr);
    }
    if (f.key() == "optFlag") {
      EXPECT_EQ(f.type().kind, Kind::kOptional);
      EXPECT_EQ(f.type().elem->kind, Kind::kBool);
      EXPECT_TRUE(f.IsEmpty(&s));
    }
    if (f.key() == "nested") {
      EXPECT_EQ(f.type().kind, Kind::kRecord);
    }
  }
  EXPECT_EQ(visited, static_cast<int>(r.fields().size()));
  // The value went from 4 to 5 through the pointer from Get, which shows that it points into the
  // record and not at a copy.
  EXPECT_EQ(s.count, 5);
  EXPECT_EQ(r.type_name(), "test.Shapes");
  EXPECT_EQ(r.struct_name(), "Shapes");
}

// A base class may start at another address than the derived object, so the accessor has to
// convert the pointer first. "mark" is not in the text and must keep its start value; a base
// member written to the wrong place could show up there.
TEST(RecordTableTest, BaseClassMembersInPlace) {
  test::DerivedBackend d;
  ASSERT_FALSE(Unmarshal(R"({"name":"n","localPort":5,"extraPort":6})", &d));
  EXPECT_EQ(d.name, "n");
  EXPECT_EQ(d.local_port, 5);
  EXPECT_EQ(d.extra_port, 6);
  EXPECT_EQ(d.mark, "unset");
  std::string out;
  ASSERT_FALSE(Marshal(d, &out));
  // The writing order is the table's, with the base members where the base was declared.
  EXPECT_EQ(out, R"({"name":"n","localPort":5,"extraPort":6})");
}

// Tables are built on first use; several threads racing to that first use, and then sharing the
// tables, is safe (the thread-sanitizer build checks this).
struct RaceRecord {
  std::vector<test::Port> ports;
  std::map<std::string, std::optional<bool>> flags;
};
// Nothing but the test below uses this record, so its table is still unbuilt when the threads
// start. Building it stores the address of Port's table function without calling it, so that
// nested table has a first use of its own.
const Record& JsonRecord(const RaceRecord*) {
  static const Record record("test.RaceRecord", {
                                                    Field::Of<&RaceRecord::ports>("ports"),
                                                    Field::Of<&RaceRecord::flags>("flags"),
                                                });
  return record;
}

TEST(RecordTableTest, ConcurrentFirstUseAndSharing) {
  const std::string text = R"({"ports":[{"number":1,"name":"a"}],"flags":{"x":true,"y":null}})";
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized later, so each thread can write its own slot
  // without a lock.
  std::vector<std::string> results(8);
  for (size_t t = 0; t < results.size(); ++t) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        RaceRecord r;
        if (Unmarshal(text, &r)) return;
        // All 200 rounds write to the same string, and the check at the end expects one copy, so
        // Marshal has to replace the old text. A failure in the first round leaves the slot
        // without the expected text.
        if (Marshal(r, &results[t])) return;
      }
    });
  }
  // The results may be read just after every thread has ended; the joins also make their writes
  // visible here.
  for (auto& th : threads) th.join();
  for (const std::string& r : results) {
    // An absent optional inside a map keeps its key and is written as null, so the output equals
    // the input.
    EXPECT_EQ(r, R"({"ports":[{"number":1,"name":"a"}],"flags":{"x":true,"y":null}})");
  }
}

}  // namespace
}  // namespace qev::base::json
