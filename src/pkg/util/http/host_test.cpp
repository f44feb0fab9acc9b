/*
 * Checks `CanonicalHost` against a table of inputs, each with the expected text and whether an
 * error is expected.
 */
#include "pkg/util/http/host.h"

#include <gtest/gtest.h>

namespace qev::util::http {
namespace {

TEST(CanonicalHost, Table) {
  // The two error rows look as if they carry a port but do not split, so the expected text is
  // empty.
  const struct {
    const char* in;
    const char* want;
    bool err;
  } cases[] = {
      {"Example.COM:443", "example.com", false},
      {"example.com.", "example.com", false},
      {"example.com.:8080", "example.com", false},
      {"[::1]:443", "::1", false},
      {"::1", "::1", false},
      {"[::1]", "[::1]", false},
      {"a.example", "a.example", false},
      {"[::1]:80:90", "", true},
      {"[a]b:80", "", true},
  };
  for (const auto& c : cases) {
    auto [host, err] = CanonicalHost(c.in);
    EXPECT_EQ(host, c.want) << c.in;
    EXPECT_EQ(static_cast<bool>(err), c.err) << c.in;
  }
}

}  // namespace
}  // namespace qev::util::http
