// A text-template engine for configuration files: text is copied as it stands, and actions
// between "{{" and "}}" print values taken from the data, from variables or from the functions
// the caller registers.
//
// The language is the part that configuration files use (a subset of a common template syntax):
//   {{ .Envs.HOME }}          a field of the data, then a member of that map
//   {{ fn "a" .X 3 }}          a call of a registered function with text, field or number arguments
//   {{ range fn "6000-6002" }}{{ . }}{{ end }}            dot is each element in turn
//   {{ range $i, $p := fn "1-2" "3-4" }}{{ $p.First }}{{ else }}none{{ end }}
//   {{- ... -}}                trims the blanks, tabs and line ends before (after) the action
//   {{/* a comment */}}
// `$` is the data itself. A function's error ends the rendering. Lists print as "[a b]", records
// as "{a b}", maps as "map[k:v]" in key order, numbers in decimal; a map member that is missing
// prints as nothing (empty text).
//
// Messages name the template and the line (and column, while executing):
//   template: qev:3: function "parseNumberRange" not defined
//   template: qev:3:9: error calling parseNumberRangePair: first and second ...
// A rendering is bounded (Limits): its output, its range iterations in total and the nesting of
// ranges, so that hostile text cannot run away with time or memory.
//
// The namespace is `tmpl`, since "template" is a keyword. Rendering keeps no state: any number of
// tasks may render at once; registered functions must be safe for that.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace qev::platform::tmpl {

// A value of the data: nothing, a text, a number, a list, a map of texts to values or a record
// (named fields in order). Copies share the contents, which never change.
class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;
  struct Record {
    std::string type_name;  // for messages: "config.Values"
    std::vector<std::pair<std::string, Value>> fields;
  };

  Value() = default;  // nothing
  Value(std::string text) : v_(std::move(text)) {}
  Value(const char* text) : v_(std::string(text)) {}
  Value(int64_t number) : v_(number) {}
  Value(List list) : v_(std::make_shared<const List>(std::move(list))) {}
  Value(Map map) : v_(std::make_shared<const Map>(std::move(map))) {}
  Value(Record record) : v_(std::make_shared<const Record>(std::move(record))) {}

  bool IsNothing() const { return v_.index() == 0; }
  const std::string* Text() const { return std::get_if<std::string>(&v_); }
  const int64_t* Number() const { return std::get_if<int64_t>(&v_); }
  const List* AsList() const;
  const Map* AsMap() const;
  const Record* AsRecord() const;

  // The value as it prints.
  std::string String() const;
  void AppendTo(std::string& out) const;
  // "string", "int64", "list", "map", the record's type name, or "nothing".
  std::string TypeName() const;

 private:
  std::variant<std::monostate, std::string, int64_t, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, std::shared_ptr<const Record>>
      v_;
};

struct [[nodiscard]] FunctionResult {
  Value value;
  base::Error err;
};
using Function = std::function<FunctionResult(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Function, std::less<>>;

struct Limits {
  size_t max_output = 16 << 20;      // bytes
  int64_t max_iterations = 1 << 20;  // range iterations in one rendering, all ranges together
  int max_nesting = 100;             // ranges inside ranges
};

struct [[nodiscard]] RenderResult {
  std::string text;
  base::Error err;
};

// Parses `text` as the template `name` with the functions `funcs` and executes it over `data`.
RenderResult Render(std::string_view name, std::string_view text, const FuncMap& funcs,
                    const Value& data, const Limits& limits = {});

}  // namespace qev::platform::tmpl
