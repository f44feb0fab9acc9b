/*
 * Runs the engine through its public Render call and compares the exact text or the exact message.
 * The helpers supply a fixed set of functions and a small data record, so a case is no more than a
 * template and what it should give. The three tests cover output, errors and the bounds on a
 * rendering. Parse errors are expected with a line alone, execution errors with a line and a
 * column, so the messages also show which stage refused a template.
 */
#include "platform/template/template.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace qev::platform::tmpl {
namespace {

// seq "a" "b": the numbers a..b; pair a b: the record {First a, Second b}; fail: an error.
const FuncMap& Funcs() {
  static const FuncMap funcs = {
      {"seq",
       [](std::span<const Value> args) -> FunctionResult {
         Value::List list;
         // The bounds must be quoted in a template, because Text() gives null for a number. With
         // the first above the second the list is empty, which is how the cases reach an else
         // body.
         for (int64_t i = std::stoll(*args[0].Text()); i <= std::stoll(*args[1].Text()); i++) {
           list.emplace_back(i);
         }
         return {list, {}};
       }},
      {"pair",
       [](std::span<const Value> args) -> FunctionResult {
         // Mixes argument types freely, but needs two arguments.
         return {Value::Record{"test.Pair", {{"First", args[0]}, {"Second", args[1]}}}, {}};
       }},
      {"fail",
       [](std::span<const Value>) -> FunctionResult {
         return {{}, base::NewError("it broke")};
       }},
      {"show",
       [](std::span<const Value> args) -> FunctionResult {
         std::string out;
         // Shows the type beside the printed form, which tells the number 7 from the text "7" and
         // makes the result of escapes visible.
         for (const Value& a : args) out += a.TypeName() + "(" + a.String() + ")";
         return {out, {}};
       }},
  };
  return funcs;
}

// "E" is present but empty, while the cases also ask for a "MISSING" member; both print as empty
// text. "N" gives a number to print and something that has no fields and can't be ranged over.
Value Data() {
  return Value::Record{
      "test.Values",
      {{"Envs", Value::Map{{"HOME", "/home/u"}, {"PORTS", "1-2"}, {"E", ""}}}, {"N", int64_t{7}}}};
}

RenderResult Rendered(std::string_view text, const Limits& limits = {}) {
  return Render("qev", text, Funcs(), Data(), limits);
}

// Blanks matter in these cases: the trim markers, the number -3 without a marker and the line ends
// around the proxy blocks are all compared byte for byte.
TEST(TemplateTest, Renders) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"plain {text} } {", "plain {text} } {"},
      {"home={{ .Envs.HOME }}", "home=/home/u"},
      {"[{{ .Envs.MISSING }}][{{.Envs.E}}]", "[][]"},  // a missing member prints as nothing
      {"{{ .N }} {{ $.N }} {{ -3 }} {{ +4 }}", "7 7 -3 4"},
      {"{{ . }}", "{map[E: HOME:/home/u PORTS:1-2] 7}"},
      {"{{ seq \"1\" \"3\" }}", "[1 2 3]"},
      {"{{ pair 1 \"a\" }}", "{1 a}"},
      {R"({{ show "\t\x41\u00e9\101\\\"" `raw\n` }})", "string(\tAéA\\\")string(raw\\n)"},
      {"{{ show .Envs.PORTS .N . }}",
       "string(1-2)int64(7)test.Values({map[E: HOME:/home/u PORTS:1-2] 7})"},
      {"{{/* a comment */}}x{{- /* trimmed\n both */ -}} \n y", "xy"},
      {"a  \n{{- .N -}}\n  b", "a7b"},
      {"a {{-3}} b", "a -3 b"},  // no marker without a blank: the number -3
      {"{{range seq \"1\" \"3\"}}<{{.}}>{{end}}", "<1><2><3>"},
      {"{{range $p := seq \"5\" \"6\"}}{{$p}}{{.}}{{end}}", "5566"},
      {"{{ range $i, $p := seq \"5\" \"6\" }}{{ $i }}={{ $p }}/{{ $.N }} {{ end }}",
       "0=5/7 1=6/7 "},
      {"{{range seq \"2\" \"1\"}}x{{else}}none {{.N}}{{end}}", "none 7"},
      {"{{range .Envs.MISSING}}x{{else}}nothing{{end}}", "nothing"},
      {"{{range $k, $v := .Envs}}{{$k}}={{$v}};{{end}}", "E=;HOME=/home/u;PORTS=1-2;"},
      {"{{range $a := seq \"1\" \"2\"}}{{range seq \"1\" \"2\"}}{{$a}}{{.}} {{end}}{{end}}",
       "11 12 21 22 "},
      {"{{- range $_, $v := seq \"6000\" \"6001\" }}\n[[proxies]]\nport = {{ $v }}\n{{- end }}\n",
       "\n[[proxies]]\nport = 6000\n[[proxies]]\nport = 6001\n"},
  };
  // Each failure prints its template, since the loop gives the cases no other name.
  for (const Case& c : cases) {
    RenderResult r = Rendered(c.text);
    EXPECT_FALSE(r.err) << c.text << ": " << r.err.Text();
    EXPECT_EQ(r.text, c.want) << c.text;
  }
}

// The columns count from the "{{" of the action, not from the word at fault: ".Nope" is reported
// at column 1.
TEST(TemplateTest, Errors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"a\n{{ nothere \"x\" }}", "template: qev:2: function \"nothere\" not defined"},
      {"{{ .N ", "template: qev:1: unclosed action"},
      {"x {{/* open ", "template: qev:1: unclosed comment"},
      {"{{/* c */ .N }}", "template: qev:1: comment ends before closing delimiter"},
      {"{{ \"abc }}", "template: qev:1: unterminated quoted string"},
      {"{{ `abc }}", "template: qev:1: unterminated raw quoted string"},
      {"{{ \"\\q\" }}", "template: qev:1: invalid syntax in quoted string"},
      {"{{ 12abc }}", "template: qev:1: bad number syntax: \"12abc\""},
      {"{{ 99999999999999999999 }}",
       "template: qev:1: bad number syntax: \"99999999999999999999\""},
      {"{{ .N | x }}", "template: qev:1: unexpected '|' in command"},
      {"{{ }}", "template: qev:1: missing value for command"},
      {"{{ .N .N }}", "template: qev:1: can't give argument to non-function"},
      {"{{ $x }}", "template: qev:1: undefined variable \"$x\""},
      {"{{range $v := seq \"1\" \"1\"}}{{end}}{{$v}}",
       "template: qev:1: undefined variable \"$v\""},
      {"{{ end }}", "template: qev:1: unexpected {{end}}"},
      {"{{ else }}", "template: qev:1: unexpected {{else}}"},
      {"{{ end 1 }}", "template: qev:1: unexpected tokens after end"},
      {"\n\n{{ range . }}x", "template: qev:3: unexpected EOF in range"},
      {"{{range .}}{{else}}{{else}}{{end}}", "template: qev:1: unexpected {{else}} in range"},
      {"{{ show range }}", "template: qev:1: unexpected \"range\" in operand"},
      {"ab\ncd {{ fail }}", "template: qev:2:4: error calling fail: it broke"},
      {"{{ .Nope }}", "template: qev:1:1: can't evaluate field Nope in type test.Values"},
      {"{{ .N.X }}", "template: qev:1:1: can't evaluate field X in type int64"},
      {"{{ range .N }}{{ end }}", "template: qev:1:1: range can't iterate over 7"},
  };
  for (const Case& c : cases) {
    RenderResult r = Rendered(c.text);
    EXPECT_EQ(r.err.Text(), c.want) << c.text;
    // The case with "fail" has already written "ab\ncd " when the function fails, so this also
    // checks that partial output is dropped.
    EXPECT_EQ(r.text, "");
  }
  // A function's error stays matchable.
  base::Error broke = base::NewError("it broke");
  // The comparisons above see only the message text; returning a known error object shows that the
  // cause itself is kept under the added text.
  FuncMap funcs{{"f", [&](std::span<const Value>) -> FunctionResult { return {{}, broke}; }}};
  EXPECT_TRUE(base::Is(Render("qev", "{{ f }}", funcs, {}).err, broke));
}

TEST(TemplateTest, RenderingIsBounded) {
  // 65536 x 65536 iterations would run for hours; the bound stops them at once.
  RenderResult r =
      Rendered("{{ range seq \"1\" \"65536\" }}{{ range seq \"1\" \"65536\" }}{{ end }}{{ end }}");
  // Each outer round costs 1 + 65536 iterations. Fifteen rounds use 983055, and the sixteenth
  // crosses 1048576 while in the inner range, whose action starts at column 28.
  EXPECT_EQ(r.err.Text(), "template: qev:1:28: more than 1048576 range iterations");
  // Ten rounds use up a bound of 10 and still succeed; the eleventh below is one too many.
  EXPECT_EQ(Rendered("{{ range seq \"1\" \"10\" }}{{ . }}{{ end }}", {.max_iterations = 10}).text,
            "12345678910");
  EXPECT_TRUE(Rendered("{{ range seq \"1\" \"11\" }}{{ end }}", {.max_iterations = 10}).err);

  EXPECT_EQ(Rendered("0123456789", {.max_output = 10}).text, "0123456789");
  // Two rounds write 8 bytes and the third would make 12. Column 24 is the start of the text
  // "abcd", not of the range.
  EXPECT_EQ(Rendered("{{ range seq \"1\" \"3\" }}abcd{{ end }}", {.max_output = 10}).err.Text(),
            "template: qev:1:24: output exceeds 10 bytes");

  // None of these ranges is closed, yet the nesting is what gets reported, since it is tested on
  // the way down, before the end of the input is reached.
  std::string deep;
  for (int i = 0; i < 3; i++) deep += "{{ range . }}";
  EXPECT_EQ(Rendered(deep, {.max_nesting = 2}).err.Text(),
            "template: qev:1: range nesting deeper than 2");
  std::string deeper;
  // Far deeper than the default bound of 100. The parser stops at range 101, so its recursion
  // doesn't grow with the length of the input.
  for (int i = 0; i < 100000; i++) deeper += "{{range .}}";
  EXPECT_EQ(Rendered(deeper).err.Text(), "template: qev:1: range nesting deeper than 100");
}

}  // namespace
}  // namespace qev::platform::tmpl
