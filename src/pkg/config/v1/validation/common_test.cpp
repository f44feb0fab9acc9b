// Client-wide validation: each area's messages, their order and combination, and warnings kept
// apart from errors.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/testutil/tempdir.h"
#include "pkg/config/v1/validation/validation.h"

namespace qev::config::v1::validation {
namespace {

// Starting from completed defaults, which by themselves give no finding, ties each message to the
// change a case makes.
ClientCommonConfig Completed() {
  ClientCommonConfig c;
  (void)c.Complete();  // never fails
  return c;
}

ValueSource ExecSource(std::string command) {
  ValueSource v;
  v.Type = "exec";
  // The v1:: qualifier is needed because this function has the same name as the struct and hides
  // it inside this namespace.
  v.Exec = v1::ExecSource{std::move(command), {}, {}};
  return v;
}

// Each case changes a completed configuration and compares the complete error and warning texts,
// so the order and number of findings are checked too.
TEST(ValidateClientCommonConfigTest, Areas) {
  const std::string kUnsafe =
      "unsafe feature \"TokenSourceExec\" is not enabled. To enable it, ensure it is allowed in "
      "the configuration or command line flags";
  struct Case {
    std::string name;
    std::function<void(ClientCommonConfig&)> change;
    std::string want_err;
    std::string want_warning;
  };
  const std::vector<Case> cases = {
      {"defaults", [](auto&) {}, "", ""},
      {"method and level, in order",
       [](auto& c) {
         // The level is set before the method, yet the auth message is expected first: the order
         // comes from the validator, not from the assignments.
         c.Log.Level = "verbose";
         c.Auth.Method = "Token";
       },
       "invalid auth method, optional values are [token oidc]\n"
       "invalid log level, optional values are [trace debug info warn error]",
       ""},
      {"scopes: one message",
       [](auto& c) {
         // One valid scope and two bad ones give a single message.
         c.Auth.AdditionalScopes = {"HeartBeats", "x", "y"};
       },
       "invalid auth additional scopes, optional values are [HeartBeats NewWorkConns]", ""},
      {"token and exec source",
       [&](auto& c) {
         c.Auth.Token = "t";
         // The source itself is well formed, so only the clash with the token and the disallowed
         // exec are reported.
         c.Auth.TokenSource = ExecSource("get-token");
       },
       "cannot specify both auth.token and auth.tokenSource\n" + kUnsafe, ""},
      {"bad token source",
       [](auto& c) {
         // The source has to exist before its Type can be set. Since "env" is not "exec", no
         // unsafe feature message joins the one about the type.
         c.Auth.TokenSource = ValueSource();
         c.Auth.TokenSource->Type = "env";
       },
       "invalid auth.tokenSource: unsupported value source type: env (only 'file' and 'exec' are "
       "supported)",
       ""},
      {"oidc source with other fields, both exec",
       [&](auto& c) {
         // Each exec source is refused by itself, so the unsafe message appears twice, once per
         // source. The method stays at its default, which shows that the OIDC source is examined
         // even when OIDC is not selected.
         c.Auth.TokenSource = ExecSource("a");
         // The empty command adds the source's own finding after the unsafe one.
         c.Auth.OIDC.TokenSource = ExecSource("");
         c.Auth.OIDC.InsecureSkipVerify = true;
       },
       kUnsafe + "\ncannot specify both auth.oidc.tokenSource and any other field of auth.oidc\n" +
           kUnsafe + "\ninvalid auth.oidc.tokenSource: exec command cannot be empty",
       ""},
      {"oidc without settings", [](auto& c) { c.Auth.Method = "oidc"; },
       "auth.oidc.clientID is required; auth.oidc.tokenEndpointURL is required", ""},
      {"oidc with its own token source",
       [](auto& c) {
         c.Auth.Method = "oidc";
         c.Auth.OIDC.TokenSource = ValueSource();
         c.Auth.OIDC.TokenSource->Type = "file";
         // The test creates no file at this path and still expects no finding. Client ID and
         // endpoint are unset as well, as the token source replaces them.
         c.Auth.OIDC.TokenSource->File = FileSource{"/run/token"};
       },
       "", ""},
      {"virtual net off", [](auto& c) { c.VirtualNet.Address = "100.86.0.1/24"; },
       "VirtualNet feature is not enabled; enable it by setting the appropriate feature gate flag",
       ""},
      {"virtual net on",
       [](auto& c) {
         c.VirtualNet.Address = "100.86.0.1/24";
         // Same address as in the case before; the gate alone turns the error into success.
         c.FeatureGates = {{"VirtualNet", true}};
       },
       "", ""},
      {"unknown gate",
       [](auto& c) {
         c.FeatureGates = {{"Nope", true}};
       },
       "unrecognized feature gate: Nope", ""},
      {"web port", [](auto& c) { c.WebServer.Port = -1; },
       "webServer.port: port number -1 must be in the range 0..65535", ""},
      {"web tls first failure only",
       [](auto& c) {
         c.WebServer.TLS = TLSConfig();
         // This port is out of range too, but the missing certificate returns before the port is
         // looked at.
         c.WebServer.Port = 70000;
       },
       "tls.certFile must be specified when tls is enabled", ""},
      {"web tls system ca",
       [](auto& c) {
         c.WebServer.TLS = TLSConfig();
         // The files are also missing here, yet only the system CA message appears because that
         // check comes first.
         c.WebServer.TLS->UseSystemCa = true;
       },
       "webServer.tls.useSystemCa is only supported in qevc transport.tls", ""},
      {"web tls key",
       [](auto& c) {
         c.WebServer.TLS = TLSConfig();
         c.WebServer.TLS->CertFile = "c.pem";
       },
       "tls.keyFile must be specified when tls is enabled", ""},
      {"metrics tls",
       [](auto& c) {
         c.MetricsServer.TLS = TLSConfig();
         // With the certificate set and the key missing, the metrics server uses one message for
         // the pair, whereas the web server names the missing file.
         c.MetricsServer.TLS->CertFile = "c.pem";
       },
       "metricsServer.tls.certFile and metricsServer.tls.keyFile must both be specified when tls "
       "is enabled",
       ""},
      {"port conflict", [](auto& c) { c.WebServer.Port = c.MetricsServer.Port = 7400; },
       "metricsServer.addr:port conflicts with webServer.addr:port", ""},
      {"no conflict on other addresses",
       [](auto& c) {
         c.WebServer.Port = c.MetricsServer.Port = 7400;
         // The port is still shared; changing just the address is enough to lift the conflict.
         c.MetricsServer.Addr = "0.0.0.0";
       },
       "", ""},
      {"heartbeat timeout below interval",
       [](auto& c) {
         c.Transport.HeartbeatInterval = 30;
         c.Transport.HeartbeatTimeout = 20;
       },
       "invalid transport.heartbeatTimeout, heartbeat timeout should not less than heartbeat "
       "interval",
       ""},
      {"heartbeat timeout 0",
       [](auto& c) {
         c.Transport.HeartbeatInterval = 30;
         // A timeout of 0 is below 30 as well, but zero takes the pair out of the comparison.
         c.Transport.HeartbeatTimeout = 0;
       },
       "", ""},
      {"tls off: files are warnings",
       [](auto& c) {
         // Two of the three files are set, so two warnings are expected, in certificate then CA
         // order, and no error.
         c.Transport.TLS.Enable = false;
         c.Transport.TLS.CertFile = "c.pem";
         c.Transport.TLS.TrustedCaFile = "ca.pem";
       },
       "",
       "transport.tls.certFile is invalid when transport.tls.enable is false\n"
       "transport.tls.trustedCaFile is invalid when transport.tls.enable is false"},
      {"tls off: system ca with wss",
       [](auto& c) {
         c.Transport.TLS.Enable = false;
         c.Transport.TLS.UseSystemCa = true;
         // The pair of cases with wss and websocket differs only in the protocol, which pins the
         // exemption to wss.
         c.Transport.Protocol = "wss";
       },
       "", ""},
      {"tls off: system ca with websocket",
       [](auto& c) {
         c.Transport.TLS.Enable = false;
         c.Transport.TLS.UseSystemCa = true;
         c.Transport.Protocol = "websocket";
       },
       "transport.tls.useSystemCa requires transport.tls.enable to be true unless "
       "transport.protocol is wss",
       ""},
      {"tls on: system ca with any protocol",
       [](auto& c) {
         // TLS.Enable is not set here, so the case depends on completion having turned it on. Were
         // it off, the certificate would give a warning and the system CA with kcp an error.
         c.Transport.TLS.UseSystemCa = true;
         c.Transport.TLS.CertFile = "c.pem";
         c.Transport.Protocol = "kcp";
       },
       "", ""},
      {"protocols",
       [](auto& c) {
         // An upper-case name is refused, which shows that protocol names are matched exactly.
         c.Transport.Protocol = "TCP";
         c.Transport.WireProtocol = "v3";
       },
       "invalid transport.protocol, optional values are [tcp kcp quic websocket wss]\n"
       "invalid transport.wireProtocol, optional values are [v1 v2]",
       ""},
      {"every area at once",
       [](auto& c) {
         // Gives each area something to report and fixes the order of all the lines, with the TLS
         // file finding kept in the warning and out of the error.
         c.FeatureGates = {{"X", true}};
         c.Auth.Method = "";
         c.Log.Level = "";
         c.WebServer.Port = 65536;
         c.MetricsServer.Port = -2;
         c.Transport.WireProtocol = "";
         c.Transport.TLS.Enable = false;
         c.Transport.TLS.KeyFile = "k.pem";
         c.IncludeConfigFiles = {"/qev-no-such-dir/*.toml"};
       },
       "unrecognized feature gate: X\n"
       "invalid auth method, optional values are [token oidc]\n"
       "invalid log level, optional values are [trace debug info warn error]\n"
       "webServer.port: port number 65536 must be in the range 0..65535\n"
       "metricsServer.port: port number -2 must be in the range 0..65535\n"
       "invalid transport.wireProtocol, optional values are [v1 v2]\n"
       "include: directory of /qev-no-such-dir/*.toml not exist",
       "transport.tls.keyFile is invalid when transport.tls.enable is false"},
  };
  // An empty set of allowed features, so exec token sources are refused throughout the table.
  policy::security::UnsafeFeatures none;
  for (const Case& c : cases) {
    ClientCommonConfig config = Completed();
    // The change runs after completion, so values a case blanks, such as an empty Method or Level,
    // stay blank and are not filled with defaults again.
    c.change(config);
    auto [warning, err] = NewConfigValidator(&none).ValidateClientCommonConfig(config);
    EXPECT_EQ(err.Text(), c.want_err) << c.name;
    // Checked for failing cases too, so a warning that strays into the error, or the other way
    // round, is noticed.
    EXPECT_EQ(warning.Error(), c.want_warning) << c.name;
  }
}

TEST(ValidateClientCommonConfigTest, AllowedUnsafeFeature) {
  ClientCommonConfig c = Completed();
  c.Auth.TokenSource = ExecSource("get-token");
  auto allowed = policy::security::NewUnsafeFeatures({"TokenSourceExec"});
  // The second member of the result is the error. With the feature allowed, the same source passes
  // that is refused on the next line.
  EXPECT_FALSE(NewConfigValidator(&allowed).ValidateClientCommonConfig(c).second);
  // A null set is accepted and allows no unsafe feature.
  EXPECT_TRUE(NewConfigValidator(nullptr).ValidateClientCommonConfig(c).second);
}

TEST(ValidateClientCommonConfigTest, CombinedFindingsStayMatchable) {
  base::Error one = base::NewError("one");
  // An empty error is put at the start and another between the two findings; neither may leave a
  // blank line in the text.
  base::Error joined = AppendError(AppendError(AppendError({}, one), {}), base::NewError("two"));
  EXPECT_EQ(AppendError(joined, base::NewError("three")).Text(), "one\ntwo\nthree");
  // The first error must be found by identity even after several nested joins.
  EXPECT_TRUE(base::Is(AppendError(joined, base::NewError("three")), one));
  EXPECT_FALSE(AppendError({}, {}));
}

TEST(ValidateOIDCTest, ClientCredentials) {
  struct Case {
    std::string client_id, url;
    StringMap params;
    std::string audience;
    std::string want;
  };
  const Case cases[] = {
      {"id", "https://auth.example.com/token", {}, "", ""},
      {"id", "HTTPS://auth.example.com/token", {}, "", ""},
      {"id", "http://127.0.0.1:8080/token", {{"resource", "x"}}, "aud", ""},
      {"", "", {}, "", "auth.oidc.clientID is required; auth.oidc.tokenEndpointURL is required"},
      {"id",
       "ftp://auth.example.com/token",
       {},
       "",
       "auth.oidc.tokenEndpointURL must use http or https"},
      {"id", "/token", {}, "", "auth.oidc.tokenEndpointURL must be an absolute http or https URL"},
      {"id",
       "https://",
       {},
       "",
       "auth.oidc.tokenEndpointURL must be an absolute http or https URL"},
      {"id",
       "https://a b/",
       {},
       "",
       "auth.oidc.tokenEndpointURL must be an absolute http or https URL"},
      {"id",
       "https://h/t",
       {{"scope", "s"}, {"audience", "a"}},
       "aud",
       "auth.oidc.additionalEndpointParams.scope is not allowed; use auth.oidc.scope instead; "
       "cannot specify both auth.oidc.audience and auth.oidc.additionalEndpointParams.audience"},
  };
  for (const Case& c : cases) {
    AuthOIDCClientConfig oidc;
    oidc.ClientID = c.client_id;
    oidc.TokenEndpointURL = c.url;
    // In the third case "resource" stands beside an audience and passes; only the "scope" and
    // "audience" keys are restricted.
    oidc.AdditionalEndpointParams = c.params;
    oidc.Audience = c.audience;
    EXPECT_EQ(ValidateOIDCClientCredentialsConfig(oidc).Text(), c.want) << c.url;
  }
}

TEST(ValidatePortTest, Range) {
  // Both ends of the range belong to it, so 0 is a valid port here.
  EXPECT_FALSE(ValidatePort(0, "p"));
  EXPECT_FALSE(ValidatePort(65535, "p"));
  EXPECT_EQ(ValidatePort(65536, "p").Text(), "p: port number 65536 must be in the range 0..65535");
  // The most negative value checks that the conversion to unsigned does not let it wrap into the
  // range, and that the message prints the full signed number.
  EXPECT_EQ(ValidatePort(INT64_MIN, "p").Text(),
            "p: port number -9223372036854775808 must be in the range 0..65535");
}

TEST(ValidateIncludeFilesTest, MissingFoldersOnly) {
  std::filesystem::path dir = base::testutil::MakeTempDir("includes-");
  std::filesystem::create_directory(dir / "conf.d");
  { std::ofstream((dir / "file").string()) << "x"; }
  ClientCommonConfig c = Completed();
  std::string missing1 = (dir / "missing" / "*.toml").string();
  std::string missing2 = (dir / "gone" / "x.toml").string();
  // Of the five entries only the two with missing folders may fail. The bare name falls back to
  // the current directory, and "file/x.toml" passes because its parent exists, although it is a
  // regular file.
  c.IncludeConfigFiles = {(dir / "conf.d" / "*.toml").string(), missing1, "local.toml",
                          (dir / "file" / "x.toml").string(), missing2};
  auto [warning, err] = NewConfigValidator(nullptr).ValidateClientCommonConfig(c);
  // The folder is removed once validation has run and before the comparison; the expected text
  // uses only the strings saved above.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(err.Text(), "include: directory of " + missing1 + " not exist\ninclude: directory of " +
                            missing2 + " not exist");
}

}  // namespace
}  // namespace qev::config::v1::validation
