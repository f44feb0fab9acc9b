// The generic JSON tree, for JSON of no fixed shape: configuration trees from TOML and YAML on
// their way to JSON, API bodies, tests.
//
// A Value is null, a bool, a number (kept as its literal, so integers of any size and the exact
// text survive), a string, an array or an object. Objects keep their members in document order,
// repeated keys included; `Find` takes the last one, as reading into a record would. `SortKeys`
// orders every object's members by key (byte order, stable), as maps are written.
//
//   Value v;
//   if (Error err = ParseValue(text, &v)) ...;   // or Unmarshal(text, &v), or a Value field
//   std::string out;
//   Marshal(v, &out);
//
// Parsing, writing and destroying work without recursion, so a tree as deep as the reader's
// depth limit is safe on small stacks; copying and comparing recurse.
// A Value is a plain value: not safe for concurrent changes, fine for concurrent reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/codec.h"

namespace qev::base::json {

class Value {
 public:
  enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  static Value Bool(bool v);
  static Value Int(int64_t v);
  static Value Uint(uint64_t v);
  // Writing a NaN or infinite number fails with UnsupportedValueError.
  static Value Float(double v);
  // A number from its literal, which must be valid JSON number text (checked when written).
  static Value Number(std::string literal);
  static Value String(std::string v);
  static Value MakeArray(Array elements = {});
  static Value MakeObject(Object members = {});

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_bool() const { return type_ == Type::kBool; }
  bool is_number() const { return type_ == Type::kNumber; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_object() const { return type_ == Type::kObject; }

  bool bool_value() const { return bool_; }
  // The number's literal ("7000", "1.5", "-0", "1e400").
  const std::string& number_text() const { return text_; }
  // Whether the literal has no fraction and no exponent.
  bool is_integer() const;
  // The number as an integer when it is an integer literal in range.
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;
  // The number as a double, when it is within the double range.
  std::optional<double> AsDouble() const;
  const std::string& string_value() const { return text_; }

  const Array& array() const { return array_; }
  Array& array() { return array_; }
  const Object& object() const { return object_; }
  Object& object() { return object_; }

  // The value of the last member with exactly this key; nullptr when none or not an object.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Appends a member (objects) or an element (arrays).
  void Add(std::string key, Value value) { object_.emplace_back(std::move(key), std::move(value)); }
  void Add(Value value) { array_.push_back(std::move(value)); }

  // Orders the members of this object and of every object inside it by key.
  void SortKeys();

  bool operator==(const Value& other) const;

 private:
  Type type_ = Type::kNull;
  bool bool_ = false;
  std::string text_;  // string value or number literal
  Array array_;
  Object object_;
};

// Parses one JSON value (white space around it allowed, nothing else) into `*out`.
Error ParseValue(std::string_view text, Value* out, const DecodeOptions& options = {});

namespace internal {
// Reads the reader's next value into `*out`; false when the reader failed.
bool ParseValueFrom(Reader& reader, Value* out);
// Appends `value` as JSON text; fails for a number that is not a valid literal.
Error WriteValueTo(std::string& out, const Value& value);
}  // namespace internal

}  // namespace qev::base::json
