#include "pkg/config/types/types.h"

#include <cmath>

#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"

namespace qev::config::types {
namespace {

constexpr int64_t kMB = 1024 * 1024;
constexpr int64_t kKB = 1024;

base::Error NumberError(std::string_view input, std::string_view reason) {
  return base::NewError("strconv.ParseFloat: parsing " + base::Quote(input) + ": " +
                        std::string(reason));
}

// Whether `text` is a decimal number: an optional sign, digits with an optional fraction (or a
// fraction alone), and an optional exponent. Infinities, NaN and hexadecimal forms are not.
bool IsDecimal(std::string_view text) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') i++;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
  size_t whole = digits();
  size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    i++;
    fraction = digits();
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    i++;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

std::pair<double, base::Error> ParseDecimal(std::string_view text) {
  if (!IsDecimal(text)) return {0, NumberError(text, "invalid syntax")};
  double value = 0;
  // A number too small for a double reads as zero; one too large is refused.
  if (!base::json::ParseFloat(text[0] == '+' ? text.substr(1) : text, &value)) {
    return {0, NumberError(text, "value out of range")};
  }
  return {value, {}};
}

}  // namespace

base::Error BandwidthQuantity::UnmarshalString(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return {};
  int64_t factor = 0;
  if (text.ends_with("MB")) {
    factor = kMB;
  } else if (text.ends_with("KB")) {
    factor = kKB;
  } else {
    return base::NewError("unit not support");
  }
  auto [number, err] = ParseDecimal(text.substr(0, text.size() - 2));
  if (err) return err;
  // The product must fit the byte count before it is converted: outside the range the
  // conversion would be undefined.
  double bytes = std::trunc(number * static_cast<double>(factor));
  if (!(bytes >= -0x1p63 && bytes < 0x1p63)) {
    return base::Errorf("bandwidth %s is out of range", text);
  }
  s_.assign(text);
  i_ = static_cast<int64_t>(bytes);
  return {};
}

base::Error BandwidthQuantity::MarshalJSON(std::string& out) const {
  out += '"';
  out += s_;
  out += '"';
  return {};
}

base::Error BandwidthQuantity::UnmarshalJSON(std::string_view raw) {
  if (raw == "null") return {};
  std::string text;
  if (base::Error err = base::json::Unmarshal(raw, &text)) return err;
  return UnmarshalString(text);
}

std::pair<BandwidthQuantity, base::Error> NewBandwidthQuantity(std::string_view text) {
  BandwidthQuantity q;
  base::Error err = q.UnmarshalString(text);
  if (err) return {BandwidthQuantity(), err};
  return {q, {}};
}

bool Equal(const BandwidthQuantity* a, const BandwidthQuantity* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

}  // namespace qev::config::types
