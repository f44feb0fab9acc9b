// Matching file names against shell patterns, as include lists in configuration files use them.
//
//   *        any run of characters but the path separator
//   ?        one character but the separator
//   [a-z0-9] one character of the class; [^...] one character not in it
//   \c       the character c (not on Windows, where "\" is the separator)
//
// The whole name must match. A malformed pattern (an unclosed class, a trailing "\") gives
// `kErrBadPattern`; the check of the rest of the pattern stops at the first mismatch, as the usual
// implementations do, so a malformed tail after a mismatch may go unreported. Matching costs at
// most about the product of the two lengths. Safe from any number of threads.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qev::base {

inline const Error kErrBadPattern = NewError("syntax error in pattern");

struct [[nodiscard]] PathMatchResult {
  bool matched = false;
  Error err;
};

PathMatchResult MatchPath(std::string_view pattern, std::string_view name);

namespace internal {
// MatchPath with the platform's choices given: the separator and whether "\" escapes.
PathMatchResult MatchPathWith(std::string_view pattern, std::string_view name, char separator,
                              bool escapes);
}  // namespace internal

}  // namespace qev::base
