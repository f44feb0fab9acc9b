/*
 * Checks how credentials are put into messages and verified again, without contacting a token
 * endpoint. Tokens come from literals or temporary files, and expiry follows a fake clock, so
 * nothing sleeps. Setters fill in a message, then a verifier recomputes the key or the test reads
 * the message directly. Error texts are compared word for word or by prefix, so rewording a
 * message in the code breaks these tests.
 */
#include "pkg/auth/auth.h"

#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "pkg/auth/oidc.h"
#include "pkg/auth/token.h"
#include "platform/tls/testpeer/testpeer.h"

namespace qev::auth {
namespace {

using config::v1::AuthClientConfig;
namespace testpeer = platform::tls::testpeer;

// Gives a config that the token method accepts; tests then overwrite single fields to reach the
// other branches.
AuthClientConfig TokenConfig(std::string token, std::vector<std::string> scopes = {}) {
  AuthClientConfig c;
  c.Method = "token";
  c.Token = std::move(token);
  c.AdditionalScopes = std::move(scopes);
  return c;
}

// The path is not opened here, so a missing file shows up only when the source is resolved.
config::v1::ValueSource FileSource(const std::string& path) {
  config::v1::ValueSource s;
  s.Type = "file";
  s.File = config::v1::FileSource{path};
  return s;
}

TEST(TokenAuth, LoginKeyIsTheDigestOfTokenAndTimestamp) {
  auto auth = NewTokenAuth({}, "s3cret");
  msg::Login a, b;
  // SetLogin hashes the time stamp it finds in the message, so the stamps are set first. Two
  // neighbouring seconds must give different keys.
  a.Timestamp = 1700000000;
  b.Timestamp = 1700000001;
  ASSERT_FALSE(auth->SetLogin(a));
  ASSERT_FALSE(auth->SetLogin(b));
  // The digest covers the token directly followed by the decimal time stamp, with no separator
  // between them.
  EXPECT_EQ(a.PrivilegeKey, base::crypto::MD5Hex("s3cret1700000000"));
  EXPECT_NE(a.PrivilegeKey, b.PrivilegeKey);
  EXPECT_FALSE(auth->VerifyLogin(a));
  // The key still belongs to 1700000000 while the message now says 1700000001, so the recomputed
  // digest differs.
  a.Timestamp++;
  EXPECT_EQ(auth->VerifyLogin(a), kErrLoginTokenMismatch);
  EXPECT_EQ(kErrLoginTokenMismatch.Text(), "token in login doesn't match token from configuration");
  // Same time stamp as the first login but another token: this isolates the token's share in the
  // digest.
  msg::Login other;
  other.Timestamp = 1700000000;
  ASSERT_FALSE(NewTokenAuth({}, "other")->SetLogin(other));
  EXPECT_TRUE(auth->VerifyLogin(other));
}

// Ping and NewWorkConn carry credentials only with their scope, spelt exactly.
TEST(TokenAuth, ScopesDecideAboutPingAndNewWorkConn) {
  struct Case {
    std::vector<std::string> scopes;
    bool ping, work;
  } cases[] = {
      {{}, false, false},
      {{"HeartBeats"}, true, false},
      {{"NewWorkConns"}, false, true},
      {{"NewWorkConns", "HeartBeats"}, true, true},
      {{"heartbeats", "newworkconns"}, false, false},
  };
  for (const Case& c : cases) {
    auto auth = NewTokenAuth(c.scopes, "tok");
    msg::Ping ping;
    msg::NewWorkConn work;
    ASSERT_FALSE(auth->SetPing(ping));
    ASSERT_FALSE(auth->SetNewWorkConn(work));
    // Without the scope the setter returns before touching the message, so the time stamp stays 0
    // and the key empty.
    EXPECT_EQ(ping.Timestamp != 0, c.ping);
    EXPECT_EQ(!ping.PrivilegeKey.empty(), c.ping);
    EXPECT_EQ(work.Timestamp != 0, c.work);
    EXPECT_EQ(!work.PrivilegeKey.empty(), c.work);
    // Passes in every row: a covered message has a matching key, and an uncovered one is not
    // looked at.
    EXPECT_FALSE(auth->VerifyPing(ping));
    EXPECT_FALSE(auth->VerifyNewWorkConn(work));
    // The verifier checks only what its scopes cover.
    ping.PrivilegeKey = work.PrivilegeKey = "forged";
    // An empty Error means success. With only "HeartBeats" the forged ping is refused while the
    // forged work connection passes.
    EXPECT_EQ(auth->VerifyPing(ping), c.ping ? kErrHeartbeatTokenMismatch : base::Error{});
    EXPECT_EQ(auth->VerifyNewWorkConn(work), c.work ? kErrNewWorkConnTokenMismatch : base::Error{});
  }
}

TEST(BuildClientAuth, MethodsAndTheTokenSource) {
  EXPECT_EQ(BuildClientAuth(nullptr).err.Text(), "auth config is nil");
  // The method name is matched exactly: an empty one gets no default, and "Token" and "OIDC" fail
  // on case alone.
  for (std::string method : {"", "Token", "OIDC", "basic"}) {
    AuthClientConfig c = TokenConfig("x");
    c.Method = method;
    EXPECT_EQ(BuildClientAuth(&c).err.Text(), "unsupported auth method: " + method);
  }

  testpeer::TempDir dir;
  AuthClientConfig c = TokenConfig("configured");
  // The spaces and the newline around the value must be gone from the resolved token.
  c.TokenSource = FileSource(dir.Write("token", "  from-file\n"));
  ClientAuthResult r = BuildClientAuth(&c);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.auth->EncryptionKey(), "from-file");
  EXPECT_EQ(c.Token, "configured") << "the caller's record is not changed";
  msg::Login login;
  login.Timestamp = 42;
  ASSERT_FALSE(r.auth->SetLogin(login));
  // A separate verifier that knows only the file's token accepts the login, so the key was not
  // made from "configured".
  EXPECT_FALSE(NewTokenAuth({}, "from-file")->VerifyLogin(login));

  AuthClientConfig broken = TokenConfig("x");
  broken.TokenSource = FileSource(dir.path() + "/missing");
  base::Error err = BuildClientAuth(&broken).err;
  EXPECT_TRUE(err.Text().starts_with("failed to resolve auth.tokenSource: ")) << err.Text();
  EXPECT_NE(err.Text().find("no such file or directory"), std::string::npos) << err.Text();

  // With "oidc" the top-level token source is not read.
  AuthClientConfig oidc = broken;
  // The copy still carries the unreadable top-level source, so success here proves that it was
  // skipped.
  oidc.Method = "oidc";
  oidc.OIDC.TokenSource = FileSource(dir.Write("oidc", "access"));
  r = BuildClientAuth(&oidc);
  ASSERT_FALSE(r.err) << r.err.Text();
  // The encryption key stays the configured token even though logins use the OIDC credential.
  EXPECT_EQ(r.auth->EncryptionKey(), "x");

  // An empty token is accepted by the token method and simply becomes an empty encryption key.
  AuthClientConfig no_token = TokenConfig("");
  r = BuildClientAuth(&no_token);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.auth->EncryptionKey(), "");
}

TEST(OidcTokenSourceAuth, ValueReadForEveryUse) {
  testpeer::TempDir dir;
  std::string path = dir.Write("access", "first");
  auto provider = NewOidcTokenSourceAuthSetter({"HeartBeats"}, FileSource(path));
  msg::Login login;
  ASSERT_FALSE(provider->SetLogin(login));
  EXPECT_EQ(login.PrivilegeKey, "first");
  EXPECT_EQ(login.Timestamp, 0) << "no time stamp of its own";
  // The same path gets new content between two uses, so a cached value would show up as "first".
  dir.Write("access", "second");
  msg::Ping ping;
  ASSERT_FALSE(provider->SetPing(ping));
  EXPECT_EQ(ping.PrivilegeKey, "second");
  msg::NewWorkConn work;
  ASSERT_FALSE(provider->SetNewWorkConn(work));
  EXPECT_EQ(work.PrivilegeKey, "") << "no NewWorkConns scope";

  // The scope passed below matters: without it SetNewWorkConn would return before reading the
  // removed file, and no error would appear.
  std::remove(path.c_str());
  msg::NewWorkConn failed;
  // A key left from earlier use must be emptied on failure, not sent along.
  failed.PrivilegeKey = "stale";
  base::Error err =
      NewOidcTokenSourceAuthSetter({"NewWorkConns"}, FileSource(path))->SetNewWorkConn(failed);
  EXPECT_TRUE(err.Text().starts_with("couldn't acquire OIDC token for login: ")) << err.Text();
  EXPECT_EQ(failed.PrivilegeKey, "");
}

TEST(OidcHTTPClient, Settings) {
  testpeer::TempDir dir;
  const auto& pki = testpeer::TestPKI();
  std::string missing = dir.path() + "/missing.pem";
  // A readable PEM file without a certificate reaches the parse error, whereas the missing path
  // reaches the read error.
  std::string key_only = dir.Write("key.pem", pki.server.key_pem);

  // The CA file is not read when the certificate is not checked.
  HTTPClientResult insecure = createOIDCHTTPClient(missing, true, "");
  ASSERT_FALSE(insecure.err) << insecure.err.Text();
  EXPECT_TRUE(insecure.client.insecure_skip_verify);
  // The optional holds an empty string, which differs from an unset one: unset leaves the
  // environment's proxy in force.
  EXPECT_EQ(insecure.client.proxy, std::optional<std::string>("")) << "no proxy at all";

  HTTPClientResult pinned = createOIDCHTTPClient(pki.ca_file, false, "http://proxy:3128");
  ASSERT_FALSE(pinned.err) << pinned.err.Text();
  EXPECT_EQ(pinned.client.ca_file, pki.ca_file);
  EXPECT_EQ(pinned.client.proxy, std::optional<std::string>("http://proxy:3128"));

  EXPECT_EQ(createOIDCHTTPClient(missing, false, "").err.Text(),
            "failed to read OIDC CA certificate file \"" + missing + "\": open " + missing +
                ": no such file or directory");
  EXPECT_EQ(createOIDCHTTPClient(key_only, false, "").err.Text(),
            "failed to parse OIDC CA certificate from file \"" + key_only + "\"");
  // A host and port without a scheme do not parse as a URL.
  EXPECT_TRUE(createOIDCHTTPClient("", false, "127.0.0.1:3128")
                  .err.Text()
                  .starts_with("failed to parse OIDC proxy URL \"127.0.0.1:3128\": parse "));

  config::v1::AuthOIDCClientConfig oidc;
  oidc.ClientID = "id";
  oidc.TokenEndpointURL = "https://idp.test/token";
  oidc.TrustedCaFile = key_only;
  EXPECT_EQ(NewOidcAuthSetter({}, oidc).err.Text(),
            "failed to create OIDC HTTP client: failed to parse OIDC CA certificate from file \"" +
                key_only + "\"");
  // The CA file is still the bad one, yet the endpoint error is reported, because validation runs
  // before the HTTP client is built.
  oidc.TokenEndpointURL = "";
  EXPECT_NE(NewOidcAuthSetter({}, oidc).err.Text().find("auth.oidc.tokenEndpointURL is required"),
            std::string::npos);
}

// A token source that counts its requests and hands out tokens with a given lifetime.
class CountingSource final : public TokenSource {
 public:
  // A zero lifetime leaves the expiry unset. The clock is held by reference and must outlive the
  // source.
  CountingSource(base::Clock& clock, base::Duration lifetime) : clock_(clock), life_(lifetime) {}
  platform::http::TokenResult Token() override {
    // The number comes from the increment itself, so "t2" names the second request even if calls
    // overlap.
    int n = ++count;
    platform::http::Token t{"t" + std::to_string(n), "Bearer", {}};
    if (life_ > base::Duration::zero()) t.expiry = clock_.Now() + life_;
    return {t, {}};
  }
  std::atomic<int> count{0};

 private:
  base::Clock& clock_;
  base::Duration life_;
};

TEST(ReuseTokenSource, ReusesUntilShortlyBeforeExpiry) {
  using namespace std::chrono_literals;
  base::FakeClock clock;
  // The token expires at 60 s and is reused while now plus the 10 s margin is less than that: at
  // 49 s, 59 < 60 holds; at 50 s, 60 < 60 does not, and a second token is fetched.
  auto counting = std::make_shared<CountingSource>(clock, 60s);
  ReuseTokenSource reuse(counting, &clock);
  EXPECT_EQ(reuse.Token().token.access_token, "t1");
  clock.Advance(49s);
  EXPECT_EQ(reuse.Token().token.access_token, "t1");
  clock.Advance(1s);  // 10 s before expiry: too close to reuse
  EXPECT_EQ(reuse.Token().token.access_token, "t2");
  EXPECT_EQ(counting->count, 2);

  // Without an expiry the first token must survive any advance of the clock, here a whole day.
  auto lasting = std::make_shared<CountingSource>(clock, base::Duration::zero());
  ReuseTokenSource forever(lasting, &clock);
  (void)forever.Token();  // the count of fetches is what is checked
  clock.Advance(24h);
  (void)forever.Token();  // the count of fetches is what is checked
  EXPECT_EQ(lasting->count, 1);
}

}  // namespace
}  // namespace qev::auth
