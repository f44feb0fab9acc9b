// Execution of a parsed template over its data, within the rendering's bounds.
#include "base/format.h"
#include "platform/template/ast.h"

namespace qev::platform::tmpl {
namespace {

using internal::Command;
using internal::Node;
using internal::Operand;

// One executor serves one rendering: the output pointer, the iteration count and the variable
// stack are shared by the recursive Walk and Range calls. It keeps views of the name and text and
// references to the data and limits, so all of these have to outlive it.
class Executor {
 public:
  Executor(std::string_view name, std::string_view text, const Value& data, const Limits& limits)
      : name_(name), text_(text), data_(data), limits_(limits) {}

  base::Error Run(const std::vector<Node>& nodes, std::string* out) {
    out_ = out;
    return Walk(nodes, data_);
  }

 private:
  base::Error Fail(size_t pos, const std::string& message, base::Error cause = {}) const {
    std::string text = internal::Location(name_, text_, pos, true) + ": " + message;
    return cause ? base::WrapWithText(text, cause) : base::NewError(text);
  }

  // The size is checked before the append, so the output never passes the bound, though it may
  // fill it exactly. With a bound of 10, a third "abcd" fails because 8 + 4 = 12.
  base::Error Emit(size_t pos, std::string_view piece) {
    if (out_->size() + piece.size() > limits_.max_output) {
      return Fail(pos, base::Sprintf("output exceeds %d bytes", limits_.max_output));
    }
    out_->append(piece);
    return {};
  }

  base::Error Walk(const std::vector<Node>& nodes, const Value& dot) {
    for (const Node& node : nodes) {
      base::Error err;
      switch (node.kind) {
        case Node::Kind::kText:
          err = Emit(node.pos, node.text);
          break;
        case Node::Kind::kAction: {
          Value value;
          if (!(err = Eval(node.command, node.pos, dot, &value))) {
            err = Emit(node.pos, value.String());
          }
          break;
        }
        case Node::Kind::kRange:
          err = Range(node, dot);
          break;
      }
      if (err) return err;
    }
    return {};
  }

  // The command is evaluated once, under the outer dot. The body then runs with dot set to the
  // element, while the else body keeps the outer dot.
  base::Error Range(const Node& node, const Value& dot) {
    Value over;
    if (base::Error err = Eval(node.command, node.pos, dot, &over)) return err;
    size_t count = 0;
    auto each = [&](const Value& key, const Value& element) -> base::Error {
      // The counter belongs to the whole rendering, so nested ranges add up and a round with an
      // empty body counts too. With a bound of 10, the eleventh round fails before its body runs.
      if (++iterations_ > limits_.max_iterations) {
        return Fail(node.pos,
                    base::Sprintf("more than %d range iterations", limits_.max_iterations));
      }
      count++;
      size_t scope = vars_.size();
      // A single variable receives the element, not the key or index.
      if (node.vars.size() == 1) vars_.push_back({node.vars[0], element});
      if (node.vars.size() == 2) {
        vars_.push_back({node.vars[0], key});
        vars_.push_back({node.vars[1], element});
      }
      base::Error err = Walk(node.body, element);
      // Drops this round's variables before an error is passed on or the next round begins.
      vars_.resize(scope);
      return err;
    };
    if (const Value::List* list = over.AsList()) {
      for (size_t i = 0; i < list->size(); i++) {
        if (base::Error err = each(static_cast<int64_t>(i), (*list)[i])) return err;
      }
    } else if (const Value::Map* map = over.AsMap()) {
      for (const auto& [key, element] : *map) {
        if (base::Error err = each(key, element)) return err;
      }
    } else if (!over.IsNothing()) {
      // Nothing, such as a missing map member, is no error here: the count stays 0 and the else
      // body runs.
      return Fail(node.pos, "range can't iterate over " + over.String());
    }
    return count == 0 ? Walk(node.else_body, dot) : base::Error();
  }

  base::Error Eval(const Command& command, size_t pos, const Value& dot, Value* out) {
    std::vector<Value> args;
    for (const Operand& operand : command.args) {
      args.emplace_back();
      if (base::Error err = EvalOperand(operand, pos, dot, &args.back())) return err;
    }
    // Without a function the parser admits exactly one operand, so args[0] exists.
    if (command.fn == nullptr) {
      *out = std::move(args[0]);
      return {};
    }
    FunctionResult result = (*command.fn)(args);
    if (result.err) {
      // The cause is wrapped as well as printed, so a caller can still match it with base::Is.
      return Fail(pos, base::Sprintf("error calling %s: %v", command.function, result.err),
                  result.err);
    }
    *out = std::move(result.value);
    return {};
  }

  base::Error EvalOperand(const Operand& operand, size_t pos, const Value& dot, Value* out) {
    switch (operand.kind) {
      case Operand::Kind::kText:
        *out = operand.text;
        return {};
      case Operand::Kind::kNumber:
        *out = operand.number;
        return {};
      case Operand::Kind::kDot:
        *out = dot;
        break;
      case Operand::Kind::kVariable:
        *out = operand.text == "$" ? data_ : Lookup(operand.text);
        break;
    }
    // Each name is looked up in the result of the one before. A missing map member gives nothing,
    // but a further name after it fails, since nothing is neither a map nor a record.
    for (const std::string& field : operand.fields) {
      if (const Value::Map* map = out->AsMap()) {
        auto it = map->find(field);
        *out = it == map->end() ? Value() : it->second;
        continue;
      }
      const Value* found = nullptr;
      if (const Value::Record* record = out->AsRecord()) {
        for (const auto& [name, value] : record->fields) {
          // The search goes on after a match, so the last of several fields with the same name
          // counts.
          if (name == field) found = &value;
        }
      }
      if (found == nullptr) {
        return Fail(pos,
                    base::Sprintf("can't evaluate field %s in type %s", field, out->TypeName()));
      }
      *out = Value(*found);
    }
    return {};
  }

  Value Lookup(const std::string& name) const {
    // Searching from the innermost end lets an inner range's variable hide an outer one of the
    // same name.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return {};  // the parser refuses undeclared names
  }

  std::string_view name_;
  std::string_view text_;
  const Value& data_;
  const Limits& limits_;
  std::string* out_ = nullptr;
  int64_t iterations_ = 0;
  std::vector<std::pair<std::string, Value>> vars_;  // innermost last
};

}  // namespace

RenderResult Render(std::string_view name, std::string_view text, const FuncMap& funcs,
                    const Value& data, const Limits& limits) {
  // The tree points at functions inside `funcs`, which outlives the execution below. A parse error
  // returns before any function has been called.
  internal::ParseResult parsed = internal::Parse(name, text, funcs, limits);
  if (parsed.err) return {{}, parsed.err};
  RenderResult out;
  out.err = Executor(name, text, data, limits).Run(parsed.tree.nodes, &out.text);
  // Text may have been written before the failure; it is dropped so that an error never comes with
  // partial output.
  if (out.err) out.text.clear();
  return out;
}

}  // namespace qev::platform::tmpl
