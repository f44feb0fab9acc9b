// YAML through yaml-cpp, whose exceptions stop here. yaml-cpp gives every scalar as text with
// its tag ("?" for plain, "!" for quoted); the core schema is applied here.
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/format.h"
#include "base/json/reader.h"
#include "pkg/config/tree.h"

namespace qev::config::internal {
namespace {

using base::json::Value;

// Empty text fails, which is what rejects a bare "0x", a lone sign and an exponent without digits
// in the callers.
bool AllOf(std::string_view text, bool (*digit)(char)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!digit(c)) return false;
  }
  return true;
}
bool IsDec(char c) {
  return c >= '0' && c <= '9';
}
bool IsOct(char c) {
  return c >= '0' && c <= '7';
}
bool IsHex(char c) {
  return IsDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An integer of the core schema: decimal with an optional sign, 0o octal or 0x hexadecimal.
bool ParseInteger(std::string_view text, Value* out) {
  int base = 10;
  std::string_view digits = text;
  bool negative = false;
  // A prefix counts only at the very start, so "-0x10" takes the decimal branch, fails at the "x",
  // fails as a float too and stays a text.
  if (text.starts_with("0o") || text.starts_with("0x")) {
    base = text[1] == 'o' ? 8 : 16;
    digits.remove_prefix(2);
    if (!AllOf(digits, base == 8 ? IsOct : IsHex)) return false;
  } else {
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!AllOf(digits, IsDec)) return false;
  }
  uint64_t magnitude = 0;
  // The sign is already stripped because from_chars accepts none for an unsigned type. The digits
  // were checked above, so the only failure left is a magnitude beyond 64 bits.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // The sign decides the range. "-9223372036854775808" has magnitude 2^63, one more than
  // INT64_MAX, and is negated in unsigned arithmetic to avoid signed overflow. A positive 2^63 up
  // to 2^64 - 1 is kept as an unsigned value.
  if (ec == std::errc() && !negative && magnitude <= uint64_t(INT64_MAX)) {
    *out = Value::Int(static_cast<int64_t>(magnitude));
  } else if (ec == std::errc() && negative && magnitude <= uint64_t(INT64_MAX) + 1) {
    *out = Value::Int(static_cast<int64_t>(uint64_t{0} - magnitude));
  } else if (ec == std::errc() && !negative) {
    *out = Value::Uint(magnitude);
  } else {
    return false;  // beyond 64 bits: read as a floating-point number below, when it is one
  }
  return true;
}

// A floating-point number of the core schema.
bool ParseFloat(std::string_view text, Value* out) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    double inf = std::numeric_limits<double>::infinity();
    *out = Value::Float(negative ? -inf : inf);
    return true;
  }
  // Compared with the whole text, not the body: NaN takes no sign, so "+.nan" falls through to the
  // digit check and stays a text.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    *out = Value::Float(std::numeric_limits<double>::quiet_NaN());
    return true;
  }
  // [0-9]*(\.[0-9]*)?([eE][-+]?[0-9]+)? with at least one digit before the exponent.
  size_t i = 0, mantissa = 0;
  while (i < body.size() && IsDec(body[i])) i++, mantissa++;
  if (i < body.size() && body[i] == '.') {
    for (i++; i < body.size() && IsDec(body[i]); i++) mantissa++;
  }
  // Refuses ".", "-" and "e5", while "5." and ".5" both pass.
  if (mantissa == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    i++;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) i++;
    if (!AllOf(body.substr(i), IsDec)) return false;
    i = body.size();
  }
  if (i != body.size()) return false;
  double v = 0;
  // The shape is already checked, so a failure here is taken as a number too large for a double:
  // "1e400" becomes infinity and "-1e400" negative infinity. The leading plus is dropped before
  // the call; a minus stays.
  if (!base::json::ParseFloat(text[0] == '+' ? text.substr(1) : text, &v)) {
    v = negative ? -std::numeric_limits<double>::infinity()
                 : std::numeric_limits<double>::infinity();
  }
  *out = Value::Float(v);
  return true;
}

// Whether a scalar with this tag is typed by its text: a plain scalar, or one tagged with a type
// of the core schema other than text. Quoted and otherwise tagged scalars are texts.
bool Resolvable(std::string_view tag) {
  return tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
         tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null";
}

// Tries the narrowest readings first: null, boolean, integer, then float. Integers must come
// before floats, since the float grammar also accepts "10". Whatever matches none of them stays a
// text.
Value Scalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  if (!Resolvable(node.Tag())) return Value::String(text);
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return Value();
  }
  if (text == "true" || text == "True" || text == "TRUE") return Value::Bool(true);
  if (text == "false" || text == "False" || text == "FALSE") return Value::Bool(false);
  Value number;
  if (ParseInteger(text, &number) || ParseFloat(text, &number)) return number;
  return Value::String(text);
}

// Walks the node graph recursively under two limits. An aliased node is walked again at each use,
// so the budget counts visits rather than distinct nodes, and a node that contains itself through
// an alias still ends at a limit. The budget is never refilled, so one converter serves one
// document.
class Converter {
 public:
  explicit Converter(int64_t max_nodes) : max_nodes_(max_nodes), budget_(max_nodes) {}

  // Charges the node before looking at its type, so scalars and nulls count too. On an error `out`
  // may hold a partly built value, which the caller must drop.
  base::Error Convert(const YAML::Node& node, int depth, Value* out) {
    if (base::Error err = Enter(depth)) return err;
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        *out = Scalar(node);
        return {};
      case YAML::NodeType::Sequence: {
        *out = Value::MakeArray();
        for (const YAML::Node& child : node) {
          Value v;
          if (base::Error err = Convert(child, depth + 1, &v)) return err;
          out->Add(std::move(v));
        }
        return {};
      }
      case YAML::NodeType::Map:
        return Mapping(node, depth, out);
      // Null and undefined nodes; an empty text loads as a null node and so gives null.
      default:
        *out = Value();
        return {};
    }
  }

 private:
  // Counts one more node at `depth` against the limits.
  base::Error Enter(int depth) {
    if (--budget_ < 0) {
      return base::Errorf("yaml: document expands to more than %d nodes", max_nodes_);
    }
    // The root is at depth 0, so a node at depth 100 passes and one at 101 fails.
    if (depth > kMaxYAMLDepth) {
      return base::Errorf("yaml: document nests deeper than %d levels", kMaxYAMLDepth);
    }
    return {};
  }

  // A quoted "<<" carries the tag "!" and is therefore an ordinary key.
  static bool IsMergeKey(const YAML::Node& key) {
    return key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<";
  }

  // Fills `out` in two passes: the mapping's own keys first, then the merges. It does not charge
  // the mapping itself; Convert and Merge call Enter before coming here.
  base::Error Mapping(const YAML::Node& node, int depth, Value* out) {
    *out = Value::MakeObject();
    std::unordered_set<std::string> keys;
    // Held back until all own keys are known, so the place of "<<" does not matter: {<<: {a: 1},
    // a: 2} gives a = 2.
    std::vector<YAML::Node> merges;
    for (const auto& entry : node) {
      if (IsMergeKey(entry.first)) {
        merges.push_back(entry.second);
        continue;
      }
      std::string key;
      if (entry.first.IsNull()) {
        key = "null";
      } else if (entry.first.IsScalar()) {
        // Keys keep their spelling and are not typed: 0x10 as a key stays "0x10".
        key = entry.first.Scalar();
      } else {
        return Located(entry.first.Mark(), "mapping keys must be scalars");
      }
      Value v;
      if (base::Error err = Convert(entry.second, depth + 1, &v)) return err;
      // Must come before the next line, which moves the key away.
      keys.insert(key);
      out->Add(std::move(key), std::move(v));
    }
    // Merged mappings add only the keys not set so far; the earlier of two merged mappings wins.
    for (const YAML::Node& merge : merges) {
      if (merge.IsMap()) {
        if (base::Error err = Merge(merge, depth, keys, out)) return err;
        continue;
      }
      if (!merge.IsSequence()) return Located(merge.Mark(), "merge value must be a mapping");
      for (const YAML::Node& each : merge) {
        if (!each.IsMap()) return Located(each.Mark(), "merge value must be a mapping");
        if (base::Error err = Merge(each, depth, keys, out)) return err;
      }
    }
    return {};
  }

  // Builds the source as a full mapping first, so merges inside it are resolved before its keys
  // are offered to `out`. Keys that lose are still converted and charged to the budget.
  base::Error Merge(const YAML::Node& source, int depth, std::unordered_set<std::string>& keys,
                    Value* out) {
    Value merged;
    if (base::Error err = Enter(depth + 1)) return err;
    if (base::Error err = Mapping(source, depth + 1, &merged)) return err;
    for (auto& [key, value] : merged.object()) {
      // The set is shared by all merges of one mapping, so a key taken from one blocks the later
      // ones: <<: [{a: 1}, {a: 2, b: 3}] gives a = 1 and b = 3.
      if (keys.insert(key).second) out->Add(key, std::move(value));
    }
    return {};
  }

  // The library counts lines and columns from 0, hence the added 1. A null mark has no position,
  // so none is printed.
  static base::Error Located(const YAML::Mark& mark, std::string_view message) {
    if (mark.is_null()) return base::Errorf("yaml: %s", message);
    return base::Errorf("yaml: line %d, column %d: %s", mark.line + 1, mark.column + 1, message);
  }

  // Kept apart from the budget, which runs down, so the error can name the full limit.
  int64_t max_nodes_;
  int64_t budget_;
};

}  // namespace

std::pair<Value, base::Error> ParseYAML(std::string_view content) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(content));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return {Value(), base::Errorf("yaml: %s", e.msg)};
    return {Value(), base::Errorf("yaml: line %d, column %d: %s", e.mark.line + 1,
                                  e.mark.column + 1, e.msg)};
  }
  Value tree;
  try {
    // A text of 1000 bytes may expand to 65536 + 4 * 1000 = 69536 nodes. The walk stays inside a
    // try block because node access can throw as well.
    if (base::Error err = Converter(kYAMLNodesAllowance +
                                    kYAMLNodesPerByte * static_cast<int64_t>(content.size()))
                              .Convert(root, 0, &tree))
      return {Value(), err};
  } catch (const YAML::Exception& e) {
    return {Value(), base::Errorf("yaml: %s", e.msg)};
  }
  return {std::move(tree), {}};
}

}  // namespace qev::config::internal
