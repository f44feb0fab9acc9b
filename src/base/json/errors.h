// Error kinds of the JSON reader and writer.
//
// Their texts are those of the platform the records come from, so messages shown to users and
// matched by other layers read the same: "invalid character 'x' looking for beginning of value",
// "json: cannot unmarshal string into Go struct field ProxyBaseConfig.localPort of type int",
// "json: unknown field \"foo\"". Each kind keeps its parts as data, so callers can find it with
// `base::As<T>` through any wrapping and rebuild their own texts from it.
//
// All kinds are immutable values, safe to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qev::base::json {

// Malformed JSON text, or nesting deeper than the reader's limit. `offset` is the byte offset in
// the text where the problem was found.
class SyntaxError : public ErrorImpl {
 public:
  SyntaxError(std::string message, int64_t offset)
      : message_(std::move(message)), offset_(offset) {}
  std::string Message() const override { return message_; }
  int64_t offset() const { return offset_; }

 private:
  std::string message_;
  int64_t offset_;
};

// A JSON value that does not fit the field it is read into.
//   value:       what was found: "string", "number", "number 1.5", "bool", "array", "object"
//   type_name:   the field's type in the platform's naming: "int", "string", "[]string",
//                "v1.TLSConfig"
//   struct_name: the record that holds the field ("ProxyBaseConfig"); empty at the top level
//   field:       the path of JSON keys from the top record, joined by "." (inline records add no
//                segment, list indices none, so the last segment is always a key)
//   offset:      where the value begins in the text
class TypeMismatchError : public ErrorImpl {
 public:
  TypeMismatchError(std::string value, std::string type_name, std::string struct_name,
                    std::string field, int64_t offset)
      : value_(std::move(value)),
        type_name_(std::move(type_name)),
        struct_name_(std::move(struct_name)),
        field_(std::move(field)),
        offset_(offset) {}
  std::string Message() const override;

  const std::string& value() const { return value_; }
  const std::string& type_name() const { return type_name_; }
  const std::string& struct_name() const { return struct_name_; }
  const std::string& field() const { return field_; }
  int64_t offset() const { return offset_; }

 private:
  std::string value_;
  std::string type_name_;
  std::string struct_name_;
  std::string field_;
  int64_t offset_;
};

// A member without a matching field, in strict reading.
class UnknownFieldError : public ErrorImpl {
 public:
  explicit UnknownFieldError(std::string name) : name_(std::move(name)) {}
  std::string Message() const override;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A value that JSON cannot express (NaN, +Inf, -Inf).
class UnsupportedValueError : public ErrorImpl {
 public:
  explicit UnsupportedValueError(std::string value) : value_(std::move(value)) {}
  std::string Message() const override { return "json: unsupported value: " + value_; }

 private:
  std::string value_;
};

// A custom writer (`MarshalJSON`) failed or wrote text that is not one valid JSON value.
class MarshalerError : public ErrorImpl {
 public:
  MarshalerError(std::string type_name, Error cause)
      : type_name_(std::move(type_name)), cause_(std::move(cause)) {}
  std::string Message() const override {
    return "json: error calling MarshalJSON for type " + type_name_ + ": " + cause_.Text();
  }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string type_name_;
  Error cause_;
};

// The input is larger than the reader's size limit.
inline const Error kErrInputTooLarge = NewError("json: input exceeds the size limit");

// Makes a SyntaxError.
Error NewSyntaxError(std::string message, int64_t offset);

}  // namespace qev::base::json
