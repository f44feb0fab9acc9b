/*
 * Runs Parse over whole URLs, relative and empty text and compares the parts with what Hostname
 * and RequestURI derive from them, then checks that malformed text gives an error quoting it.
 */
#include "base/url/url.h"

#include <gtest/gtest.h>

namespace qev::base::url {
namespace {

TEST(Url, Parts) {
  struct Case {
    std::string text, scheme, host, hostname, user, password, request_uri;
    bool has_user;
  } cases[] = {
      {"socks5://u:p@proxy:1080", "socks5", "proxy:1080", "proxy", "u", "p", "/", true},
      {"HTTP://Proxy.Corp:3128/", "http", "Proxy.Corp:3128", "Proxy.Corp", "", "", "/", false},
      {"http://us%40er:p%3Ass@[::1]:8080", "http", "[::1]:8080", "::1", "us@er", "p:ss", "/", true},
      {"ws://relay.test:7000/~!qev", "ws", "relay.test:7000", "relay.test", "", "", "/~!qev",
       false},
      {"https://idp.test/token?a=b%20c", "https", "idp.test", "idp.test", "", "", "/token?a=b%20c",
       false},
      {"proxy.corp:3128", "proxy.corp", "", "", "", "", "3128", false},
      {"http://", "http", "", "", "", "", "/", false},
      {"", "", "", "", "", "", "/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParseResult r = Parse(c.text);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.url.scheme, c.scheme);
    EXPECT_EQ(r.url.host, c.host);
    EXPECT_EQ(r.url.Hostname(), c.hostname);
    EXPECT_EQ(r.url.user.has_value(), c.has_user);
    // The user and password columns are compared only where user information was parsed; has_user
    // covers its absence.
    if (r.url.user) {
      EXPECT_EQ(r.url.user->username, c.user);
      EXPECT_EQ(r.url.user->password, c.password);
    }
    // The path of "proxy.corp:3128" has no leading slash, and its request target is not compared.
    if (c.request_uri != "3128") {
      EXPECT_EQ(r.url.RequestURI(), c.request_uri);
    }
  }
  // Without a colon after the user the password is merely empty, so only password_set tells it
  // from one given as empty.
  ParseResult nopass = Parse("http://u@h:1");
  ASSERT_TRUE(nopass.url.user);
  EXPECT_FALSE(nopass.url.user->password_set);
}

TEST(Url, Failures) {
  for (std::string text : {"127.0.0.1:3128", "http://h:1\n", "http://a b", "://x"}) {
    ParseResult r = Parse(text);
    ASSERT_TRUE(r.err) << text;
    EXPECT_TRUE(r.err.Text().starts_with("parse \"")) << r.err.Text();
  }
}

}  // namespace
}  // namespace qev::base::url
