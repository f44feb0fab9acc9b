#include "platform/http/oauth2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "base/net.h"
#include "platform/http/server.h"

namespace qev::platform::http {
namespace {

using namespace std::chrono_literals;

// A token endpoint on a loopback port that answers every request with `type` and `body`.
class TokenEndpoint {
 public:
  TokenEndpoint(std::string type, std::string body) {
    ServerOptions opts;
    opts.handler = HandlerFunc([type, body](ResponseWriter& w, const Request&) {
      SetHeader(w.Header(), "Content-Type", type);
      (void)w.Write(base::AsBytes(body));  // the reader checks what arrives
    });
    server_ = std::make_unique<Server>(std::move(opts));
    base::ListenResult l = base::ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(l.err);
    url_ = "http://" + l.listener->Addr().String() + "/token";
    // ends when the server is closed
    serving_ = std::thread([this, listener = l.listener] { (void)server_->Serve(listener); });
  }
  ~TokenEndpoint() {
    (void)server_->Close();  // nothing to do if closing fails
    serving_.join();
  }
  const std::string& url() const { return url_; }

 private:
  std::unique_ptr<Server> server_;
  std::string url_;
  std::thread serving_;
};

// Whatever lifetime an endpoint names, the token's expiry is a time the system can hold: a
// lifetime too long for it is cut to a hundred years, one that is no number means no expiry.
TEST(OAuth2, LifetimesOfEveryKindGiveAnExpiryThatATimeCanHold) {
  constexpr auto kHundredYears = std::chrono::hours(24 * 365 * 100);
  const struct {
    const char* name;
    std::string type, body;
    base::Duration at_least, at_most;  // from now; zero: no expiry
  } cases[] = {
      {"json integer", "application/json", R"({"access_token":"t","expires_in":3600})", 3599s,
       3601s},
      {"json largest integer", "application/json",
       R"({"access_token":"t","expires_in":9223372036854775807})", kHundredYears - 1s,
       kHundredYears + 1s},
      {"json beyond int64", "application/json",
       R"({"access_token":"t","expires_in":18446744073709551615})", kHundredYears - 1s,
       kHundredYears + 1s},
      {"json huge float", "application/json", R"({"access_token":"t","expires_in":1e300})",
       kHundredYears - 1s, kHundredYears + 1s},
      {"json fraction", "application/json", R"({"access_token":"t","expires_in":59.9})", 58s, 60s},
      {"json negative", "application/json", R"({"access_token":"t","expires_in":-5})", {}, {}},
      {"json text", "application/json",
       R"({"access_token":"t","expires_in":"9223372036854775807"})", kHundredYears - 1s,
       kHundredYears + 1s},
      {"form largest", "application/x-www-form-urlencoded",
       "access_token=t&expires_in=9223372036854775807", kHundredYears - 1s, kHundredYears + 1s},
      {"form beyond int64",
       "application/x-www-form-urlencoded",
       "access_token=t&expires_in=99999999999999999999",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenEndpoint endpoint(c.type, c.body);
    AuthStyle style = AuthStyle::kAutoDetect;
    const base::Time before = base::Now();
    TokenResult r = RequestToken({}, {.client_id = "id", .token_url = endpoint.url()}, &style);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.token.access_token, "t");
    if (c.at_most == base::Duration::zero()) {
      EXPECT_TRUE(base::IsZero(r.token.expiry));
      continue;
    }
    EXPECT_GE(r.token.expiry, before + c.at_least);
    EXPECT_LE(r.token.expiry, base::Now() + c.at_most);
  }
}

}  // namespace
}  // namespace qev::platform::http
