/*
 * Turns INI text into sections of key-value pairs that keep their order of first appearance.
 * `Parse` walks the text once, carrying a pointer to the section that keys currently go to, and
 * stops at the first malformed line. Sections and files each pair a vector, which holds the order,
 * with a map for lookup by name, so entries are added through `Set` and `GetOrAdd`, which update
 * both.
 */
#include "platform/ini/ini.h"

#include "base/format.h"

namespace qev::platform::ini {
namespace {

// Trims the blanks (spaces, tabs) and line ends around `text`.
std::string_view Trim(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view Unquote(std::string_view value) {
  // The length check keeps a lone quote character as a value: it would otherwise match itself as
  // both ends.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

// The pointer leads into `keys_`, so a later `Set` that adds a key may invalidate it.
const std::string* Section::Find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &keys_[it->second].second;
}

std::string Section::Value(std::string_view key) const {
  const std::string* value = Find(key);
  return value ? *value : std::string();
}

void Section::Set(std::string_view key, std::string value) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    keys_[it->second].second = std::move(value);
    return;
  }
  // The index is taken before the append, so it is the new pair's position; it stays right because
  // keys are never removed.
  index_.emplace(std::string(key), keys_.size());
  keys_.emplace_back(std::string(key), std::move(value));
}

File::File() {
  GetOrAdd(kDefaultSection);
}

Section* File::Find(std::string_view name) {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second;
}

const Section* File::Find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second;
}

// Sections live behind unique_ptr, so the pointers in `index_`, and the one `Parse` holds, survive
// growth of the vector.
Section& File::GetOrAdd(std::string_view name) {
  if (Section* found = Find(name)) return *found;
  sections_.push_back(std::make_unique<Section>(std::string(name)));
  index_.emplace(std::string(name), sections_.back().get());
  return *sections_.back();
}

ParseResult Parse(std::string_view content) {
  ParseResult out;
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  // Never null, since the constructor of File adds this section.
  Section* section = out.file.Find(kDefaultSection);
  size_t line_number = 0;
  while (!content.empty()) {
    size_t end = content.find('\n');
    std::string_view line = Trim(content.substr(0, end));
    // Consumed before any `continue`, or a skipped line would loop forever; the last line may have
    // no line end.
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    line_number++;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // The header is shown, quoted, but not what follows it: that may be a key with a secret.
      size_t close = line.rfind(']');
      if (close == std::string_view::npos) {
        out.err = base::Errorf("ini: line %d: unterminated section header (no \"]\"): %q",
                               line_number, line);
        return out;
      }
      std::string_view after = Trim(line.substr(close + 1));
      if (!after.empty() && after.front() != '#' && after.front() != ';') {
        out.err = base::Errorf("ini: line %d: text after the section header %q", line_number,
                               line.substr(0, close + 1));
        return out;
      }
      std::string_view name = Trim(line.substr(1, close - 1));
      if (name.empty()) {
        out.err = base::Errorf("ini: line %d: empty section name: %q", line_number, line);
        return out;
      }
      section = &out.file.GetOrAdd(name);
      continue;
    }
    size_t delimiter = line.find_first_of("=:");
    std::string_view key = Trim(line.substr(0, delimiter));
    // Only a delimiter at position 0 gets here: a trimmed, non-empty line without one is all key.
    if (key.empty()) {
      // Not the line itself: its value may be a secret.
      out.err = base::Errorf("ini: line %d: empty key name before %q", line_number,
                             line.substr(delimiter, 1));
      return out;
    }
    if (delimiter == std::string_view::npos) {
      section->Set(key, "true");
    } else {
      // Trimming comes before unquoting, so blanks inside the quotes are kept.
      section->Set(key, std::string(Unquote(Trim(line.substr(delimiter + 1)))));
    }
  }
  return out;
}

}  // namespace qev::platform::ini
