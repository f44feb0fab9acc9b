// Text formatting with printf-style verbs.
//
//   Sprintf("dial %s: %v", addr, err)          -> "dial 127.0.0.1:7000: connection refused"
//   Sprintf("flags 0x%02x, %d ports", 6, ids)  -> "flags 0x06, [1 2 3] ports"
//   Errorf("login: %w", err)                   -> an error that wraps err (Is/As see it)
//   Sprint("a", 1, 2)                          -> "a1 2"
//
// Verbs: %v (default form), %+v (records with field names), %s, %q (double-quoted with escapes;
// a quoted rune for integers), %d %b %o %x %X %c (integers; %x/%X of text and bytes: two digits
// per byte), %t, %e %f %g (floating point), %w (as %v; Errorf keeps the error as a cause), %T
// (type name), %% (a percent sign). Flags '-', '+', '#', ' ', '0', a width and a precision
// (either may be '*', taken from the arguments) work as in C's printf; widths count characters,
// not bytes. Lists, maps and records apply the verb to each element.
//
// A format without arguments is returned as it stands, so "100%" stays "100%". With arguments,
// mistakes show in the output: "%!d(string=x)" for a verb that does not fit its argument,
// "%!v(MISSING)" for a missing one, "%!(EXTRA int=1)" for arguments left over.
//
// Default forms: integers in decimal; bool true/false; floating point in the shortest form that
// reads back ("1.5", "1e+06"); text as it stands; Error its text ("<nil>" for success); Duration
// compact ("1m0s"); lists "[a b c]" (byte sequences too, except under %s %q %x); maps
// "map[k:v k2:v2]" sorted by key; std::optional its value or "<nil>"; pointers (raw, shared,
// unique) their target or "<nil>"; enums and char their number (%c prints a char as a rune).
//
// Own types print through, in this order of preference:
//   - a function found by argument-dependent lookup:
//       void QevFormat(qev::base::FormatSink& sink, const T& value, const qev::base::FormatSpec&);
//     records use `sink.Record(fs, {{"Name", value.name}, {"Port", value.port}})`, which prints
//     "{web 80}", or "{Name:web Port:80}" under %+v;
//   - a member `std::string String() const`, used for %v %s %q %x %X as a text.
//
// Arguments are referred to, not copied, for the duration of the call only. All functions are
// safe to call from any number of threads at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/strings.h"

namespace qev::base {

// One directive of a format: its verb, flags, width and precision.
struct FormatSpec {
  char32_t verb = 'v';
  bool minus = false;   // '-': pad on the right
  bool plus = false;    // '+': always print a sign
  bool sharp = false;   // '#': alternate form (0x prefix)
  bool space = false;   // ' ': blank for a sign; blanks between hex bytes
  bool zero = false;    // '0': pad with leading zeros
  bool plus_v = false;  // %+v: records print their field names
  int width = -1;       // -1: none
  int precision = -1;   // -1: none
};

class FormatSink;

namespace format_internal {
using FormatFn = void (*)(FormatSink& sink, const void* value, const FormatSpec& fs);
using TypeNameFn = std::string (*)();
}  // namespace format_internal

// A type-erased reference to one argument. Made by `MakeFormatArg`; valid while the referred
// value lives.
class FormatArg {
 public:
  enum class Kind : uint8_t {
    kNil,
    kBool,
    kInt,
    kUint,
    kFloat,
    kString,
    kBytes,
    kError,
    kDuration,
    kCustom
  };

  Kind kind = Kind::kNil;
  bool is_float32 = false;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    struct {
      const char* data;
      size_t size;
    } s;  // kString and kBytes
    const Error* err;
    struct {
      const void* value;
      format_internal::FormatFn format;
    } custom;
  };
  format_internal::TypeNameFn type_name = nullptr;  // for %T and the marks of misused verbs

  FormatArg() : i(0) {}
};

template <class T>
FormatArg MakeFormatArg(const T& value);

// A named field of a record, for FormatSink::Record.
struct FormatField {
  template <class T>
  FormatField(std::string_view field_name, const T& value)
      : name(field_name), arg(MakeFormatArg(value)) {}
  std::string_view name;
  FormatArg arg;
};

// Where a value is formatted: the output of one Sprintf call.
class FormatSink {
 public:
  explicit FormatSink(std::string& out) : out_(out) {}
  FormatSink(const FormatSink&) = delete;
  FormatSink& operator=(const FormatSink&) = delete;

  // Appends text as it stands.
  void Write(std::string_view text) { out_.append(text); }
  void Write(char c) { out_.push_back(c); }
  // Appends text padded to the width of `fs`.
  void WritePadded(std::string_view text, const FormatSpec& fs);
  // Formats one value with the verb and flags of `fs`, as Sprintf does.
  void Format(const FormatArg& arg, const FormatSpec& fs);
  template <class T>
  void Value(const T& value, const FormatSpec& fs) {
    Format(MakeFormatArg(value), fs);
  }
  // Formats a record: "{v1 v2}", or "{Name1:v1 Name2:v2}" under %+v.
  void Record(const FormatSpec& fs, std::initializer_list<FormatField> fields);
  // Writes the mark of a verb that does not fit a value: "%!d(type=value)".
  void BadVerb(const FormatArg& arg, const FormatSpec& fs);

  std::string& out() { return out_; }

 private:
  std::string& out_;
};

// The interpreter behind the templates below. `wrapped`, when given, receives the index of every
// argument formatted with %w.
void AppendFormatArgs(std::string& out, std::string_view format, std::span<const FormatArg> args,
                      std::vector<size_t>* wrapped = nullptr);
void AppendPrintArgs(std::string& out, std::span<const FormatArg> args, bool line);
Error ErrorfArgs(std::string_view format, std::span<const FormatArg> args);

// Appends the formatted text to `out`.
template <class... A>
void AppendSprintf(std::string& out, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    out.append(format);
  } else {
    const FormatArg list[] = {MakeFormatArg(args)...};
    AppendFormatArgs(out, format, list);
  }
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  AppendSprintf(out, format, args...);
  return out;
}

// An error whose text is the formatted text; every error given to %w stays matchable through
// it with Is and As. Without a %w cause it is a plain error of its own identity.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return NewError(std::string(format));
  } else {
    const FormatArg list[] = {MakeFormatArg(args)...};
    return ErrorfArgs(format, list);
  }
}

// The values in default form, a blank between two neighbours when neither is a text.
template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) > 0) {
    const FormatArg list[] = {MakeFormatArg(args)...};
    AppendPrintArgs(out, list, false);
  }
  return out;
}

// The values in default form separated by blanks, then a line feed.
template <class... A>
std::string Sprintln(const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) > 0) {
    const FormatArg list[] = {MakeFormatArg(args)...};
    AppendPrintArgs(out, list, true);
  } else {
    out.push_back('\n');
  }
  return out;
}

// ---- Implementation of MakeFormatArg -------------------------------------------------------

namespace format_internal {

// The qualified name of T as the compiler spells it.
template <class T>
std::string RawTypeName() {
#if defined(_MSC_VER) && !defined(__clang__)
  std::string_view p = __FUNCSIG__;
  size_t start = p.find("RawTypeName<") + 12;
  size_t end = p.rfind(">(void)");
  std::string_view name = p.substr(start, end - start);
  for (std::string_view prefix : {"struct ", "class ", "enum "}) {
    if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  }
  return std::string(name);
#else
  std::string_view p = __PRETTY_FUNCTION__;
  size_t start = p.find("T = ") + 4;
  size_t end = p.find_first_of(";]", start);
  return std::string(p.substr(start, end - start));
#endif
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct SmartPointee {
  using type = void;
};
template <class T>
struct SmartPointee<std::shared_ptr<T>> {
  using type = T;
};
template <class T, class D>
struct SmartPointee<std::unique_ptr<T, D>> {
  using type = T;
};

template <class T>
struct IsChronoDuration : std::false_type {};
template <class R, class P>
struct IsChronoDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept HasQevFormat = requires(FormatSink& sink, const T& value, const FormatSpec& fs) {
  QevFormat(sink, value, fs);
};

template <class T>
concept HasStringMethod = requires(const T& value) {
  { value.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view> && !std::is_pointer_v<T>;

template <class T>
concept ByteSequence =
    std::ranges::contiguous_range<const T> && std::ranges::sized_range<const T> &&
    std::same_as<std::remove_cv_t<std::ranges::range_value_t<const T>>, uint8_t>;

template <class T>
concept MapLike = std::ranges::input_range<const T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <class T>
concept ListLike = std::ranges::input_range<const T> && !MapLike<T>;

template <class T>
concept OrderedMap = MapLike<T> && requires {
  typename T::key_compare;
};

// Formats "text" made by a String() method: a text for %v %s %q %x %X, a mark otherwise.
void FormatStringerText(FormatSink& sink, std::string_view text, const FormatSpec& fs,
                        TypeNameFn type_name);
// Writes "key:value" of a map, after a blank unless it is the first entry.
void WriteMapEntry(FormatSink& sink, bool first, const FormatArg& key, const FormatArg& value,
                   const FormatSpec& fs);

template <class T>
std::string TypeName();

template <class T>
std::string TypeNameOfInteger() {
  std::string name = std::is_signed_v<T> ? "int" : "uint";
  if constexpr (!std::is_same_v<T, int> && !std::is_same_v<T, unsigned>) {
    name += std::to_string(sizeof(T) * 8);
  }
  return name;
}

template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (HasQevFormat<U> || HasStringMethod<U>) {
    return RawTypeName<U>();
  } else if constexpr (std::is_same_v<U, Error>) {
    return "error";
  } else if constexpr (IsChronoDuration<U>::value) {
    return "time.Duration";
  } else if constexpr (std::is_enum_v<U> ||
                       (std::is_class_v<U> && !StringLike<U> && !ByteSequence<U> && !MapLike<U> &&
                        !ListLike<U> && !IsOptional<U>::value &&
                        std::is_void_v<typename SmartPointee<U>::type>)) {
    return RawTypeName<U>();
  } else if constexpr (std::is_integral_v<U>) {
    return TypeNameOfInteger<U>();
  } else if constexpr (std::is_floating_point_v<U>) {
    return sizeof(U) == 4 ? "float32" : "float64";
  } else if constexpr (StringLike<U> || std::is_same_v<U, const char*> ||
                       std::is_same_v<U, char*>) {
    return "string";
  } else if constexpr (ByteSequence<U>) {
    return "[]uint8";
  } else if constexpr (MapLike<U>) {
    return Concat(
        {"map[", TypeName<typename U::key_type>(), "]", TypeName<typename U::mapped_type>()});
  } else if constexpr (ListLike<U>) {
    return Concat({"[]", TypeName<std::ranges::range_value_t<const U>>()});
  } else if constexpr (IsOptional<U>::value) {
    return Concat({"*", TypeName<typename U::value_type>()});
  } else if constexpr (std::is_pointer_v<U>) {
    return Concat({"*", TypeName<std::remove_pointer_t<U>>()});
  } else {
    return Concat({"*", TypeName<typename SmartPointee<U>::type>()});
  }
}

template <class T>
FormatArg Custom(const T& value, FormatFn format) {
  FormatArg arg;
  arg.kind = FormatArg::Kind::kCustom;
  arg.custom.value = &value;
  arg.custom.format = format;
  return arg;
}

template <class P>
void FormatPointee(FormatSink& sink, const void* value, const FormatSpec& fs) {
  const P& p = *static_cast<const P*>(value);
  if (p) {
    sink.Value(*p, fs);
  } else {
    sink.WritePadded("<nil>", fs);
  }
}

template <class L>
void FormatList(FormatSink& sink, const void* value, const FormatSpec& fs) {
  sink.Write('[');
  bool first = true;
  using Element = std::ranges::range_value_t<const L>;
  for (const auto& element : *static_cast<const L*>(value)) {
    if (!first) sink.Write(' ');
    first = false;
    // The cast turns proxy references (std::vector<bool>) into the element type.
    sink.Value(static_cast<const Element&>(element), fs);
  }
  sink.Write(']');
}

template <class M>
void FormatMap(FormatSink& sink, const void* value, const FormatSpec& fs) {
  const M& map = *static_cast<const M*>(value);
  sink.Write("map[");
  if constexpr (OrderedMap<M>) {
    bool first = true;
    for (const auto& [k, v] : map) {
      WriteMapEntry(sink, first, MakeFormatArg(k), MakeFormatArg(v), fs);
      first = false;
    }
  } else {
    std::vector<const typename M::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    bool first = true;
    for (const auto* entry : entries) {
      WriteMapEntry(sink, first, MakeFormatArg(entry->first), MakeFormatArg(entry->second), fs);
      first = false;
    }
  }
  sink.Write(']');
}

template <class T>
void FormatWithQevFormat(FormatSink& sink, const void* value, const FormatSpec& fs) {
  QevFormat(sink, *static_cast<const T*>(value), fs);
}

template <class T>
void FormatWithString(FormatSink& sink, const void* value, const FormatSpec& fs) {
  FormatStringerText(sink, static_cast<const T*>(value)->String(), fs, &TypeName<T>);
}

template <class T>
FormatArg MakeArg(const T& value) {
  FormatArg arg;
  if constexpr (std::is_same_v<T, bool>) {
    arg.kind = FormatArg::Kind::kBool;
    arg.b = value;
  } else if constexpr (HasQevFormat<T>) {
    arg = Custom(value, &FormatWithQevFormat<T>);
  } else if constexpr (HasStringMethod<T>) {
    arg = Custom(value, &FormatWithString<T>);
  } else if constexpr (std::is_same_v<T, Error>) {
    arg.kind = value ? FormatArg::Kind::kError : FormatArg::Kind::kNil;
    arg.err = &value;
  } else if constexpr (IsChronoDuration<T>::value) {
    arg.kind = FormatArg::Kind::kDuration;
    arg.i = std::chrono::duration_cast<Duration>(value).count();
  } else if constexpr (std::is_enum_v<T>) {
    return MakeArg(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    arg.kind = FormatArg::Kind::kInt;
    arg.i = value;
  } else if constexpr (std::is_integral_v<T>) {
    arg.kind = FormatArg::Kind::kUint;
    arg.u = value;
  } else if constexpr (std::is_floating_point_v<T>) {
    arg.kind = FormatArg::Kind::kFloat;
    arg.f = static_cast<double>(value);
    arg.is_float32 = sizeof(T) == sizeof(float);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    if (value != nullptr) {
      arg.kind = FormatArg::Kind::kString;
      arg.s = {value, std::char_traits<char>::length(value)};
    }
  } else if constexpr (StringLike<T>) {
    std::string_view text = value;
    arg.kind = FormatArg::Kind::kString;
    arg.s = {text.data(), text.size()};
  } else if constexpr (ByteSequence<T>) {
    arg.kind = FormatArg::Kind::kBytes;
    arg.s = {reinterpret_cast<const char*>(std::ranges::data(value)), std::ranges::size(value)};
  } else if constexpr (MapLike<T>) {
    arg = Custom(value, &FormatMap<T>);
  } else if constexpr (ListLike<T>) {
    arg = Custom(value, &FormatList<T>);
  } else if constexpr (IsOptional<T>::value || std::is_pointer_v<T> ||
                       !std::is_void_v<typename SmartPointee<T>::type>) {
    arg = Custom(value, &FormatPointee<T>);
  } else {
    static_assert(sizeof(T) == 0,
                  "no text form for this type: give it QevFormat(FormatSink&, const T&, "
                  "const FormatSpec&) or a member std::string String() const");
  }
  return arg;
}

}  // namespace format_internal

template <class T>
FormatArg MakeFormatArg(const T& value) {
  using U = std::remove_cv_t<T>;
  FormatArg arg;
  if constexpr (std::is_array_v<U> &&
                std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    arg = format_internal::MakeArg(std::string_view(value));
  } else {
    arg = format_internal::MakeArg<U>(value);
  }
  arg.type_name = &format_internal::TypeName<U>;
  return arg;
}

}  // namespace qev::base
