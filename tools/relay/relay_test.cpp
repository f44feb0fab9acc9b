#include <gtest/gtest.h>

#include "tools/relay/internal.h"

namespace qev::tools::relay {
namespace {

// What the relay logs of a message never shows a secret.
TEST(Redacted, HidesEverySecret) {
  msg::Login login;
  login.User = "u";
  login.PrivilegeKey = "0123456789abcdef";
  msg::NewProxy proxy;
  proxy.ProxyName = "web";
  proxy.Sk = "stcp-secret";
  proxy.HTTPPwd = "hunter2";
  msg::NewVisitorConn visitor;
  visitor.SignKey = "sign-secret";
  for (const msg::Message* m :
       std::initializer_list<const msg::Message*>{&login, &proxy, &visitor}) {
    std::string text = Redacted(*m);
    for (std::string_view secret : {"0123456789abcdef", "stcp-secret", "hunter2", "sign-secret"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
  EXPECT_EQ(Redacted(login), R"({"user":"u","privilege_key":"<redacted>","client_spec":{}})");
  EXPECT_NE(Redacted(proxy).find("\"proxy_name\":\"web\""), std::string::npos);
}

}  // namespace
}  // namespace qev::tools::relay
