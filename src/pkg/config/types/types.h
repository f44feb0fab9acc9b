// Value types of the configuration records.
//
// `BandwidthQuantity`: a bandwidth written as a decimal number followed by "KB" (1024 bytes) or
// "MB" (1048576 bytes), such as "10MB" or "1.5KB", kept as written beside its byte count (the
// product, truncated toward zero). The empty quantity (empty text, 0 bytes) means that no limit
// is given. In JSON it is a string; null leaves it as it is. A number that is not a finite decimal,
// or a product that does not fit a signed 64-bit count, is refused, so the byte count is always
// well defined.
//
// A quantity is a plain value; concurrent reads are safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qev::config::types {

class BandwidthQuantity {
 public:
  static constexpr std::string_view kJsonTypeName = "types.BandwidthQuantity";

  BandwidthQuantity() = default;

  // Parses `text` (white space around it trimmed) into this quantity. The empty text leaves the
  // quantity as it is; on failure ("unit not support", or the number's error) it is unchanged.
  base::Error UnmarshalString(std::string_view text);

  // The quantity as written ("10MB"), empty when no limit is given.
  const std::string& String() const { return s_; }
  int64_t Bytes() const { return i_; }
  // Equal byte counts ("1024KB" equals "1MB").
  bool Equal(const BandwidthQuantity& other) const { return i_ == other.i_; }

  // The text as written, in double quotes.
  base::Error MarshalJSON(std::string& out) const;
  // A JSON string parsed as above; "null" leaves the quantity as it is.
  base::Error UnmarshalJSON(std::string_view raw);

  // Deep equality of the record: the text and the byte count.
  bool operator==(const BandwidthQuantity&) const = default;

 private:
  std::string s_;  // as written, trimmed
  int64_t i_ = 0;  // bytes
};

// A quantity parsed from `text`, or the empty quantity and the error.
std::pair<BandwidthQuantity, base::Error> NewBandwidthQuantity(std::string_view text);

// Equality of quantities that may be absent: two absent ones are equal, an absent and a present
// one are not, two present ones are when their byte counts are.
bool Equal(const BandwidthQuantity* a, const BandwidthQuantity* b);

}  // namespace qev::config::types
