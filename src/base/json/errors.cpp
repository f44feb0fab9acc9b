#include "base/json/errors.h"

namespace qev::base::json {
namespace {

// The name in double quotes, with quotes, backslashes and control characters escaped.
std::string QuoteName(const std::string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : name) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string TypeMismatchError::Message() const {
  std::string text = "json: cannot unmarshal " + value_;
  if (!struct_name_.empty() || !field_.empty()) {
    text += " into Go struct field " + struct_name_ + "." + field_;
  } else {
    text += " into Go value";
  }
  return text + " of type " + type_name_;
}

std::string UnknownFieldError::Message() const {
  return "json: unknown field " + QuoteName(name_);
}

Error NewSyntaxError(std::string message, int64_t offset) {
  return MakeError<SyntaxError>(std::move(message), offset);
}

}  // namespace qev::base::json
