// The state of one read (`Decoder`) and one write (`Encoder`), and the templates that walk C++
// values with them. Used by json.h; nothing here is called directly by records or custom codecs.
//
// Reading follows these rules:
//   - JSON null leaves the target as it is (a Value holds it as null; custom codecs get the bytes
//     "null" and decide);
//   - a value of the wrong kind, an integer out of range, bad Base64 or (strict) an unknown member
//     is remembered (the first one wins), its value skipped, and reading goes on, so everything
//     else is still read; the remembered error is the result;
//   - an error of a custom codec ends the read at once and is the result.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/reader.h"
#include "base/json/record.h"

namespace qev::base::json {

inline constexpr size_t kDefaultMaxSize = size_t{64} << 20;

struct DecodeOptions {
  // Reject members that match no field (in every record, not in maps), and read only the first
  // value of the input, ignoring what follows it.
  bool strict = false;
  int max_depth = kDefaultMaxDepth;
  size_t max_size = kDefaultMaxSize;
};

class Decoder {
 public:
  // `text` must hold one valid value at its start (checked before by the caller).
  Decoder(std::string_view text, const DecodeOptions& options);
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Whether reading goes on (no error that ends it).
  bool ok() const { return !fatal_ && !reader_.failed(); }
  // The result: the error that ended the read, else the first remembered one.
  Error Result() const;

  // Consumes a null and says true, or says false and consumes nothing.
  bool TakeNull();

  void ReadBool(bool& out);
  bool ReadInt(const TypeInfo& type, int64_t min, int64_t max, int64_t* out);
  bool ReadUint(const TypeInfo& type, uint64_t max, uint64_t* out);
  bool ReadFloat(const TypeInfo& type, double* out);
  void ReadString(std::string& out);
  void ReadBytes(std::vector<uint8_t>& out);
  void ReadRecord(const Record& record, void* out, const TypeInfo& type);
  void ReadValue(Value& out);
  // The exact bytes of the next value, for a custom codec; false when reading cannot go on.
  bool ReadRaw(std::string_view* raw);
  // Takes a custom codec's result: an error ends the read.
  void CustomResult(Error err);

  // Arrays and objects of lists and maps: false when the next value is not one (a null is
  // consumed, anything else skipped and remembered as a mismatch).
  bool BeginArray(const TypeInfo& type);
  bool NextElement();
  bool BeginObject(const TypeInfo& type);
  bool NextKey(std::string* key);

 private:
  // Whether the next value is of the wanted kind (kTrue stands for both booleans); otherwise
  // consumes it: a null silently, any other value as a mismatch.
  bool Expect(const TypeInfo& type, Token want);
  std::string FieldPath() const;
  // Remembers a mismatch of the value that starts at offset `at`.
  void Mismatch(const TypeInfo& type, std::string found, size_t at);
  void Remember(Error err);
  std::string Found(Token token) const;

  Reader reader_;
  bool strict_;
  Error fatal_;
  Error saved_;
  std::vector<std::string_view> path_;  // keys from the top record to the current field
  std::string_view struct_name_;        // the record that holds the current field
  std::string scratch_;
};

class Encoder {
 public:
  explicit Encoder(std::string* out) : out_(*out) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }
  std::string& out() { return out_; }

  void WriteBool(bool v) { out_ += v ? "true" : "false"; }
  void WriteNull() { out_ += "null"; }
  void WriteInt(int64_t v);
  void WriteUint(uint64_t v);
  void WriteFloat(double v, int bits);
  void WriteString(std::string_view v);
  void WriteBytes(const std::vector<uint8_t>& v);
  void WriteRecord(const Record& record, const void* value);
  void WriteValue(const Value& value);
  // Runs a custom codec's writer and appends its text, checked and compacted.
  void WriteCustom(const TypeInfo& type, Error (*marshal)(const void*, std::string&),
                   const void* value);
  void Fail(Error err) {
    if (!err_) err_ = std::move(err);
  }

 private:
  std::string& out_;
  Error err_;
};

namespace internal {

template <class T>
Error CallMarshal(const void* value, std::string& out) {
  return static_cast<const T*>(value)->MarshalJSON(out);
}

template <class T>
void DecodeInto(Decoder& d, T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    d.ReadBool(value);
  } else if constexpr (IsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      int64_t v;
      if (d.ReadInt(TypeOf<T>(), std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                    &v)) {
        value = static_cast<T>(v);
      }
    } else {
      uint64_t v;
      if (d.ReadUint(TypeOf<T>(), std::numeric_limits<T>::max(), &v)) value = static_cast<T>(v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    double v;
    if (d.ReadFloat(TypeOf<T>(), &v)) value = static_cast<T>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    d.ReadString(value);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    d.ReadBytes(value);
  } else if constexpr (IsVector<T>::value) {
    if (!d.BeginArray(TypeOf<T>())) return;
    value.clear();
    while (d.NextElement()) DecodeInto(d, value.emplace_back());
  } else if constexpr (IsStringMap<T>::value) {
    if (!d.BeginObject(TypeOf<T>())) return;
    std::string key;
    while (d.NextKey(&key)) {
      typename IsStringMap<T>::Elem elem{};
      DecodeInto(d, elem);
      // Maps are written in key order, so the end is usually the right place.
      value.insert_or_assign(value.end(), std::move(key), std::move(elem));
    }
  } else if constexpr (IsOptional<T>::value) {
    if (d.TakeNull()) return;
    if (!value.has_value()) value.emplace();
    DecodeInto(d, *value);
  } else if constexpr (std::is_same_v<T, Value>) {
    d.ReadValue(value);
  } else if constexpr (HasUnmarshalJSON<T>) {
    std::string_view raw;
    if (d.ReadRaw(&raw)) d.CustomResult(value.UnmarshalJSON(raw));
  } else {
    d.ReadRecord(RecordOf<T>(), &value, TypeOf<T>());
  }
}

template <class T>
void EncodeFrom(Encoder& e, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    e.WriteBool(value);
  } else if constexpr (IsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      e.WriteInt(value);
    } else {
      e.WriteUint(value);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    e.WriteFloat(value, sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, std::string>) {
    e.WriteString(value);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    e.WriteBytes(value);
  } else if constexpr (IsVector<T>::value) {
    e.out() += '[';
    bool first = true;
    for (const auto& elem : value) {
      if (!first) e.out() += ',';
      first = false;
      EncodeFrom(e, elem);
      if (!e.ok()) return;
    }
    e.out() += ']';
  } else if constexpr (IsStringMap<T>::value) {
    e.out() += '{';
    bool first = true;
    for (const auto& [key, elem] : value) {
      if (!first) e.out() += ',';
      first = false;
      e.WriteString(key);
      e.out() += ':';
      EncodeFrom(e, elem);
      if (!e.ok()) return;
    }
    e.out() += '}';
  } else if constexpr (IsOptional<T>::value) {
    if (value.has_value()) {
      EncodeFrom(e, *value);
    } else {
      e.WriteNull();
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    e.WriteValue(value);
  } else if constexpr (HasMarshalJSON<T>) {
    e.WriteCustom(TypeOf<T>(), &CallMarshal<T>, &value);
  } else {
    e.WriteRecord(RecordOf<T>(), &value);
  }
}

bool IsNullValue(const Value& value);
bool IsEmptyRaw(const RawMessage& value);

template <class T>
bool IsEmptyValue(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                       IsStringMap<T>::value) {
    return value.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !value.has_value();
  } else if constexpr (std::is_same_v<T, Value>) {
    return IsNullValue(value);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return IsEmptyRaw(value);
  } else {
    return false;
  }
}

}  // namespace internal
}  // namespace qev::base::json
