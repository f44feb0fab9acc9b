// Field tables: how a C++ record maps to a JSON object.
//
// A record type gets its table once, from a function found by argument-dependent lookup in the
// record's namespace (declare it in the header, define it in one .cpp):
//
//   struct TLSConfig { std::string cert_file; bool use_system_ca = false; };
//   const json::Record& JsonRecord(const TLSConfig*);
//
//   const json::Record& JsonRecord(const TLSConfig*) {
//     static const json::Record record("v1.TLSConfig", {
//         json::Field::Of<&TLSConfig::cert_file>("certFile", json::kOmitEmpty),
//         json::Field::Of<&TLSConfig::use_system_ca>("useSystemCa", json::kOmitEmpty),
//     });
//     return record;
//   }
//
// Declare `JsonRecord` right after the record, before any other table or call uses the type.
// `Field::Inline<&R::member>()` puts the members of a nested record in place (no key of its own);
// `Field::InlineBase<R, Base>()` does the same for a base class.
// The type name ("v1.TLSConfig") is the one error texts show; its last segment is the record's
// name in field paths ("TLSConfig.certFile"). Plain types are named as the texts expect them:
// int (32-bit) "int", int64_t "int64", uint16_t "uint16", double "float64", std::string "string".
//
// Member types and their JSON forms:
//   bool                                 true / false
//   integers of any width                numbers; reading takes integer literals in range only
//   double, float                        numbers in the shortest form that reads back
//   std::string                          strings
//   std::vector<uint8_t> (base::Bytes)   a string: standard Base64 with padding
//   std::vector<T>                       arrays (an empty one is written "[]")
//   std::map<std::string, T>             objects, written in key order
//   std::optional<T>                     T, or absent (null when written without kOmitEmpty);
//                                        std::optional<bool> is the optional boolean
//   records with a table                 objects, always written (kOmitEmpty never drops them)
//   json::Value                          any JSON value (the generic tree)
//   custom codecs                        types with their own reading and writing:
//                                          Error UnmarshalJSON(std::string_view raw);
//                                          Error MarshalJSON(std::string& out) const;  // appends
//                                        `raw` is the value's exact bytes, "null" included; the
//                                        written text is checked and compacted. A custom type
//                                        may have one of the two and a table for the other
//                                        direction, and may name itself for error texts with
//                                        `static constexpr std::string_view kJsonTypeName`.
//
// kOmitEmpty leaves a member out when it is false, 0, "", an empty list or map, an absent
// optional, an empty RawMessage or a null Value; records and other custom types are never empty.
//
// The table is also there for other generic code (cloning, completing defaults, comparisons):
// `fields()` lists the declared fields with their kinds (`TypeInfo`), and `Field::Get<M>` gives
// typed access to a member. A field may carry a default, `Field::Of<&R::m>("key", flags, value)`,
// which `Field::FillDefault` puts into an empty member; reading and writing ignore it.
//
// Tables are built on first use (thread-safe) and never change afterwards; any number of threads
// may use them at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace qev::base::json {

class Decoder;
class Encoder;
class Record;
class Value;
class RawMessage;

enum class Kind : uint8_t {
  kBool,
  kInt,   // signed integer
  kUint,  // unsigned integer
  kFloat,
  kString,
  kBytes,     // std::vector<uint8_t>
  kList,      // std::vector<T>: elem
  kMap,       // std::map<std::string, T>: elem
  kOptional,  // std::optional<T>: elem
  kRecord,    // a type with a table: record()
  kCustom,    // a type with its own UnmarshalJSON/MarshalJSON (record() set when it has a table)
  kValue,     // json::Value
};

// What the JSON layer knows about a C++ type. One static instance per type (`TypeOf<T>()`), so
// two TypeInfo are the same type exactly when their addresses are equal.
struct TypeInfo {
  Kind kind;
  uint8_t size = 0;                     // kInt, kUint, kFloat: the width in bytes
  const TypeInfo* elem = nullptr;       // kList, kMap, kOptional
  const Record& (*record)() = nullptr;  // kRecord (and kCustom with a table)
  std::string_view custom_name;         // kCustom: its own name, when it gives one
};

// The type's name as error texts show it: "int", "int64", "uint16", "float64", "string", "bool",
// "[]uint8", "[]string", "map[string]string", "v1.TLSConfig" (an optional shows its element).
std::string TypeName(const TypeInfo& type);

template <class T>
const TypeInfo& TypeOf();

enum FieldFlags : uint8_t {
  kNoFlags = 0,
  kOmitEmpty = 1 << 0,  // leave the member out when empty
  kInline = 1 << 1,     // set by Field::Inline: the nested record's members in place
};

// One declared field of a record.
class Field {
 public:
  template <auto Member>
  static Field Of(std::string_view key, uint8_t flags = kNoFlags);
  // A field with a default value, which `FillDefault` puts into the member when it is empty (as
  // kOmitEmpty judges it): for records that complete their own defaults from their table.
  template <auto Member, class D>
  static Field Of(std::string_view key, uint8_t flags, const D& default_value);
  template <auto Member>
  static Field Inline();
  // The members of a base class in place, for records that derive from another record. Name the
  // base's members this way, never with Of<&Derived::base_member>: such a pointer belongs to the
  // base class and would be applied to the derived object unadjusted.
  template <class Derived, class Base>
  static Field InlineBase();

  std::string_view key() const { return key_; }  // empty for an inline field
  uint8_t flags() const { return flags_; }
  bool omit_empty() const { return flags_ & kOmitEmpty; }
  bool is_inline() const { return flags_ & kInline; }
  const TypeInfo& type() const { return *type_; }

  // The member inside `record` (which must be of the field's record type).
  void* Member(void* record) const { return access_(record); }
  const void* Member(const void* record) const { return access_(const_cast<void*>(record)); }
  // Typed access: nullptr when the member is not of type M.
  template <class M>
  M* Get(void* record) const {
    return type_ == &TypeOf<M>() ? static_cast<M*>(Member(record)) : nullptr;
  }
  template <class M>
  const M* Get(const void* record) const {
    return type_ == &TypeOf<M>() ? static_cast<const M*>(Member(record)) : nullptr;
  }

  // Whether kOmitEmpty would leave the member of `record` out.
  bool IsEmpty(const void* record) const { return is_empty_(Member(record)); }

  bool has_default() const { return fill_default_ != nullptr; }
  // Sets the member of `record` to the field's default when the member is empty; true when it
  // did, false when it was not empty or the field has no default.
  bool FillDefault(void* record) const {
    return fill_default_ != nullptr && fill_default_(Member(record), default_.get());
  }

 private:
  friend class Record;
  friend class Decoder;
  friend class Encoder;
  Field() = default;

  std::string_view key_;
  uint8_t flags_ = 0;
  const TypeInfo* type_ = nullptr;
  void* (*access_)(void*) = nullptr;
  void (*decode_)(Decoder&, void*) = nullptr;
  void (*encode_)(Encoder&, const void*) = nullptr;
  bool (*is_empty_)(const void*) = nullptr;
  std::shared_ptr<const void> default_;                 // a value of the member's type
  bool (*fill_default_)(void*, const void*) = nullptr;  // set only with a default
};

// The table of one record type.
class Record {
 public:
  // A member as JSON sees it: a field of the record or of an inline record inside it, with the
  // way from the outer record to it.
  struct Member {
    const Field* field;
    std::string key;                     // the JSON key
    std::string quoted_key;              // "\"key\":", ready to write
    std::vector<void* (*)(void*)> path;  // accessors of the inline records on the way, outer first
    int depth;                           // 0 for the record's own fields

    void* Resolve(void* record) const;
    const void* Resolve(const void* record) const { return Resolve(const_cast<void*>(record)); }
  };

  Record(std::string_view type_name, std::initializer_list<Field> fields);
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  std::string_view type_name() const { return type_name_; }
  // The last segment of the type name: "TLSConfig" for "v1.TLSConfig".
  std::string_view struct_name() const { return struct_name_; }
  // The declared fields, inline ones as one field each.
  std::span<const Field> fields() const { return fields_; }
  // The JSON members in writing order: inline records' members in place. A key that two inline
  // records at the same depth both declare belongs to neither; a shallower one wins.
  std::span<const Member> members() const { return members_; }
  // The member for a key: the exact key first, then the first one equal without regard to ASCII
  // case; nullptr when none.
  const Member* Find(std::string_view key) const;

 private:
  void Flatten(const Record& inner, void* (*access)(void*), int depth,
               std::vector<Member>& out) const;

  std::string_view type_name_;
  std::string_view struct_name_;
  std::vector<Field> fields_;
  std::vector<Member> members_;
};

// ---- detection of what a type is ----

namespace internal {

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {
  using Elem = E;
};
template <class T>
struct IsStringMap : std::false_type {};
template <class E, class C, class A>
struct IsStringMap<std::map<std::string, E, C, A>> : std::true_type {
  using Elem = E;
};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {
  using Elem = E;
};

template <class T>
concept HasUnmarshalJSON = requires(T& value, std::string_view raw) {
  { value.UnmarshalJSON(raw) } -> std::same_as<Error>;
};
template <class T>
concept HasMarshalJSON = requires(const T& value, std::string& out) {
  { value.MarshalJSON(out) } -> std::same_as<Error>;
};
template <class T>
concept HasRecord = requires {
  { JsonRecord(static_cast<const T*>(nullptr)) } -> std::same_as<const Record&>;
};
template <class T>
concept HasTypeName = requires {
  { T::kJsonTypeName } -> std::convertible_to<std::string_view>;
};
template <class T>
concept IsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                    !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;

template <class T>
const Record& RecordOf() {
  return JsonRecord(static_cast<const T*>(nullptr));
}

template <class T>
TypeInfo MakeTypeInfo() {
  TypeInfo info{};
  if constexpr (std::is_same_v<T, bool>) {
    info.kind = Kind::kBool;
  } else if constexpr (IsInteger<T>) {
    info.kind = std::is_signed_v<T> ? Kind::kInt : Kind::kUint;
    info.size = sizeof(T);
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "float or double");
    info.kind = Kind::kFloat;
    info.size = sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string>) {
    info.kind = Kind::kString;
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    info.kind = Kind::kBytes;
  } else if constexpr (IsVector<T>::value) {
    info.kind = Kind::kList;
    info.elem = &TypeOf<typename IsVector<T>::Elem>();
  } else if constexpr (IsStringMap<T>::value) {
    info.kind = Kind::kMap;
    info.elem = &TypeOf<typename IsStringMap<T>::Elem>();
  } else if constexpr (IsOptional<T>::value) {
    info.kind = Kind::kOptional;
    info.elem = &TypeOf<typename IsOptional<T>::Elem>();
  } else if constexpr (std::is_same_v<T, Value>) {
    info.kind = Kind::kValue;
  } else if constexpr (HasUnmarshalJSON<T> || HasMarshalJSON<T>) {
    static_assert((HasUnmarshalJSON<T> && HasMarshalJSON<T>) || HasRecord<T>,
                  "a custom codec needs both UnmarshalJSON and MarshalJSON, or a table");
    info.kind = Kind::kCustom;
    if constexpr (HasRecord<T>) info.record = &RecordOf<T>;
    if constexpr (HasTypeName<T>) info.custom_name = T::kJsonTypeName;
  } else {
    static_assert(HasRecord<T>, "no JSON form for this type: give it a JsonRecord table");
    info.kind = Kind::kRecord;
    info.record = &RecordOf<T>;
  }
  return info;
}

template <class T>
struct MemberPointer;
template <class R, class M>
struct MemberPointer<M R::*> {
  using RecordType = R;
  using MemberType = M;
};

template <auto Member>
void* Access(void* record) {
  using MP = MemberPointer<decltype(Member)>;
  return &(static_cast<typename MP::RecordType*>(record)->*Member);
}

template <class T>
bool IsEmptyValue(const T& value);

template <class T>
void DecodeInto(Decoder& d, T& value);
template <class T>
void EncodeFrom(Encoder& e, const T& value);

template <class T>
void DecodeErased(Decoder& d, void* value) {
  DecodeInto(d, *static_cast<T*>(value));
}
template <class T>
void EncodeErased(Encoder& e, const void* value) {
  EncodeFrom(e, *static_cast<const T*>(value));
}
template <class T>
bool IsEmptyErased(const void* value) {
  return IsEmptyValue(*static_cast<const T*>(value));
}
template <class T>
bool FillDefaultErased(void* member, const void* default_value) {
  T& m = *static_cast<T*>(member);
  if (!IsEmptyValue(m)) return false;
  m = *static_cast<const T*>(default_value);
  return true;
}

}  // namespace internal

template <class T>
const TypeInfo& TypeOf() {
  static const TypeInfo info = internal::MakeTypeInfo<T>();
  return info;
}

template <auto Member>
Field Field::Of(std::string_view key, uint8_t flags) {
  using M = typename internal::MemberPointer<decltype(Member)>::MemberType;
  Field f;
  f.key_ = key;
  f.flags_ = flags & kOmitEmpty;
  f.type_ = &TypeOf<M>();
  f.access_ = &internal::Access<Member>;
  f.decode_ = &internal::DecodeErased<M>;
  f.encode_ = &internal::EncodeErased<M>;
  f.is_empty_ = &internal::IsEmptyErased<M>;
  return f;
}

template <auto Member, class D>
Field Field::Of(std::string_view key, uint8_t flags, const D& default_value) {
  using M = typename internal::MemberPointer<decltype(Member)>::MemberType;
  static_assert(std::is_constructible_v<M, const D&>, "the default must fit the member's type");
  Field f = Of<Member>(key, flags);
  f.default_ = std::make_shared<const M>(M(default_value));
  f.fill_default_ = &internal::FillDefaultErased<M>;
  return f;
}

template <auto Member>
Field Field::Inline() {
  using M = typename internal::MemberPointer<decltype(Member)>::MemberType;
  static_assert(
      internal::HasRecord<M> && !internal::HasUnmarshalJSON<M> && !internal::HasMarshalJSON<M>,
      "only a record with a table and no codec of its own can be inline");
  Field f = Of<Member>("", kNoFlags);
  f.flags_ = kInline;
  return f;
}

template <class Derived, class Base>
Field Field::InlineBase() {
  static_assert(std::is_base_of_v<Base, Derived>, "InlineBase needs a base class of the record");
  static_assert(internal::HasRecord<Base>, "the base class needs a table");
  Field f;
  f.flags_ = kInline;
  f.type_ = &TypeOf<Base>();
  f.access_ = [](void* record) -> void* {
    return static_cast<Base*>(static_cast<Derived*>(record));
  };
  f.decode_ = &internal::DecodeErased<Base>;
  f.encode_ = &internal::EncodeErased<Base>;
  f.is_empty_ = &internal::IsEmptyErased<Base>;
  return f;
}

}  // namespace qev::base::json
