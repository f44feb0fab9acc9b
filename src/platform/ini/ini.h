// An INI reader for the legacy form of the client configuration file.
//
// Syntax, line by line (a UTF-8 byte-order mark at the start is skipped; lines end in LF or CRLF):
//   - blank lines, and lines whose first non-blank character is "#" or ";", are skipped;
//   - "[name]" opens the section `name` (trimmed, kept verbatim otherwise, e.g. "range:web");
//     after the "]" only a comment may follow; a section named again continues that section;
//   - "key = value" (or "key: value", the earlier delimiter wins) sets a key of the current
//     section; key and value are trimmed, and one pair of matching quotes (" or ') around the
//     whole value is removed; a comment character inside a value belongs to the value;
//   - a line that holds only a key sets that key to "true".
// Keys before the first section header belong to the section "DEFAULT". Names are compared
// exactly (letter case counts). A key set again keeps its place and takes the later value.
// Failures name the line and what is wrong with it, showing a section header but never a key's
// line (its value may be a secret); `file` then holds what the lines before that one gave:
//   ini: line 3: unterminated section header (no "]"): "[web"
//   ini: line 3: text after the section header "[web]"
//   ini: line 3: empty section name: "[ ]"
//   ini: line 3: empty key name before "="
//
// A File is a plain value with no shared state; reading and changing different files from any
// number of tasks is safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qev::platform::ini {

inline constexpr std::string_view kDefaultSection = "DEFAULT";

class Section {
 public:
  explicit Section(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  // Keys with their values, in the order they first appeared.
  const std::vector<std::pair<std::string, std::string>>& Keys() const { return keys_; }
  // The value of `key`, or nullptr when the section has no such key.
  const std::string* Find(std::string_view key) const;
  // The value of `key`, empty when absent.
  std::string Value(std::string_view key) const;
  // Sets `key` (in place when present, else last).
  void Set(std::string_view key, std::string value);

 private:
  std::string name_;
  std::vector<std::pair<std::string, std::string>> keys_;
  std::map<std::string, size_t, std::less<>> index_;
};

class File {
 public:
  File();

  // Every section in the order it first appeared, "DEFAULT" first (present even when empty).
  const std::vector<std::unique_ptr<Section>>& Sections() const { return sections_; }
  Section* Find(std::string_view name);
  const Section* Find(std::string_view name) const;
  // The section `name`, added last when there is none.
  Section& GetOrAdd(std::string_view name);

 private:
  std::vector<std::unique_ptr<Section>> sections_;
  std::map<std::string, Section*, std::less<>> index_;
};

struct [[nodiscard]] ParseResult {
  File file;
  base::Error err;
};

ParseResult Parse(std::string_view content);

}  // namespace qev::platform::ini
