// TOML through toml++, whose exceptions stop here.
#include <sstream>

#include <toml++/toml.h>

#include "pkg/config/tree.h"

namespace qev::config::internal {
namespace {

using base::json::Value;

// Formats through the library's stream operator, so the three date and time kinds share one path.
template <class T>
std::string Text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Rebuilds the parsed tree depth first, calling itself for each child of a table or array. The as_
// casts give null for a node of another kind; they are dereferenced unchecked because the switch
// has already matched the type.
Value Convert(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      Value object = Value::MakeObject();
      for (const auto& [key, child] : *node.as_table()) {
        object.Add(std::string(key.str()), Convert(child));
      }
      return object;
    }
    case toml::node_type::array: {
      Value array = Value::MakeArray();
      for (const toml::node& child : *node.as_array()) array.Add(Convert(child));
      return array;
    }
    case toml::node_type::string:
      return Value::String(node.as_string()->get());
    case toml::node_type::integer:
      return Value::Int(node.as_integer()->get());
    case toml::node_type::floating_point:
      return Value::Float(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return Value::Bool(node.as_boolean()->get());
    case toml::node_type::date:
      return Value::String(Text(node.as_date()->get()));
    case toml::node_type::time:
      return Value::String(Text(node.as_time()->get()));
    case toml::node_type::date_time:
      return Value::String(Text(node.as_date_time()->get()));
    default:
      return Value();
  }
}

}  // namespace

std::pair<Value, base::Error> ParseTOML(std::string_view content) {
  try {
    toml::table table = toml::parse(content);
    return {Convert(table), {}};
  } catch (const toml::parse_error& e) {
    // The parser already counts lines and columns from 1, so they pass through unchanged. They
    // travel beside the description, not inside it: callers read them from line() and column().
    const toml::source_position& at = e.source().begin;
    return {Value(),
            base::MakeError<TOMLDecodeError>(at.line, at.column, std::string(e.description()))};
  }
}

}  // namespace qev::config::internal
