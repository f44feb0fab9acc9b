/*
 * Matches a whole name against a shell pattern by cutting the pattern into chunks at its unescaped
 * stars. MatchPathWith takes one chunk at a time from ScanChunk and lets MatchChunk consume the
 * front of the name, sliding the chunk forward when a star stood before it. The views only shrink,
 * so nothing is copied. Malformed syntax is found while matching, which is why MatchChunk reads
 * its chunk to the end even after a mismatch.
 */
#include "base/path_match.h"

#include "base/strings.h"

namespace qev::base {
namespace internal {
namespace {

struct Rules {
  char separator;
  bool escapes;
};

// Splits off the leading stars and the chunk up to the next star outside a class.
void ScanChunk(std::string_view* pattern, bool* star, std::string_view* chunk, Rules rules) {
  *star = false;
  while (!pattern->empty() && pattern->front() == '*') {
    pattern->remove_prefix(1);
    *star = true;
  }
  bool in_class = false;
  size_t i = 0;
  for (; i < pattern->size(); i++) {
    char c = (*pattern)[i];
    if (c == '\\' && rules.escapes) {
      // Skipping the escaped character keeps "a\*b" in one chunk. A trailing backslash has nothing
      // to skip and stays in the chunk for MatchChunk to reject.
      if (i + 1 < pattern->size()) i++;
    } else if (c == '[') {
      in_class = true;
    } else if (c == ']') {
      in_class = false;
    } else if (c == '*' && !in_class) {
      break;
    }
  }
  *chunk = pattern->substr(0, i);
  pattern->remove_prefix(i);
}

// One character of a class, escapes resolved.
Error ClassChar(std::string_view* chunk, char32_t* rune, Rules rules) {
  if (chunk->empty() || chunk->front() == '-' || chunk->front() == ']') return kErrBadPattern;
  if (chunk->front() == '\\' && rules.escapes) {
    chunk->remove_prefix(1);
    if (chunk->empty()) return kErrBadPattern;
  }
  DecodedRune r = DecodeRune(*chunk);
  // A size of 1 marks a broken byte; a genuine U+FFFD in the pattern takes three bytes and is
  // accepted.
  if (r.rune == kRuneError && r.size == 1) return kErrBadPattern;
  *rune = r.rune;
  chunk->remove_prefix(r.size);
  // A class still needs its "]" after any character, and MatchChunk reads chunk.front() right
  // after this call.
  if (chunk->empty()) return kErrBadPattern;
  return {};
}

// Matches `chunk` at the start of `s`; on success `*rest` is what follows.
Error MatchChunk(std::string_view chunk, std::string_view s, std::string_view* rest, bool* ok,
                 Rules rules) {
  bool failed = false;
  *ok = false;
  while (!chunk.empty()) {
    // From here on a failed match only checks syntax: `s` is no longer read, but the loop still
    // walks the chunk.
    if (!failed && s.empty()) failed = true;
    char c = chunk.front();
    if (c == '[') {
      char32_t r = 0;
      if (!failed) {
        DecodedRune d = DecodeRune(s);
        r = d.rune;
        s.remove_prefix(d.size);
      }
      chunk.remove_prefix(1);
      bool negated = !chunk.empty() && chunk.front() == '^';
      if (negated) chunk.remove_prefix(1);
      bool match = false;
      // "]" closes the class only after one range, so "[]a]" reaches ClassChar and is malformed.
      // For "[b-d]", lo is 'b' and hi is 'd'; a single character is a range with lo equal to hi.
      for (int ranges = 0;; ranges++) {
        if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
          chunk.remove_prefix(1);
          break;
        }
        char32_t lo = 0;
        if (Error err = ClassChar(&chunk, &lo, rules)) return err;
        char32_t hi = lo;
        if (chunk.front() == '-') {
          chunk.remove_prefix(1);
          if (Error err = ClassChar(&chunk, &hi, rules)) return err;
        }
        if (lo <= r && r <= hi) match = true;
      }
      if (match == negated) failed = true;
      continue;
    }
    if (c == '?') {
      if (!failed) {
        if (s.front() == rules.separator) failed = true;
        s.remove_prefix(DecodeRune(s).size);
      }
      chunk.remove_prefix(1);
      continue;
    }
    if (c == '\\' && rules.escapes) {
      chunk.remove_prefix(1);
      if (chunk.empty()) return kErrBadPattern;
    }
    if (!failed) {
      if (chunk.front() != s.front()) failed = true;
      s.remove_prefix(1);
    }
    chunk.remove_prefix(1);
  }
  if (!failed) {
    *rest = s;
    *ok = true;
  }
  return {};
}

}  // namespace

PathMatchResult MatchPathWith(std::string_view pattern, std::string_view name, char separator,
                              bool escapes) {
  Rules rules{separator, escapes};
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    ScanChunk(&pattern, &star, &chunk, rules);
    // A trailing star takes all that is left unless a separator is in it: "a*" on "ab/c" leaves
    // "b/c" and fails.
    if (star && chunk.empty()) return {name.find(separator) == std::string_view::npos, {}};
    std::string_view rest;
    bool ok = false;
    Error err = MatchChunk(chunk, name, &rest, &ok, rules);
    // The last chunk must use up the name; an earlier one may leave the rest to a star.
    if (ok && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (err) return {false, err};
    bool advanced = false;
    if (star) {
      // The chunk was already tried with the star empty; now the star takes i + 1 bytes and never
      // a separator. For "*x" on "xxx", i = 0 leaves a rest of "x", which the last chunk may not
      // do, and i = 1 uses up the name. An earlier chunk keeps its first fit, and later stars
      // absorb the rest.
      for (size_t i = 0; i < name.size() && name[i] != separator; i++) {
        err = MatchChunk(chunk, name.substr(i + 1), &rest, &ok, rules);
        if (ok) {
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          advanced = true;
          break;
        }
        if (err) return {false, err};
      }
    }
    if (advanced) continue;
    // No match: still report a malformed rest of the pattern.
    while (!pattern.empty()) {
      ScanChunk(&pattern, &star, &chunk, rules);
      // The empty name makes MatchChunk fail at once, so this call checks syntax only: "a*b[" on
      // "x" is reported as malformed here.
      if (Error bad = MatchChunk(chunk, "", &rest, &ok, rules)) return {false, bad};
    }
    return {false, {}};
  }
  return {name.empty(), {}};
}

}  // namespace internal

PathMatchResult MatchPath(std::string_view pattern, std::string_view name) {
#ifdef _WIN32
  return internal::MatchPathWith(pattern, name, '\\', false);
#else
  return internal::MatchPathWith(pattern, name, '/', true);
#endif
}

}  // namespace qev::base
