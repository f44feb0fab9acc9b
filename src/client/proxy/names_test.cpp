#include <gtest/gtest.h>

#include "client/proxy/names.h"

namespace qev::client::proxy {
namespace {

TEST(Names, StripUserPrefix) {
  struct Case {
    std::string user, name, want;
  };
  const Case cases[] = {
      {"u", "u.web", "web"},      // the user's prefix goes
      {"u", "web", "web"},        // a name without it stays
      {"u", "xu.web", "xu.web"},  // the user elsewhere in the name is no prefix
      {"u", "u.u.web", "u.web"},  // only once
      {"u", "uweb", "uweb"},      // the point belongs to the prefix
      {"", "u.web", "u.web"},     // no user, no prefix
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StripUserPrefix(c.user, c.name), c.want) << c.user << " " << c.name;
    if (c.want != c.name) {
      EXPECT_EQ(WireName(c.user, c.want), c.name);
    }
  }
  EXPECT_EQ(WireName("", "web"), "web");
}

}  // namespace
}  // namespace qev::client::proxy
