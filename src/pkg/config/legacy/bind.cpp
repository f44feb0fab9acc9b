/*
 * Turns the text of INI values into integers, booleans and lists for the bindings in bind.h. The
 * scalar parsers write their output only on success, which is how a member keeps its earlier value
 * when the text does not read.
 */
#include "pkg/config/legacy/bind.h"

#include <charconv>

#include "base/strings.h"

namespace qev::config::legacy::internal {

bool ParseInt(std::string_view text, int64_t* out) {
  // `std::from_chars` takes a minus sign but no plus sign, so the plus is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: "80x" stops at "x" and fails.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
  *out = value;
  return true;
}

bool ParseBool(std::string_view text, bool* out) {
  static constexpr std::string_view kTrue[] = {"1",   "t",   "T",   "true", "TRUE", "True", "y",
                                               "yes", "YES", "Yes", "on",   "ON",   "On"};
  static constexpr std::string_view kFalse[] = {"0",  "f",  "F",  "false", "FALSE", "False", "n",
                                                "no", "NO", "No", "off",   "OFF",   "Off"};
  for (bool value : {true, false}) {
    for (std::string_view spelling : value ? kTrue : kFalse) {
      if (text == spelling) {
        *out = value;
        return true;
      }
    }
  }
  return false;
}

std::vector<std::string> ParseList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::string element;
  // Runs one step past the end so that the last element is flushed like the others: "a\,b, c"
  // gives "a,b" and "c", and "a," gives "a" and an empty element.
  for (size_t i = 0; i <= text.size(); i++) {
    if (i < text.size() && text[i] == '\\' && i + 1 < text.size() && text[i + 1] == ',') {
      element += ',';
      i++;
    } else if (i == text.size() || text[i] == ',') {
      out.emplace_back(base::TrimSpace(element));
      element.clear();
    } else {
      element += text[i];
    }
  }
  return out;
}

}  // namespace qev::config::legacy::internal
