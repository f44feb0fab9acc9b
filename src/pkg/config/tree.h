// Configuration text in TOML or YAML as a generic JSON tree (internal to the loader).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json/value.h"

namespace qev::config::internal {

// A syntax error of the TOML reader, at a line and column counted from 1. Its text is
// "toml: " followed by the reader's description.
class TOMLDecodeError : public base::ErrorImpl {
 public:
  TOMLDecodeError(int64_t line, int64_t column, std::string message)
      : line_(line), column_(column), message_(std::move(message)) {}
  std::string Message() const override { return "toml: " + message_; }
  int64_t line() const { return line_; }
  int64_t column() const { return column_; }

 private:
  int64_t line_;
  int64_t column_;
  std::string message_;
};

// A TOML document as a tree: tables become objects, date-times their RFC 3339 texts. Fails with a
// TOMLDecodeError.
std::pair<base::json::Value, base::Error> ParseTOML(std::string_view content);

// The most nodes one YAML document may expand to through its aliases: a fixed allowance and a few
// per byte of text (a document without aliases has fewer nodes than bytes); and the deepest
// nesting.
inline constexpr int64_t kYAMLNodesAllowance = 65536;
inline constexpr int64_t kYAMLNodesPerByte = 4;
inline constexpr int kMaxYAMLDepth = 100;

// The first document of a YAML text as a tree. Plain scalars are typed by the YAML 1.2 core
// schema (null, true/false, 64-bit integers in decimal, 0o octal and 0x hexadecimal, other
// numbers as floating point, .inf and .nan); quoted scalars are texts. Aliases are expanded and
// merge keys ("<<") add the keys a mapping does not set itself. Mapping keys must be scalars and
// become their text. Fails with "yaml: line %d, column %d: %s" for a syntax error, and for a
// document that expands beyond that many nodes or nests deeper than kMaxYAMLDepth.
std::pair<base::json::Value, base::Error> ParseYAML(std::string_view content);

}  // namespace qev::config::internal
