/*
 * Turns arguments into values written straight into variables the caller owns. Defining a flag
 * stores its default in the target and records the pointer with its kind. Parse then looks up each
 * name and hands the text to Set, which converts it by that kind. Flags must be defined before
 * Parse runs, and those read before an error keep their new values.
 */
#include "cmd/qevc-launcher/flags.h"

#include <climits>
#include <cstdint>
#include <string_view>

#include "base/format.h"

namespace qev::cmd::qevc_launcher {
namespace {

// An integer as the usual parser reads it: a sign, then decimal digits, or after 0x, 0o, 0b or
// a leading 0 hexadecimal, octal or binary ones, where "_" may separate digits.
bool ParseInt(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" has no prefix and stays decimal. "010" drops the 0 and gives 8 in base 8; "0x1F"
  // gives 31.
  bool prefixed = s.size() >= 2 && s[0] == '0';
  if (prefixed) {
    char p = static_cast<char>(s[1] | 0x20);
    base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    s.remove_prefix(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  bool after_underscore = false;
  for (char c : s) {
    if (c == '_') {
      // "0b1_0" gives 2, but "1_0" fails for want of a prefix, and so do two underscores in a row.
      if (!prefixed || after_underscore) return false;
      after_underscore = true;
      continue;
    }
    after_underscore = false;
    char lower = static_cast<char>(c | 0x20);
    // 99 is above every base, so the next check refuses any other character, just as it refuses
    // the 8 in "08".
    int d = c >= '0' && c <= '9' ? c - '0' : lower >= 'a' && lower <= 'z' ? lower - 'a' + 10 : 99;
    // Checked before multiplying, because an unsigned overflow would wrap unnoticed.
    if (d >= base || v > (UINT64_MAX - static_cast<uint64_t>(d)) / base) return false;
    v = v * base + static_cast<uint64_t>(d);
  }
  if (after_underscore) return false;
  // The negative side reaches one further, to 2^63. Negating in unsigned arithmetic keeps that
  // value free of signed overflow.
  if (v > (negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX))) return false;
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool ParseBool(const std::string& s, bool* out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The comma expression stores the value and then returns true for "parsed".
    if (s == t) return *out = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

}  // namespace

void FlagSet::String(const std::string& name, std::string* target, const std::string& def,
                     const std::string& usage) {
  *target = def;
  flags_.push_back({name, Kind::kString, target, def, usage});
}

void FlagSet::Int(const std::string& name, int* target, int def, const std::string& usage) {
  *target = def;
  // A default of 0 is kept as empty text, which makes Usage leave it out; false is treated
  // likewise.
  flags_.push_back({name, Kind::kInt, target, def == 0 ? "" : std::to_string(def), usage});
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, const std::string& usage) {
  *target = def;
  flags_.push_back({name, Kind::kBool, target, def ? "true" : "", usage});
}

const FlagSet::Flag* FlagSet::Find(const std::string& name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The casts rely on each defining method pairing its kind with the right pointer type. When the
// text does not parse, the target keeps its value.
bool FlagSet::Set(const Flag& flag, const std::string& value) {
  switch (flag.kind) {
    case Kind::kString:
      *static_cast<std::string*>(flag.target) = value;
      return true;
    case Kind::kInt: {
      int64_t v = 0;
      if (!ParseInt(value, &v) || v < INT_MIN || v > INT_MAX) return false;
      *static_cast<int*>(flag.target) = static_cast<int>(v);
      return true;
    }
    case Kind::kBool:
      return ParseBool(value, static_cast<bool*>(flag.target));
  }
  return false;
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult out;
  size_t i = 0;
  auto error = [&](std::string message) {
    out.outcome = Outcome::kError;
    out.message = std::move(message);
    return out;
  };
  for (; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string name = arg.substr(1);
    if (name[0] == '-') {
      if (name.size() == 1) {
        i++;  // "--" ends the flags
        break;
      }
      name.erase(0, 1);
    }
    // By now one or two dashes are gone, so "---key" still starts with one and is refused.
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + arg);
    bool has_value = false;
    std::string value;
    // Splits at the first "=", so "--key=K=V" gives the value "K=V".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        out.outcome = Outcome::kHelp;
        return out;
      }
      return error("flag provided but not defined: -" + name);
    }
    if (flag->kind == Kind::kBool) {
      if (!has_value) value = "true";
      if (!Set(*flag, value)) {
        return error(base::Sprintf("invalid boolean value %q for -%s: parse error", value, name));
      }
      // The next argument is not consumed, so in "-dry-run false" the word is left over.
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return error("flag needs an argument: -" + name);
      // Taken as it stands, even when it looks like a flag: "-key -dry-run" sets key to
      // "-dry-run".
      value = args[++i];
    }
    if (!Set(*flag, value)) {
      return error(base::Sprintf("invalid value %q for flag -%s: parse error", value, name));
    }
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return out;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag& f : flags_) {
    out += "  -" + f.name;
    if (f.kind == Kind::kString) out += " string";
    if (f.kind == Kind::kInt) out += " int";
    out += "\n    \t" + f.usage;
    if (!f.def.empty()) {
      out += f.kind == Kind::kString ? base::Sprintf(" (default %q)", f.def)
                                     : " (default " + f.def + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace qev::cmd::qevc_launcher
