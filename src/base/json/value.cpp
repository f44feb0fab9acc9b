/*
 * Implements the JSON tree on one node layout: a type tag beside a bool, a text, elements and
 * members, where the tag tells which of them counts. Numbers travel as literals from the factories
 * or the reader to the writer, and are converted or checked only in the As functions and in
 * WriteScalar. Parsing and writing each run a loop over a vector of open containers, innermost
 * last, which stands in for the call stack. A failure ends either loop at once and may leave a
 * partial tree or partial text in the output.
 */
#include "base/json/value.h"

#include <algorithm>
#include <charconv>

#include "base/json/errors.h"
#include "base/json/json.h"
#include "base/json/raw_message.h"
#include "base/json/writer.h"

namespace qev::base::json {

Value::~Value() {
  // Nodes already emptied or moved from leave here, which is what stops nested destructor calls
  // from going deeper.
  if (array_.empty() && object_.empty()) return;
  // Take the tree apart level by level, so a deep tree is not destroyed by deep recursion: every
  // value with children is moved to `pending` and emptied there.
  std::vector<Value> pending;
  auto take_children = [&pending](Value& v) {
    for (Value& child : v.array_) {
      if (!child.array_.empty() || !child.object_.empty()) pending.push_back(std::move(child));
    }
    for (Member& m : v.object_) {
      if (!m.second.array_.empty() || !m.second.object_.empty()) {
        pending.push_back(std::move(m.second));
      }
    }
    v.array_.clear();
    v.object_.clear();
  };
  take_children(*this);
  while (!pending.empty()) {
    // Moved to a local before the pop, because take_children pushes to pending and may reallocate
    // it. v has no children left when it goes out of scope.
    Value v = std::move(pending.back());
    pending.pop_back();
    take_children(v);
  }
}

Value Value::Bool(bool v) {
  Value out;
  out.type_ = Type::kBool;
  out.bool_ = v;
  return out;
}

Value Value::Int(int64_t v) {
  return Number(std::to_string(v));
}

Value Value::Uint(uint64_t v) {
  return Number(std::to_string(v));
}

Value Value::Float(double v) {
  std::string text;
  // The NaN test comes first because NaN > 0 is false and would give "-Inf". WriteScalar looks for
  // exactly these three spellings.
  if (Error err = AppendFloat(text, v, 64)) text = v != v ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return Number(std::move(text));
}

Value Value::Number(std::string literal) {
  Value out;
  out.type_ = Type::kNumber;
  out.text_ = std::move(literal);
  return out;
}

Value Value::String(std::string v) {
  Value out;
  out.type_ = Type::kString;
  out.text_ = std::move(v);
  return out;
}

Value Value::MakeArray(Array elements) {
  Value out;
  out.type_ = Type::kArray;
  out.array_ = std::move(elements);
  return out;
}

Value Value::MakeObject(Object members) {
  Value out;
  out.type_ = Type::kObject;
  out.object_ = std::move(members);
  return out;
}

// Judges the spelling, not the value or range: "1e3" is no integer here, while a literal too long
// for 64 bits still is.
bool Value::is_integer() const {
  return type_ == Type::kNumber && text_.find_first_of(".eE") == std::string::npos;
}

std::optional<int64_t> Value::AsInt64() const {
  int64_t v;
  // The type test is needed because strings share text_: the string "7" must not read as a number.
  // v is read only after a successful parse.
  if (type_ != Type::kNumber || !ParseInteger(text_, &v)) return std::nullopt;
  return v;
}

std::optional<uint64_t> Value::AsUint64() const {
  uint64_t v;
  if (type_ != Type::kNumber || !ParseInteger(text_, &v)) return std::nullopt;
  return v;
}

std::optional<double> Value::AsDouble() const {
  double v;
  if (type_ != Type::kNumber || !ParseFloat(text_, &v)) return std::nullopt;
  return v;
}

const Value* Value::Find(std::string_view key) const {
  // Searches backwards, so "a" in {"a":1,"a":2} gives 2. A member holding null still gives a
  // pointer, which tells it from a missing one.
  for (auto it = object_.rbegin(); it != object_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

void Value::SortKeys() {
  std::vector<Value*> pending{this};
  while (!pending.empty()) {
    Value* v = pending.back();
    pending.pop_back();
    // Sorts before taking child pointers, since sorting moves the members about. Stability keeps
    // repeated keys in order, so Find still picks the same one.
    std::stable_sort(v->object_.begin(), v->object_.end(),
                     [](const Member& a, const Member& b) { return a.first < b.first; });
    for (Value& child : v->array_) pending.push_back(&child);
    for (Member& m : v->object_) pending.push_back(&m.second);
  }
}

// Member order and number spelling count: {"a":1,"b":2} differs from {"b":2,"a":1}, and 1.0 from
// 1.
bool Value::operator==(const Value& other) const {
  return type_ == other.type_ && bool_ == other.bool_ && text_ == other.text_ &&
         array_ == other.array_ && object_ == other.object_;
}

Error ParseValue(std::string_view text, Value* out, const DecodeOptions& options) {
  return UnmarshalWithOptions(text, out, options);
}

namespace internal {

bool IsNullValue(const Value& value) {
  return value.is_null();
}

bool IsEmptyRaw(const RawMessage& value) {
  return value.empty();
}

// Each outer round fills one slot, and the inner loop picks the next. For {"a":[1]} the object and
// then the array are opened, 1 is stored, and both are popped, which ends the parse.
bool ParseValueFrom(Reader& reader, Value* root) {
  // Containers being filled, outermost first; a slot is filled before its container grows again,
  // so these pointers stay valid.
  std::vector<Value*> open;
  std::string scratch;
  Value* slot = root;
  for (;;) {
    switch (reader.Peek()) {
      case Token::kObject:
        reader.BeginObject();
        *slot = Value::MakeObject();
        open.push_back(slot);
        break;
      case Token::kArray:
        reader.BeginArray();
        *slot = Value::MakeArray();
        open.push_back(slot);
        break;
      case Token::kString: {
        std::string s;
        if (reader.ReadString(&s)) *slot = Value::String(std::move(s));
        break;
      }
      case Token::kNumber: {
        Number n;
        if (reader.ReadNumber(&n)) *slot = Value::Number(std::string(n.text));
        break;
      }
      case Token::kTrue:
      case Token::kFalse: {
        bool b;
        if (reader.ReadBool(&b)) *slot = Value::Bool(b);
        break;
      }
      case Token::kNull:
        if (reader.ReadNull()) *slot = Value();
        break;
      default:
        reader.Skip();  // reports the error
        break;
    }
    if (reader.failed()) return false;
    for (;;) {
      if (open.empty()) return true;
      Value* top = open.back();
      if (top->is_object()) {
        std::string_view key;
        if (reader.NextMember(&key, &scratch)) {
          top->object().emplace_back(std::string(key), Value());
          slot = &top->object().back().second;
          break;
        }
      } else if (reader.NextElement()) {
        top->array().emplace_back();
        slot = &top->array().back();
        break;
      }
      // NextMember and NextElement return false both at the end of a container and on an error;
      // failed() separates the two before the container is closed.
      if (reader.failed()) return false;
      open.pop_back();
    }
  }
}

namespace {

Error WriteScalar(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      out += "null";
      break;
    case Value::Type::kBool:
      out += v.bool_value() ? "true" : "false";
      break;
    case Value::Type::kString:
      AppendString(out, v.string_value());
      break;
    case Value::Type::kNumber: {
      const std::string& text = v.number_text();
      // Tested before the syntax check, which would otherwise report these as invalid literals.
      if (text == "NaN" || text == "+Inf" || text == "-Inf") {
        return MakeError<UnsupportedValueError>(text);
      }
      Reader check(text);
      Number n;
      // The literal must be one whole number, so trailing text as in "12x" is rejected.
      if (text.empty() || !check.ReadNumber(&n) || !check.ExpectEnd()) {
        std::string message = "json: invalid number literal ";
        AppendString(message, text);
        return NewError(std::move(message));
      }
      out += text;
      break;
    }
    default:
      break;
  }
  return {};
}

}  // namespace

Error WriteValueTo(std::string& out, const Value& value) {
  struct Frame {
    const Value* container;
    size_t next;
  };
  std::vector<Frame> open;
  const Value* v = &value;
  for (;;) {
    if (v->is_object() || v->is_array()) {
      out += v->is_object() ? '{' : '[';
      open.push_back({v, 0});
    } else if (Error err = WriteScalar(out, *v)) {
      return err;
    }
    // Step to the next value to write, closing the containers that are done.
    v = nullptr;
    // For [7,[]] the first pass picks 7 and sets next to 1; the second writes the comma and picks
    // the inner array, which closes at once because its size is 0; the outer one then has next 2
    // and closes too. With no frame left, v stays null and the function returns.
    while (!open.empty()) {
      Frame& top = open.back();
      const Value& c = *top.container;
      size_t size = c.is_object() ? c.object().size() : c.array().size();
      if (top.next < size) {
        if (top.next > 0) out += ',';
        if (c.is_object()) {
          const Value::Member& m = c.object()[top.next];
          AppendString(out, m.first);
          out += ':';
          v = &m.second;
        } else {
          v = &c.array()[top.next];
        }
        ++top.next;
        break;
      }
      out += c.is_object() ? '}' : ']';
      open.pop_back();
    }
    if (v == nullptr) return {};
  }
}

}  // namespace internal
}  // namespace qev::base::json
