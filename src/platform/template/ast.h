// The parsed form of a template (internal to the engine): a tree of text, actions and ranges.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/template/template.h"

namespace qev::platform::tmpl::internal {

struct Operand {
  enum class Kind { kText, kNumber, kDot, kVariable };
  Kind kind = Kind::kText;
  std::string text;                 // kText: the text; kVariable: the name with its "$"
  int64_t number = 0;               // kNumber
  std::vector<std::string> fields;  // the field chain after the dot or the variable
};

// One operand alone, or a call of the function `function` with the operands as arguments.
struct Command {
  std::string function;
  const Function* fn = nullptr;
  std::vector<Operand> args;
};

struct Node {
  enum class Kind { kText, kAction, kRange };
  Kind kind = Kind::kText;
  size_t pos = 0;                 // offset of the action in the template text
  std::string text;               // kText
  Command command;                // kAction, kRange: what is printed or ranged over
  std::vector<std::string> vars;  // kRange: the declared variables (none, one or two)
  std::vector<Node> body;         // kRange
  std::vector<Node> else_body;    // kRange
};

struct Tree {
  std::vector<Node> nodes;
};

struct [[nodiscard]] ParseResult {
  Tree tree;
  base::Error err;
};
ParseResult Parse(std::string_view name, std::string_view text, const FuncMap& funcs,
                  const Limits& limits);

// "template: <name>:<line>" (with ":<column>" when `with_column`) for offset `pos` of `text`.
std::string Location(std::string_view name, std::string_view text, size_t pos, bool with_column);

}  // namespace qev::platform::tmpl::internal
