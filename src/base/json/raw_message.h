// RawMessage: one JSON value kept undecoded, as its exact bytes.
//
// As a field it takes the value's bytes as they stand in the input (without the white space
// around it; a JSON null is kept as "null"), and writes them back compacted, or "null" when it
// holds nothing. Used for values whose shape is decided later (typed records chosen by a "type"
// member, lists of records decoded one by one).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qev::base::json {

class RawMessage {
 public:
  static constexpr std::string_view kJsonTypeName = "json.RawMessage";

  RawMessage() = default;
  explicit RawMessage(std::string bytes) : bytes_(std::move(bytes)) {}

  const std::string& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }

  // Stores a copy of `raw`, replacing what was stored.
  Error UnmarshalJSON(std::string_view raw) {
    bytes_.assign(raw);
    return {};
  }
  // Appends the stored bytes, or "null" when none are stored.
  Error MarshalJSON(std::string& out) const {
    out += bytes_.empty() ? std::string_view("null") : std::string_view(bytes_);
    return {};
  }

  bool operator==(const RawMessage&) const = default;

 private:
  std::string bytes_;
};

}  // namespace qev::base::json
