// Validation of proxies, visitors, plugins and annotations, and of whole configurations.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "pkg/config/v1/validation/validation.h"

namespace qev::config::v1::validation {
namespace {

// Tests the validators with small tables of records, each paired with the exact text or line
// prefixes expected, where an empty text means no error. Records are built valid and completed
// first, and the change that breaks them is applied afterwards, so completion cannot repair it and
// the one fault stands alone. Later tests hand several records to ValidateAllClientConfig to pin
// which failure is reported first and that warnings are returned beside errors. The last one
// checks which settings make GetClientConfigRequirements report something.
template <class T>
std::shared_ptr<T> Completed(std::function<void(T&)> change = {}) {
  auto record = std::make_shared<T>();
  record->Name = "p";
  record->Complete();
  if (change) change(*record);
  return record;
}

// Walks the checks of ValidateProxyConfigurerForClient by their exact texts. The shared rules are
// spread over several proxy kinds, since they hold for each kind alike.
TEST(ValidateProxyTest, Rules) {
  struct Case {
    std::string name;
    std::shared_ptr<ProxyConfigurer> proxy;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"tcp", Completed<TCPProxyConfig>(), ""},
      {"empty name first", Completed<TCPProxyConfig>([](auto& p) {
         // Two faults on purpose: the key "a/b/c" is invalid as well, and getting the name message
         // alone proves that the name is checked first.
         p.Name = "";
         p.Annotations = {{"a/b/c", ""}};
       }),
       "name should not be empty"},
      {"local port", Completed<TCPProxyConfig>([](auto& p) { p.LocalPort = 65536; }),
       "localPort: localPort: port number 65536 must be in the range 0..65535"},
      {"local port with a plugin", Completed<TCPProxyConfig>([](auto& p) {
         // The same port fails in the case above; here the plugin switches the port check off.
         p.LocalPort = 65536;
         p.Plugin = {"socks5", NewClientPluginOptionsByType("socks5")};
       }),
       ""},
      {"proxy protocol",
       Completed<UDPProxyConfig>([](auto& p) { p.Transport.ProxyProtocolVersion = "v3"; }),
       "not support proxy protocol version: v3"},
      {"mode",
       Completed<TCPProxyConfig>([](auto& p) { p.Transport.BandwidthLimitMode = "Client"; }),
       "bandwidth limit mode should be client or server"},
      {"health type", Completed<STCPProxyConfig>([](auto& p) { p.HealthCheck.Type = "udp"; }),
       "not support health check type: udp"},
      {"health path", Completed<XTCPProxyConfig>([](auto& p) { p.HealthCheck.Type = "http"; }),
       "health check path should not be empty"},
      {"http without domains", Completed<HTTPProxyConfig>(),
       "subdomain and custom domains should not be both empty"},
      {"http with a domain",
       Completed<HTTPProxyConfig>([](auto& p) { p.CustomDomains = {"a.example.com"}; }), ""},
      {"https with a subdomain", Completed<HTTPSProxyConfig>([](auto& p) { p.SubDomain = "a"; }),
       ""},
      {"tcpmux without a multiplexer",
       Completed<TCPMuxProxyConfig>([](auto& p) { p.SubDomain = "a"; }),
       "not support multiplexer: "},
      {"tcpmux", Completed<TCPMuxProxyConfig>([](auto& p) {
         // Both fields are needed: without the subdomain the domain rule would fail before the
         // multiplexer is looked at.
         p.SubDomain = "a";
         p.Multiplexer = "httpconnect";
       }),
       ""},
      {"sudp", Completed<SUDPProxyConfig>(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateProxyConfigurerForClient(*c.proxy).Text(), c.want) << c.name;
  }
}

TEST(ValidateProxyTest, PluginOptions) {
  struct Case {
    std::string type;
    std::string want;
  };
  const Case cases[] = {
      {"http2https", "localAddr is required"},
      {"https2http", "localAddr is required"},
      {"https2https", "localAddr is required"},
      {"http2http", "localAddr is required"},
      {"tls2raw", "localAddr is required"},
      {"static_file", "localPath is required"},
      {"unix_domain_socket", "unixPath is required"},
      {"http_proxy", ""},
      {"socks5", ""},
      {"virtual_net", ""},
  };
  for (const Case& c : cases) {
    // Freshly made options have their required field empty, so the first check sees the failure
    // and the second, after ReadJSON, sees the same object pass.
    auto options = NewClientPluginOptionsByType(c.type);
    EXPECT_EQ(ValidateClientPluginOptions(options.get()).Text(), c.want) << c.type;
    // Filled in, the option passes.
    EXPECT_FALSE(options->ReadJSON(
        R"({"localAddr":"127.0.0.1:80","localPath":"/srv","unixPath":"/s"})", false));
    EXPECT_FALSE(ValidateClientPluginOptions(options.get())) << c.type;
  }
  // Null options are allowed and give no error.
  EXPECT_FALSE(ValidateClientPluginOptions(nullptr));
}

TEST(ValidateAnnotationsTest, Keys) {
  // The expected texts are beginnings of lines, which keeps the long pattern explanations out of
  // the table.
  const std::string kName = "name part must consist of alphanumeric characters";
  const std::string kPrefix = "prefix part a lowercase RFC 1123 subdomain";
  struct Case {
    std::string key;
    std::vector<std::string> want_prefixes;  // one per line
  };
  const Case cases[] = {
      {"Example.COM/Owner_Name", {}},  // tested lower-cased
      {"owner", {}},
      {"a/b/c", {"annotation key a/b/c is invalid: a qualified name must consist of"}},
      {std::string(63, 'n'), {}},
      {std::string(64, 'n'),
       {"annotation key " + std::string(64, 'n') +
        " is invalid: name part must be no more than 63 characters"}},
      {"",
       {"annotation key  is invalid: name part must be non-empty",
        "annotation key  is invalid: " + kName}},
      {"a/",
       {"annotation key a/ is invalid: name part must be non-empty",
        "annotation key a/ is invalid: " + kName}},
      {"/x", {"annotation key /x is invalid: prefix part must be non-empty"}},
      {"-x.com/y", {"annotation key -x.com/y is invalid: " + kPrefix}},
      {std::string(254, 'p') + "/y",
       {"annotation key " + std::string(254, 'p') +
        "/y is invalid: prefix part must be no more than 253 characters"}},
      {"x/-y", {"annotation key x/-y is invalid: " + kName}},
      {"a..b/y", {"annotation key a..b/y is invalid: " + kPrefix}},
      // A long key reaches the pattern check; it must not cost deep recursion.
      {std::string(200000, 'k') + "!",
       {"annotation key " + std::string(200000, 'k') + "! is invalid: name part must be no more",
        "annotation key " + std::string(200000, 'k') + "! is invalid: " + kName}},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateAnnotations({{c.key, "v"}});
    // Split gives one empty part for an empty text, so a passing key needs its own branch to count
    // as zero lines.
    std::vector<std::string> lines =
        err ? base::Split(err.Text(), "\n") : std::vector<std::string>{};
    // Must be an ASSERT, because the loop indexes want_prefixes by the line number. The key is cut
    // to 80 characters since one case holds 200001.
    ASSERT_EQ(lines.size(), c.want_prefixes.size()) << c.key.substr(0, 80) << ": " << err.Text();
    for (size_t i = 0; i < lines.size(); i++) {
      EXPECT_TRUE(lines[i].starts_with(c.want_prefixes[i])) << lines[i].substr(0, 200);
    }
  }
}

TEST(ValidateAnnotationsTest, Size) {
  // One byte of key and 262143 of value add up to exactly 256 * 1024 = 262144, the largest size
  // allowed.
  StringMap exact = {{"k", std::string(262144 - 1, 'v')}};
  EXPECT_FALSE(ValidateAnnotations(exact));
  StringMap over = {{"k", std::string(262144, 'v')}};
  EXPECT_EQ(ValidateAnnotations(over).Text(),
            "annotations size 262145 is larger than limit 262144");
  // Key problems come first, the size last.
  over["a/b/c"] = "";
  // The new key adds 5 bytes and its empty value none, so the total goes from 262145 to 262150.
  std::vector<std::string> lines = base::Split(ValidateAnnotations(over).Text(), "\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "annotations size 262150 is larger than limit 262144");
  EXPECT_FALSE(ValidateAnnotations({}));

  // Many bad keys make one error of many lines, not a deep chain.
  StringMap many;
  // Keys such as "-0" and "-29999" start with '-', which breaks the name pattern and nothing else,
  // so each key yields exactly one line.
  for (int i = 0; i < 30000; i++) many[base::Concat({"-", std::to_string(i)})] = "";
  base::Error err = ValidateAnnotations(many);
  EXPECT_EQ(base::Split(err.Text(), "\n").size(), 30000u);
  // Unwrap shows that the 30000 problems sit side by side under one error. The empty size result
  // pushed after them is not counted, so Join left it out.
  EXPECT_EQ(base::Unwrap(err).size(), 30000u);
}

TEST(ValidateVisitorTest, Rules) {
  // Builds a visitor that passes, completes it and then applies the change, so a blanked field
  // stays blank. The change sees the base record alone, whichever kind was built.
  auto visitor = [](std::function<void(VisitorBaseConfig&)> change, bool xtcp = false) {
    std::shared_ptr<VisitorConfigurer> v;
    if (xtcp) {
      v = std::make_shared<XTCPVisitorConfig>();
    } else {
      v = std::make_shared<STCPVisitorConfig>();
    }
    v->GetBaseConfig()->Name = "v";
    v->GetBaseConfig()->ServerName = "s";
    v->GetBaseConfig()->BindPort = 9000;
    v->Complete();
    change(*v->GetBaseConfig());
    return v;
  };
  struct Case {
    std::shared_ptr<VisitorConfigurer> visitor;
    std::string want;
  };
  auto tcp_protocol = visitor([](auto&) {}, true);
  // Protocol is not part of the base record, so it is set here through a cast to the concrete
  // class. The reference form throws std::bad_cast if the helper built another kind.
  dynamic_cast<XTCPVisitorConfig&>(*tcp_protocol).Protocol = "tcp";
  const Case cases[] = {
      {visitor([](auto&) {}), ""},
      {visitor([](auto& b) { b.Name = ""; }), "name is required"},
      {visitor([](auto& b) { b.ServerName = ""; }), "server name is required"},
      {visitor([](auto& b) { b.BindPort = 0; }), "bind port is required"},
      {visitor([](auto& b) { b.BindPort = -1; }), ""},
      {visitor([](auto&) {}, true), ""},
      {tcp_protocol, "protocol should be kcp or quic"},
  };
  for (const Case& c : cases) {
    // These cases have no name of their own, so the wanted text labels a failure.
    EXPECT_EQ(ValidateVisitorConfigurer(*c.visitor).Text(), c.want) << c.want;
  }
}

TEST(ValidateAllClientConfigTest, FirstFailingRecord) {
  auto good = Completed<TCPProxyConfig>();
  auto files = Completed<TCPProxyConfig>([](auto& p) {
    p.Name = "files";
    // The options are left as created, so localPath is empty and this record fails validation.
    p.Plugin = {"static_file", NewClientPluginOptionsByType("static_file")};
  });
  auto bad_port = Completed<TCPProxyConfig>([](auto& p) { p.LocalPort = -1; });
  // Has no server name, so it fails too, but that shows only when the proxies before it pass.
  auto vis = std::make_shared<STCPVisitorConfig>();
  vis->Name = "vis";
  vis->BindPort = 1;

  // A null client config skips the client-wide checks. The good proxy passes and the visitor's
  // error comes back with its kind and name in front.
  auto [w1, e1] = ValidateAllClientConfig(nullptr, {good}, {vis}, nullptr);
  EXPECT_FALSE(w1);
  EXPECT_EQ(e1.Text(), "visitor vis: server name is required");
  // Three records are bad here. The error names "files", which shows that proxies come before
  // visitors and are taken in list order.
  auto [w2, e2] = ValidateAllClientConfig(nullptr, {good, files, bad_port}, {vis}, nullptr);
  EXPECT_EQ(e2.Text(), "proxy files: plugin static_file: localPath is required");

  // A client-wide error stops before the records; warnings come back beside any error.
  ClientCommonConfig common;
  (void)common.Complete();  // never fails
  // A key file with TLS turned off draws a warning, not an error, so the check goes on to the
  // records and e3 comes from "files".
  common.Transport.TLS.Enable = false;
  common.Transport.TLS.KeyFile = "k.pem";
  auto [w3, e3] = ValidateAllClientConfig(&common, {files}, {}, nullptr);
  EXPECT_EQ(w3.Error(), "transport.tls.keyFile is invalid when transport.tls.enable is false");
  EXPECT_TRUE(e3);
  // Now the client-wide check fails as well. The text of e4 is the log level message alone,
  // without the fault in "files", while the TLS warning is still returned.
  common.Log.Level = "loud";
  auto [w4, e4] = ValidateAllClientConfig(&common, {files}, {}, nullptr);
  EXPECT_EQ(e4.Text(), "invalid log level, optional values are [trace debug info warn error]");
  EXPECT_TRUE(w4);
}

TEST(ValidateAllClientConfigTest, Requirements) {
  ClientCommonConfig common;
  auto proxy = Completed<TCPProxyConfig>();
  auto visitor = std::make_shared<STCPVisitorConfig>();
  // Plain records without virtual network settings ask for nothing, and neither does a null config
  // with empty lists.
  EXPECT_FALSE(GetClientConfigRequirements(&common, {proxy}, {visitor}));
  EXPECT_FALSE(GetClientConfigRequirements(nullptr, {}, {}));
  // The address is enough by itself, since both lists are empty here.
  common.VirtualNet.Address = "100.86.0.1/24";
  EXPECT_TRUE(GetClientConfigRequirements(&common, {}, {}));
  // The config is null and the proxy is plain, so the visitor's plugin is the sole cause. The last
  // case does the same for a proxy plugin.
  visitor->Plugin = {"virtual_net", NewVisitorPluginOptionsByType("virtual_net")};
  EXPECT_TRUE(GetClientConfigRequirements(nullptr, {proxy}, {visitor}));
  auto vnet = Completed<TCPProxyConfig>([](auto& p) {
    p.Plugin = {"virtual_net", NewClientPluginOptionsByType("virtual_net")};
  });
  EXPECT_TRUE(GetClientConfigRequirements(nullptr, {vnet}, {}));
}

}  // namespace
}  // namespace qev::config::v1::validation
