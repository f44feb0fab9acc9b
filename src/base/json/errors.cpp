/*
 * Puts together message texts from the parts that the error objects store, and makes syntax
 * errors.
 */
#include "base/json/errors.h"

#include "base/strings.h"

namespace qev::base::json {

std::string TypeMismatchError::Message() const {
  std::string text = "json: cannot unmarshal " + value_;
  // Both are empty for a value outside any record, which gives "json: cannot unmarshal string into
  // Go value of type int".
  if (!struct_name_.empty() || !field_.empty()) {
    text += " into Go struct field " + struct_name_ + "." + field_;
  } else {
    text += " into Go value";
  }
  return text + " of type " + type_name_;
}

std::string UnknownFieldError::Message() const {
  return "json: unknown field " + Quote(name_);
}

Error NewSyntaxError(std::string message, int64_t offset) {
  return MakeError<SyntaxError>(std::move(message), offset);
}

}  // namespace qev::base::json
