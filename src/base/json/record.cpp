/*
 * Flattens a record's declared fields into the members JSON sees, and names types for error texts.
 * The constructor gathers candidates, with Flatten copying in the finished members of each inline
 * record, then drops keys that lack a single shallowest owner; Find and Resolve work on what
 * remains. Members point at Field objects in fields_ vectors, the inline records' own included, so
 * those vectors must not be resized and inner tables must live as long as this one.
 */
#include "base/json/record.h"

#include <cstring>

#include "base/json/writer.h"
#include "base/strings.h"

namespace qev::base::json {

std::string TypeName(const TypeInfo& type) {
  switch (type.kind) {
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      // A 32-bit int is the platform's int; the other widths keep their size in the name.
      switch (type.size) {
        case 1:
          return "int8";
        case 2:
          return "int16";
        case 4:
          return "int";
        default:
          return "int64";
      }
    case Kind::kUint:
      switch (type.size) {
        case 1:
          return "uint8";
        case 2:
          return "uint16";
        case 4:
          return "uint32";
        default:
          return "uint64";
      }
    case Kind::kFloat:
      return type.size == 4 ? "float32" : "float64";
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "[]uint8";
    case Kind::kList:
      return "[]" + TypeName(*type.elem);
    case Kind::kMap:
      return "map[string]" + TypeName(*type.elem);
    case Kind::kOptional:
      return TypeName(*type.elem);
    case Kind::kRecord:
      return std::string(type.record().type_name());
    case Kind::kCustom:
      if (!type.custom_name.empty()) return std::string(type.custom_name);
      if (type.record) return std::string(type.record().type_name());
      return "json.Unmarshaler";
    case Kind::kValue:
      return "interface {}";
  }
  return "?";
}

void* Record::Member::Resolve(void* record) const {
  // Each accessor takes the address the one before it returned, so the order must stay outer to
  // inner. A record's own field has an empty path.
  for (auto access : path) record = access(record);
  return field->Member(record);
}

Record::Record(std::string_view type_name, std::initializer_list<Field> fields)
    : type_name_(type_name), fields_(fields) {
  size_t dot = type_name.rfind('.');
  struct_name_ = dot == std::string_view::npos ? type_name : type_name.substr(dot + 1);

  // Every candidate in writing order, then keep for each key only a single shallowest one.
  std::vector<Member> candidates;
  for (const Field& f : fields_) {
    if (f.is_inline()) {
      Flatten(f.type().record(), f.access_, 1, candidates);
      continue;
    }
    Member m{&f, std::string(f.key()), {}, {}, 0};
    candidates.push_back(std::move(m));
  }
  // For one key at depths 1, 0 and 1, the count restarts at depth 0 and ends at 1, so just that
  // candidate stays. At depths 1 and 1 it reaches 2 and both go.
  for (size_t i = 0; i < candidates.size(); ++i) {
    int best = candidates[i].depth;
    int at_best = 0;
    for (const Member& other : candidates) {
      if (other.key != candidates[i].key) continue;
      if (other.depth < best) {
        best = other.depth;
        at_best = 0;
      }
      if (other.depth == best) ++at_best;
    }
    if (candidates[i].depth == best && at_best == 1) members_.push_back(candidates[i]);
  }
  for (Member& m : members_) {
    AppendString(m.quoted_key, m.key);
    m.quoted_key += ':';
  }
}

void Record::Flatten(const Record& inner, void* (*access)(void*), int depth,
                     std::vector<Member>& out) const {
  for (const Member& m : inner.members()) {
    Member copy = m;
    copy.path.insert(copy.path.begin(), access);
    copy.depth += depth;
    // The constructor appends to this text after the selection, so a copy left from the inner
    // table would put the key in twice.
    copy.quoted_key.clear();
    out.push_back(std::move(copy));
  }
}

const Record::Member* Record::Find(std::string_view key) const {
  if (key.empty()) {
    for (const Member& m : members_) {
      if (m.key.empty()) return &m;
    }
  } else {
    for (const Member& m : members_) {
      // Reading the first character needs a non-empty key, which is why the empty key has its own
      // branch.
      if (m.key.size() == key.size() && m.key[0] == key[0] &&
          std::memcmp(m.key.data(), key.data(), key.size()) == 0) {
        return &m;
      }
    }
  }
  // Folding waits until the exact pass has failed for all members; otherwise "Mode" could land on
  // an earlier "mode".
  for (const Member& m : members_) {
    if (EqualFoldASCII(m.key, key)) return &m;
  }
  return nullptr;
}

}  // namespace qev::base::json
