// The JSON core: every record of the system is read and written through it.
//
// Records describe themselves once in a field table (record.h); these functions read JSON text
// straight into them and write them out, without building a tree on the way. For JSON of unknown
// shape there is the generic tree `Value` (value.h); for values kept undecoded, `RawMessage`
// (raw_message.h).
//
//   Login login;
//   if (Error err = json::Unmarshal(text, &login)) ...;
//   std::string out;
//   if (Error err = json::Marshal(login, &out)) ...;
//
// Reading (`Unmarshal`, `UnmarshalWithOptions`):
//   - member names match field keys exactly first, then without regard to ASCII case; members in
//     document order, so a repeated member takes its last value and a repeated object merges;
//   - members without a field are ignored, or with `strict` rejected: UnknownFieldError
//     "json: unknown field \"foo\"";
//   - null leaves a field as it is (a Value field holds it as a null value, a custom codec gets
//     the bytes "null"); a null list element or map member becomes a zero value;
//   - integer fields take integer literals in their range only, float fields any number; a value
//     of the wrong kind is a TypeMismatchError with the field's path, e.g. "json: cannot unmarshal
//     string into Go struct field ProxyBaseConfig.localPort of type int";
//   - strings: escapes resolved, invalid UTF-8 and lone surrogates read as U+FFFD;
//   - the text is checked whole before anything is stored, so after a syntax error (SyntaxError,
//     with its byte offset) the target is untouched; after any other error it holds what was read;
//   - plain reading takes exactly one value with white space around it; strict reading takes the
//     first value and ignores what follows (empty input: kEOF, a cut value: kErrUnexpectedEOF);
//   - nesting deeper than `max_depth` (1000) and input above `max_size` (64 MiB) are refused, so
//     hostile input costs bounded time and memory and no deep recursion.
//
// Writing (`Marshal`, `MarshalIndent`): fields in declaration order with inline records' members
// in place; kOmitEmpty members left out when empty; records always written; maps in key order;
// bytes as standard Base64 with padding; strings with ", \, control characters, <, >, &, U+2028,
// U+2029 escaped and invalid UTF-8 written as \ufffd; floats in the shortest form that reads back
// (NaN and infinities: UnsupportedValueError). Compact, or indented as `MarshalIndent` says.
//
// All functions are safe to call from any number of threads at once on different targets.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/codec.h"
#include "base/json/errors.h"
#include "base/json/record.h"

namespace qev::base::json {

namespace internal {
// Checks the size, the syntax and what follows the first value; gives the part of the input
// that holds the value, to bind from.
Error CheckInput(std::string_view data, const DecodeOptions& options, std::string_view* value);
}  // namespace internal

template <class T>
Error UnmarshalWithOptions(std::string_view data, T* out, const DecodeOptions& options) {
  if (out == nullptr) return NewError("json: Unmarshal(nil)");
  std::string_view value;
  if (Error err = internal::CheckInput(data, options, &value)) return err;
  Decoder decoder(value, options);
  internal::DecodeInto(decoder, *out);
  return decoder.Result();
}

template <class T>
Error Unmarshal(std::string_view data, T* out) {
  return UnmarshalWithOptions(data, out, DecodeOptions{});
}

// Writes `value` compactly into `*out` (replacing what it held). On error `*out` is unspecified.
template <class T>
Error Marshal(const T& value, std::string* out) {
  out->clear();
  Encoder encoder(out);
  internal::EncodeFrom(encoder, value);
  return encoder.error();
}

// Appends the indented form of the valid JSON text `compact`: every element of an object or array
// on a line of its own that starts with `prefix` and one `indent` per level of nesting; empty
// objects and arrays stay "{}" and "[]"; a blank after each colon; no prefix before the first
// line and no line feed after the last.
Error Indent(std::string* out, std::string_view compact, std::string_view prefix,
             std::string_view indent);

// `Marshal`, then `Indent`: MarshalIndent(v, &out, "", "  ") gives two blanks per level.
template <class T>
Error MarshalIndent(const T& value, std::string* out, std::string_view prefix,
                    std::string_view indent) {
  std::string compact;
  if (Error err = Marshal(value, &compact)) return err;
  out->clear();
  return Indent(out, compact, prefix, indent);
}

}  // namespace qev::base::json
