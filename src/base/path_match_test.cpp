/*
 * Checks the matcher through a table of patterns and names, then through a few direct calls. The
 * table goes to MatchPathWith with the separator and escape rule given, so its results do not
 * depend on the platform running it. The Windows rules are passed the same way, and only the last
 * checks, which call MatchPath, differ by platform.
 */
#include "base/path_match.h"

#include <gtest/gtest.h>

namespace qev::base {
namespace {

TEST(MatchPathTest, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matched;
    // Rows for well-formed patterns leave this out; malformed ones set it and expect no match as
    // well.
    bool bad = false;
  } cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b", "a\u263Ab", true},
      {"a???b", "a\u263Ab", false},
      {"[a-\u03B6]*", "\u03B1", true},
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      {"[\\]a]", "]", true},
      {"[x\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"*x", "xxx", true},
      {"client-*.toml", "client-web.toml", true},
      {"client-*.toml", "client-web.toml.bak", false},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"\\", "a", false, true},
      {"[a-b-c]", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "ab", false, true},
      {"a/b[", "x", false, true},
  };
  // The choices of POSIX systems, on every platform.
  for (const Case& c : cases) {
    PathMatchResult r = internal::MatchPathWith(c.pattern, c.name, '/', true);
    EXPECT_EQ(r.matched, c.matched) << c.pattern << " " << c.name;
    // Compared in both directions, so a well-formed pattern that reports kErrBadPattern fails the
    // test too.
    EXPECT_EQ(r.err == kErrBadPattern, c.bad) << c.pattern << " " << c.name;
  }
  // On Windows "\" separates and does not escape.
  EXPECT_TRUE(internal::MatchPathWith("dir\\*.ini", "dir\\a.ini", '\\', false).matched);
  // The star may take "dir" but not the separator after it, so ".ini" is never reached.
  EXPECT_FALSE(internal::MatchPathWith("*.ini", "dir\\a.ini", '\\', false).matched);
  EXPECT_TRUE(internal::MatchPathWith("a\\b", "a\\b", '\\', false).matched);
  // MatchPath makes the platform's choices.
#ifdef _WIN32
  EXPECT_FALSE(MatchPath("*.ini", "dir\\a.ini").matched);
  EXPECT_TRUE(MatchPath("a\\b", "a\\b").matched);
#else
  EXPECT_FALSE(MatchPath("*.ini", "dir/a.ini").matched);
  // The pattern is a, backslash, star: the escape makes the star literal, so it matches the name
  // "a*".
  EXPECT_TRUE(MatchPath("a\\*", "a*").matched);
#endif
}

}  // namespace
}  // namespace qev::base
