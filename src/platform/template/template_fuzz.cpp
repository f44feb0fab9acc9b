// Renders arbitrary texts as templates with a range function: the engine must not crash, recurse
// without bound or run away, and its output stays within its bound whatever the input.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/template/template.h"

namespace {

using qev::platform::tmpl::FunctionResult;
using qev::platform::tmpl::Value;

int64_t Number(const Value& v) {
  int64_t n = 0;
  if (const std::string* text = v.Text())
    std::from_chars(text->data(), text->data() + text->size(), n);
  if (const int64_t* number = v.Number()) n = *number;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qev::platform::tmpl::FuncMap funcs = {
      // The numbers 0 to n-1 (at most 65536), like a range of ports.
      {"seq",
       [](std::span<const Value> args) -> FunctionResult {
         if (args.size() != 1) return {{}, qev::base::NewError("wants one argument")};
         Value::List list;
         for (int64_t i = 0; i < std::min<int64_t>(Number(args[0]), 65536); i++) {
           list.emplace_back(i);
         }
         return {list, {}};
       }},
      {"pair",
       [](std::span<const Value> args) -> FunctionResult {
         Value::Record pair{"fuzz.Pair", {}};
         for (const Value& a : args) pair.fields.emplace_back("First", a);
         return {pair, {}};
       }},
  };
  static const Value values =
      Value::Record{"fuzz.Values", {{"Envs", Value::Map{{"HOME", "/root"}, {"PORTS", "6000"}}}}};
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qev::platform::tmpl::Limits limits{.max_output = 1 << 20, .max_iterations = 1 << 16};
  auto result = qev::platform::tmpl::Render("qev", text, funcs, values, limits);
  if (result.text.size() > limits.max_output) std::abort();
  return 0;
}
