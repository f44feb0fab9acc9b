#include <gtest/gtest.h>

#include <deque>

#include "base/pipe.h"
#include "tools/relay/internal.h"
#include "vantik/log/logtest.h"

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

// A listener that gives what it is handed, in order, then kErrClosed.
class ScriptedListener final : public base::Listener {
 public:
  explicit ScriptedListener(std::deque<base::ConnResult> script) : script_(std::move(script)) {}
  base::ConnResult Accept() override {
    if (script_.empty()) return {nullptr, base::kErrClosed};
    base::ConnResult next = script_.front();
    script_.pop_front();
    return next;
  }
  base::Error Close() override { return {}; }
  base::Addr Addr() const override { return {}; }

 private:
  std::deque<base::ConnResult> script_;
};

// Out of descriptors, a listener's loop pauses and goes on accepting (a flood that took them all
// does not end a proxy's public listener); any other failure ends it.
TEST(AcceptNext, GoesOnAfterAFailureThatMayPassAndEndsOnAnyOther) {
  auto [conn, other] = base::NewPipe();
  ScriptedListener listener({{nullptr, base::kErrTooManyOpenFiles},
                             {nullptr, base::kErrTooManyOpenFilesInSystem},
                             {nullptr, base::kErrConnAborted},
                             {conn, {}},
                             {nullptr, base::kErrPermission},
                             {conn, {}}});
  auto log = std::make_shared<vantik::log::logtest::Recorder>();
  Options o;
  o.log_output = log;
  auto impl = std::make_shared<Impl>(o);
  EXPECT_EQ(impl->AcceptNext(listener), conn);
  EXPECT_EQ(impl->AcceptNext(listener), nullptr);
  ASSERT_EQ(log->writes().size(), 1u) << "one line for a run of failures";
  EXPECT_NE(log->writes()[0].find("too many open files; trying again"), std::string::npos)
      << log->writes()[0];
}

}  // namespace
}  // namespace qev::tools::relay
