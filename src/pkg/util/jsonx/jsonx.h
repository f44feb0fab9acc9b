// JSON reading and writing of the configuration records.
//
// A thin layer over the JSON core (base/json/json.h), with the entry points the configuration
// code is written against. The rules are the core's:
//   - reading matches member names to field keys without regard to case, applies members in
//     document order (a repeated member takes its last value), leaves a field as it is for a JSON
//     null, and takes numbers only when they fit the field;
//   - `Unmarshal`, and `UnmarshalWithOptions` without `strict`, read exactly one value (white
//     space around it allowed) and ignore members without a field;
//   - strict `UnmarshalWithOptions` rejects members without a field and reads only the first
//     value, without looking at what follows it;
//   - `Marshal` writes compactly, fields in declaration order with inline records in place, empty
//     (omit) members left out, maps in key order, and <, >, &, U+2028 and U+2029 escaped.
//
// Errors are the core's kinds (json/errors.h), so a type mismatch stays findable with
// `base::As<base::json::TypeMismatchError>` through any wrapping.
// All functions may be called from any number of threads at once on different targets.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json/json.h"
#include "base/json/raw_message.h"

namespace qev::util::jsonx {

// One JSON value kept undecoded: written back as its bytes, or null when it holds none.
using RawMessage = base::json::RawMessage;

template <class T>
std::pair<std::string, base::Error> Marshal(const T& value) {
  std::pair<std::string, base::Error> result;
  result.second = base::json::Marshal(value, &result.first);
  if (result.second) result.first.clear();
  return result;
}

template <class T>
base::Error UnmarshalWithOptions(std::string_view data, T* target, bool strict) {
  base::json::DecodeOptions options;
  options.strict = strict;
  return base::json::UnmarshalWithOptions(data, target, options);
}

template <class T>
base::Error Unmarshal(std::string_view data, T* target) {
  return UnmarshalWithOptions(data, target, false);
}

}  // namespace qev::util::jsonx
