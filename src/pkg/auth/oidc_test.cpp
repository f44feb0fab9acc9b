// The client-credentials method against a local token endpoint that counts its requests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/strings.h"
#include "pkg/auth/oidc.h"
#include "platform/tls/testpeer/scripts.h"
#include "platform/tls/testpeer/testpeer.h"

namespace qev::auth {
namespace {

using namespace std::chrono_literals;
namespace testpeer = platform::tls::testpeer;

class TokenEndpoint {
 public:
  // On `port`, which the caller holds until the endpoint ends, or on one of its own.
  TokenEndpoint(const std::string& mode, bool with_tls,
                const testpeer::ReservedPort* port = nullptr)
      : port_(port ? port->port() : own_port_.port()), tls_(with_tls) {
    std::string script = dir_.Write("token_endpoint.py", testpeer::kTokenEndpointScript);
    std::vector<std::string> argv = {testpeer::Python(), script, std::to_string(port_), mode};
    if (with_tls) {
      argv.push_back(testpeer::TestPKI().server_cert_file);
      argv.push_back(testpeer::TestPKI().server_key_file);
    }
    proc_ = std::make_unique<testpeer::Process>(argv, dir_.path() + "/endpoint.log");
  }
  bool Ready() { return proc_->Started() && testpeer::WaitForTCP(port_); }
  std::string URL() const {
    return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_) +
           "/token";
  }
  // The request lines logged so far.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const std::string& line : base::Split(proc_->Log(), "\n")) {
      if (line.starts_with("REQUEST ")) out.push_back(line);
    }
    return out;
  }
  std::string Log() const { return proc_->Log(); }

 private:
  testpeer::TempDir dir_;
  testpeer::ReservedPort own_port_;
  int port_;
  bool tls_;
  std::unique_ptr<testpeer::Process> proc_;
};

// The environment's proxy settings are cleared for these tests and restored after them.
class OidcEndpoint : public testing::Test {
 protected:
  void SetUp() override {
    if (testpeer::Python().empty()) GTEST_SKIP() << "python3 is not installed";
    for (const char* name : kProxyVars) {
      if (const char* v = getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kProxyVars) unsetenv(name);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  static constexpr const char* kProxyVars[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                               "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                               "no_proxy",    "NO_PROXY"};

  static config::v1::AuthOIDCClientConfig Settings(const TokenEndpoint& e) {
    config::v1::AuthOIDCClientConfig c;
    c.ClientID = "client";
    c.ClientSecret = "s3cret";
    c.TokenEndpointURL = e.URL();
    return c;
  }

  // Logs in, then sends an authenticated ping and work connection; the keys they got.
  static std::vector<std::string> UseThrice(Setter& s) {
    msg::Login login;
    msg::Ping ping;
    msg::NewWorkConn work;
    EXPECT_FALSE(s.SetLogin(login));
    EXPECT_FALSE(s.SetPing(ping));
    EXPECT_FALSE(s.SetNewWorkConn(work));
    return {login.PrivilegeKey, ping.PrivilegeKey, work.PrivilegeKey};
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

const std::vector<std::string> kBothScopes = {"HeartBeats", "NewWorkConns"};

TEST_F(OidcEndpoint, TokenWithoutExpiryIsFetchedForEveryUse) {
  TokenEndpoint endpoint("lasting", false);
  ASSERT_TRUE(endpoint.Ready()) << endpoint.Log();
  auto p = NewOidcAuthSetter(kBothScopes, Settings(endpoint));
  ASSERT_FALSE(p.err) << p.err.Text();
  EXPECT_EQ(UseThrice(*p.provider), (std::vector<std::string>{"token-1", "token-2", "token-3"}));
  EXPECT_EQ(endpoint.Requests().size(), 3u);
}

TEST_F(OidcEndpoint, TokenWithExpiryIsReused) {
  TokenEndpoint endpoint("expiring", false);
  ASSERT_TRUE(endpoint.Ready()) << endpoint.Log();
  auto p = NewOidcAuthSetter(kBothScopes, Settings(endpoint));
  ASSERT_FALSE(p.err) << p.err.Text();
  EXPECT_EQ(UseThrice(*p.provider), (std::vector<std::string>{"token-1", "token-1", "token-1"}));
  UseThrice(*p.provider);
  EXPECT_EQ(endpoint.Requests().size(), 1u);
}

TEST_F(OidcEndpoint, RequestForm) {
  TokenEndpoint endpoint("expiring", false);
  ASSERT_TRUE(endpoint.Ready()) << endpoint.Log();
  auto c = Settings(endpoint);
  c.Audience = "api://relay";
  c.AdditionalEndpointParams = {{"resource", "tunnels"}};
  auto p = NewOidcAuthSetter({}, c);
  ASSERT_FALSE(p.err) << p.err.Text();
  msg::Login login;
  ASSERT_FALSE(p.provider->SetLogin(login));
  auto requests = endpoint.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The scope goes out even when it is empty; the secret in a Basic header.
  EXPECT_EQ(requests[0],
            "REQUEST 1 {\"audience\": \"api://relay\", \"grant_type\": \"client_credentials\", "
            "\"resource\": \"tunnels\", \"scope\": \"\"} Basic Y2xpZW50OnMzY3JldA==");
}

// An endpoint that wants the client's credentials as form parameters gets them there, and
// every later request goes that way at once.
TEST_F(OidcEndpoint, CredentialsInParametersWhenTheHeaderIsRefused) {
  TokenEndpoint endpoint("params-only", false);
  ASSERT_TRUE(endpoint.Ready()) << endpoint.Log();
  auto p = NewOidcAuthSetter(kBothScopes, Settings(endpoint));
  ASSERT_FALSE(p.err) << p.err.Text();
  EXPECT_EQ(UseThrice(*p.provider), (std::vector<std::string>{"token-2", "token-3", "token-4"}));
  auto requests = endpoint.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[0].ends_with(" Basic Y2xpZW50OnMzY3JldA==")) << requests[0];
  EXPECT_NE(requests[1].find("\"client_id\": \"client\", \"client_secret\": \"s3cret\""),
            std::string::npos)
      << requests[1];
  EXPECT_TRUE(requests[3].ends_with(" -")) << requests[3];
}

// A failed first request leaves the source as it was: the next use asks again.
TEST_F(OidcEndpoint, FailureEmptiesTheKeyAndIsRetried) {
  testpeer::ReservedPort port;  // refuses until the endpoint listens on it
  config::v1::AuthOIDCClientConfig c;
  c.ClientID = "client";
  c.TokenEndpointURL = "http://localhost:" + std::to_string(port.port()) + "/token";
  auto p = NewOidcAuthSetter({}, c);
  ASSERT_FALSE(p.err) << p.err.Text();
  msg::Login login;
  login.PrivilegeKey = "stale";
  base::Error err = p.provider->SetLogin(login);
  EXPECT_TRUE(err.Text().starts_with("couldn't generate OIDC token for login: Post \"" +
                                     c.TokenEndpointURL + "\": "))
      << err.Text();
  EXPECT_EQ(login.PrivilegeKey, "");
  TokenEndpoint endpoint("lasting", false, &port);
  ASSERT_TRUE(endpoint.Ready()) << endpoint.Log();
  EXPECT_FALSE(p.provider->SetLogin(login));
  EXPECT_EQ(login.PrivilegeKey, "token-1");
}

TEST_F(OidcEndpoint, TrustedCAFileAlone) {
  TokenEndpoint endpoint("expiring", true);
  ASSERT_TRUE(endpoint.Ready()) << endpoint.Log();
  struct Case {
    std::string ca;
    bool insecure, ok;
  } cases[] = {{testpeer::TestPKI().ca_file, false, true},
               {testpeer::TestPKI().other_ca_file, false, false},
               {"", false, false},  // the system's roots do not know the test CA
               {"/nonexistent/ca.pem", true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ca);
    auto c = Settings(endpoint);
    c.TrustedCaFile = k.ca;
    c.InsecureSkipVerify = k.insecure;
    auto p = NewOidcAuthSetter({}, c);
    ASSERT_FALSE(p.err) << p.err.Text();
    msg::Login login;
    base::Error err = p.provider->SetLogin(login);
    EXPECT_EQ(!err, k.ok) << err.Text();
  }
}

// The default client follows the environment's proxy; a client of its own uses the configured
// proxy or none at all.
TEST_F(OidcEndpoint, ProxySettings) {
  TokenEndpoint endpoint("lasting", false);
  ASSERT_TRUE(endpoint.Ready()) << endpoint.Log();
  testpeer::ReservedPort nobody;  // bound, never listening
  std::string dead = "http://" + nobody.Addr();
  setenv("http_proxy", dead.c_str(), 1);
  struct Case {
    const char* name;
    bool insecure;
    std::string proxy;
    bool ok;
  } cases[] = {
      {"default client: the environment's proxy", false, "", false},
      {"own client without a proxy URL: no proxy", true, "", true},
      {"own client with a proxy URL: that proxy", false, dead, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = Settings(endpoint);
    c.InsecureSkipVerify = k.insecure;
    c.ProxyURL = k.proxy;
    auto p = NewOidcAuthSetter({}, c);
    ASSERT_FALSE(p.err) << p.err.Text();
    msg::Login login;
    base::Error err = p.provider->SetLogin(login);
    EXPECT_EQ(!err, k.ok) << err.Text();
  }
}

}  // namespace
}  // namespace qev::auth
