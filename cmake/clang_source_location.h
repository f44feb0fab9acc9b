// std::source_location for clang builds against a libstdc++ whose <source_location> needs a
// builtin that this clang lacks (__builtin_source_location): the same type built on the
// builtins clang has. The thread-safety preset includes it before every source; with a library
// that provides the type already it adds nothing.
#pragma once

#include <source_location>

#if !defined(__cpp_lib_source_location)
#define __cpp_lib_source_location 201907L

namespace std {

struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           unsigned line = __builtin_LINE(),
                                           unsigned column = __builtin_COLUMN()) noexcept {
    source_location where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    where.column_ = column;
    return where;
  }

  constexpr source_location() noexcept = default;

  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};

}  // namespace std
#endif
