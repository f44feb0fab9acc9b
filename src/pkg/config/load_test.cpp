// Loading: the order in which the forms are tried, the TOML and YAML trees, the error forms,
// what happens to the target, and the filter.
#include "pkg/config/load.h"

#include <gtest/gtest.h>

#include "pkg/config/tree.h"

namespace qev::config {
namespace {

using v1::ClientConfig;

// Covers which reader gets the text. Empty and comment-only texts are valid TOML, so they become
// an empty object and load as defaults. The error columns can be counted from the text: in
// "serverPort: 7003" the key takes columns 1 to 10, so the colon TOML rejects is at 11; in
// "serverPort = " the value is missing at column 14.
TEST(LoadConfigureTest, FormsAndFormats) {
  struct Case {
    std::string text;
    bool strict;
    std::string format;
    // Prefixes keep the table independent of the parsers' own wording after the position.
    std::string want_err;  // a prefix; empty: success
    int64_t want_port;
  };
  // In the untagged "serverPort = " row YAML sees one plain scalar, so the error is about a string
  // with no field name, and it passes through unenhanced. The "x = nan" row is valid TOML that
  // JSON cannot express: the failure comes from writing the tree and does not fall back to YAML.
  const Case cases[] = {
      {"", true, "", "", 0},
      {"", false, "", "", 0},
      {"", true, "toml", "", 0},
      {"# only a comment\n", true, "toml", "", 0},
      {"serverPort = 7001\n", true, "toml", "", 7001},
      {R"({"serverPort": 7002})", true, "json", "", 7002},
      {" \n\t{\"serverPort\": 7002}", true, "", "", 7002},
      {R"({"serverPort": 7002})", true, "toml", "toml: line 1, column 1: toml: ", 0},
      {"serverPort: 7003\n", true, "", "", 7003},
      {"serverPort: 7003\n", false, "yaml", "", 7003},
      {"serverPort: 7003\n", true, "toml", "toml: line 1, column 11: toml: ", 0},
      {"serverPort = \n", true, "toml", "toml: line 1, column 14: toml: ", 0},
      // A syntax error of TOML without the format hint is not reported; the text is YAML then.
      {"serverPort = \n", true, "",
       "json: cannot unmarshal string into Go value of type v1.rawClientConfig", 0},
      {"x = nan\n", false, "", "json: unsupported value: NaN", 0},
      {"serverPort: [1\n", true, "", "yaml: line 2, column 1: ", 0},
  };
  for (const Case& c : cases) {
    ClientConfig config;
    base::Error err = LoadConfigure(c.text, &config, c.strict, c.format);
    // Success needs its own branch, because every text starts with an empty prefix and the check
    // below would accept any error.
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << c.text << ": " << err.Text();
    } else {
      EXPECT_TRUE(err.Text().starts_with(c.want_err)) << c.text << ": " << err.Text();
    }
    // Checked for failing rows too: their expected port is 0, which shows that a failed load left
    // the fresh config untouched.
    EXPECT_EQ(config.ServerPort, c.want_port) << c.text;
  }
}

// Compares whole messages, since the presence or absence of the "line N: " part is what is being
// tested. A line appears just when the text parsed as TOML, in strict and lenient mode alike; YAML
// and JSON texts get the field name alone.
TEST(LoadConfigureTest, TypeMismatchForms) {
  struct Case {
    std::string text;
    bool strict;
    std::string want;
  };
  const std::string kPort = "field \"serverPort\": cannot unmarshal string into int64";
  const std::string kPool = "field \"transport.poolCount\": cannot unmarshal string into int64";
  const std::string kLocal = "field \"localPort\": cannot unmarshal string into int64";
  const Case cases[] = {
      {"serverAddr = \"a\"\nserverPort = \"x\"\n", true, "line 2: " + kPort},
      {"serverPort = \"x\"\n", false, "line 1: " + kPort},
      // A dotted key does not begin its line with the field's key: no line is found.
      {"transport.poolCount = \"x\"\n", true, kPool},
      {"[transport]\npoolCount = \"x\"\n", true, "line 2: " + kPool},
      // The first assignment of a key of that name counts, in whichever table it stands.
      {"[[proxies]]\nname = \"a\"\ntype = \"tcp\"\nlocalPort = 22\n\n"
       "[[proxies]]\nname = \"b\"\ntype = \"tcp\"\nlocalPort = \"x\"\n",
       true, "line 4: " + kLocal},
      {"[[proxies]]\nname = \"a\"\ntype = \"udp\"\nlocalPort = \"x\"\n", false,
       "line 4: " + kLocal},
      {"serverPort: x\n", true, kPort},
      {R"({"serverPort": "x"})", true, kPort},
      {R"({"proxies": [{"type": "tcp", "localPort": "x"}]})", false, kLocal},
      // Lenient YAML returns the reader's error as it is.
      {"serverPort: x\n", false,
       "json: cannot unmarshal string into Go struct field rawClientConfig.serverPort of type "
       "int64"},
  };
  for (const Case& c : cases) {
    ClientConfig config;
    EXPECT_EQ(LoadConfigure(c.text, &config, c.strict).Text(), c.want) << c.text;
  }
}

// Both modes accept the helper blocks, for different reasons: strict loading removes top-level dot
// keys after aliases are resolved, while lenient loading passes them on and ignores them as
// unknown fields.
TEST(LoadConfigureTest, DotKeysOfYAMLHoldBlocksForAliases) {
  const std::string yaml =
      ".common: &common\n"
      "  localIP: 127.0.0.2\n"
      "  transport: {useEncryption: true}\n"
      ".tls: &tls\n"
      "  serverName: relay.example.com\n"
      "transport:\n"
      "  tls: *tls\n"
      "proxies:\n"
      "  - <<: *common\n"
      "    name: a\n"
      "    type: tcp\n"
      "    localPort: 22\n"
      "  - <<: *common\n"
      "    name: b\n"
      "    type: udp\n"
      "    localIP: 10.0.0.1\n";
  // A fresh config per mode keeps the second pass from succeeding on values left by the first.
  for (bool strict : {true, false}) {
    ClientConfig config;
    ASSERT_FALSE(LoadConfigure(yaml, &config, strict)) << strict;
    EXPECT_EQ(config.Transport.TLS.ServerName, "relay.example.com");
    ASSERT_EQ(config.Proxies.size(), 2u);
    EXPECT_EQ(config.Proxies[0].GetBaseConfig()->LocalIP, "127.0.0.2");
    EXPECT_TRUE(config.Proxies[0].GetBaseConfig()->Transport.UseEncryption);
    EXPECT_EQ(config.Proxies[1].GetBaseConfig()->LocalIP, "10.0.0.1");  // its own key wins
  }
  // The dot-key exception belongs to YAML. JSON text goes straight to the decoder, so strict mode
  // rejects the key and lenient mode skips it.
  const std::string json = R"({".common": {"localIP": "x"}, "serverPort": 1})";
  ClientConfig config;
  EXPECT_EQ(LoadConfigure(json, &config, true).Text(), "json: unknown field \".common\"");
  EXPECT_FALSE(LoadConfigure(json, &config, false));
  EXPECT_EQ(config.ServerPort, 1);
}

// The loader decodes into a separate object and moves it over the target once there is no error.
// This is checked for a wrong value type and for an unknown proxy type.
TEST(LoadConfigureTest, WholeConfigurationReplacedOnlyOnSuccess) {
  ClientConfig config;
  config.User = "kept";
  config.ServerPort = 1;
  EXPECT_TRUE(LoadConfigure("serverPort = \"x\"\nuser = \"new\"\n", &config, true, "toml"));
  EXPECT_EQ(config.User, "kept");
  EXPECT_EQ(config.ServerPort, 1);
  EXPECT_TRUE(LoadConfigure("[[proxies]]\ntype = \"nope\"\n", &config, true));
  EXPECT_EQ(config.User, "kept");
  // User becomes empty although the text does not mention it, which shows that a successful load
  // replaces the target and does not merge into it.
  ASSERT_FALSE(LoadConfigure("serverPort = 2\n", &config, true, "toml"));
  EXPECT_EQ(config.User, "");
  EXPECT_EQ(config.ServerPort, 2);
}

// These targets use the template overload, which decodes straight into the object, whereas
// ClientConfig has an overload of its own. The error forms stay the same: an unknown field keeps
// the reader's text, a type mismatch gains its line.
TEST(LoadConfigureTest, OtherTargets) {
  v1::TCPProxyConfig proxy;
  ASSERT_FALSE(LoadConfigure("name = \"ssh\"\nlocalPort = 22\n", &proxy, true));
  EXPECT_EQ(proxy.Name, "ssh");
  EXPECT_EQ(proxy.LocalPort, 22);
  v1::ClientCommonConfig common;
  EXPECT_EQ(LoadConfigure("serverPort: 1\nnope: 2\n", &common, true).Text(),
            "json: unknown field \"nope\"");
  EXPECT_EQ(LoadConfigure("serverPort = \"x\"\n", &common, true).Text(),
            "line 1: field \"serverPort\": cannot unmarshal string into int64");
}

// JSON has no date or time type, so those TOML values become strings with their text intact, while
// numbers and booleans keep their types. The dotted key g.h opens a nested object.
TEST(TreeTest, TOMLValues) {
  auto [tree, err] = internal::ParseTOML(
      "a = 1979-05-27T07:32:00Z\nb = 1979-05-27\nc = 07:32:00\nd = 1.5\ne = -7\nf = true\n"
      "g.h = [\"x\", 2]\n");
  ASSERT_FALSE(err) << err.Text();
  // Sorting fixes the member order, so the output can be compared as one string.
  tree.SortKeys();
  auto [json, merr] = util::jsonx::Marshal(tree);
  EXPECT_EQ(json, R"({"a":"1979-05-27T07:32:00Z","b":"1979-05-27","c":"07:32:00","d":1.5,"e":-7,)"
                  R"("f":true,"g":{"h":["x",2]}})");
}

// Resolves plain scalars and checks the type through the JSON written for each. Only true/false
// spellings are booleans, so yes and on stay strings. Quotes or a !!str tag prevent conversion,
// and text that merely looks numeric, such as 0x or 1.2.3, stays a string. 12345678901234567890 is
// above the signed 64-bit maximum but within the unsigned one, and must keep every digit.
TEST(TreeTest, YAMLCoreSchema) {
  struct Case {
    std::string scalar;
    std::string want;  // the JSON of the value
  };
  const Case cases[] = {
      {"7000", "7000"},
      {"-12", "-12"},
      {"+3", "3"},
      {"0x1F", "31"},
      {"0o17", "15"},
      {"1.5", "1.5"},
      {"1e3", "1000"},
      {".5", "0.5"},
      {"12345678901234567890", "12345678901234567890"},
      {"true", "true"},
      {"False", "false"},
      {"yes", "\"yes\""},
      {"on", "\"on\""},
      {"~", "null"},
      {"null", "null"},
      {"", "null"},
      {"\"7000\"", "\"7000\""},
      {"'true'", "\"true\""},
      {"!!str 12", "\"12\""},
      {"!!int 12", "12"},
      {"0x", "\"0x\""},
      {"1.2.3", "\"1.2.3\""},
      {"127.0.0.1", "\"127.0.0.1\""},
  };
  for (const Case& c : cases) {
    auto [tree, err] = internal::ParseYAML("v: " + c.scalar + "\n");
    ASSERT_FALSE(err) << c.scalar << ": " << err.Text();
    auto [json, merr] = util::jsonx::Marshal(tree);
    EXPECT_EQ(json, "{\"v\":" + c.want + "}") << c.scalar;
  }
  // Infinity is a valid YAML value, so parsing succeeds and the error appears when the tree is
  // written as JSON.
  auto [inf, err] = internal::ParseYAML("v: -.inf\n");
  ASSERT_FALSE(err);
  EXPECT_EQ(util::jsonx::Marshal(inf).second.Text(), "json: unsupported value: -Inf");
}

TEST(TreeTest, YAMLLimitsAndKeys) {
  // Each level lists the one before it ten times: a holds 10 scalars, b 100, and h would hold
  // 100,000,000. The text stays tiny, so the limit has to count expanded nodes and not input
  // bytes.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'h'; level++) {
    std::string prev(1, static_cast<char>(level - 1));
    bomb += std::string(1, level) + ": &" + level + " [*" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" +
            prev + ", *" + prev + "]\n";
  }
  EXPECT_TRUE(
      internal::ParseYAML(bomb).second.Text().starts_with("yaml: document expands to more than "));

  // An alias inside the node it names would expand for ever.
  EXPECT_TRUE(internal::ParseYAML("a: &a [1, *a]\n").second);
  // The same self-reference through a mapping value, and below it through a merge key, which is
  // resolved by a different rule than an ordinary alias.
  EXPECT_TRUE(internal::ParseYAML("a: &a {b: *a}\n").second);
  EXPECT_TRUE(internal::ParseYAML("e: &b\n  - <<: *b\n").second);

  std::string deep(1500, '[');
  EXPECT_TRUE(internal::ParseYAML("v: " + deep + "\n").second);

  EXPECT_EQ(internal::ParseYAML("? [a, b]\n: c\n").second.Text(),
            "yaml: line 1, column 3: mapping keys must be scalars");
  // Non-string scalar keys turn into the text of their resolved value, so ~ is found under "null"
  // and not under "~".
  auto [tree, err] = internal::ParseYAML("1: a\n~: b\n");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_NE(tree.Find("1"), nullptr);
  EXPECT_NE(tree.Find("null"), nullptr);
}

// The fixtures cover the three states of Enabled, where an unset value counts as enabled. The name
// "a" is used for a disabled proxy and an enabled visitor, so one Start entry can be seen to act
// on each list separately.
TEST(FilterTest, StartListAndEnabled) {
  auto proxy = [](std::string name, std::optional<bool> enabled) {
    auto p = v1::NewProxyConfigurerByType("tcp");
    p->GetBaseConfig()->Name = std::move(name);
    p->GetBaseConfig()->Enabled = enabled;
    return p;
  };
  auto visitor = [](std::string name, std::optional<bool> enabled) {
    auto v = v1::NewVisitorConfigurerByType("stcp");
    v->GetBaseConfig()->Name = std::move(name);
    v->GetBaseConfig()->Enabled = enabled;
    return v;
  };
  ProxyList proxies = {proxy("a", false), proxy("b", std::nullopt), proxy("c", true)};
  VisitorList visitors = {visitor("a", std::nullopt), visitor("d", false), visitor("e", true)};

  auto names = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r->GetBaseConfig()->Name);
    return out;
  };
  struct Case {
    std::optional<std::vector<std::string>> start;  // nullopt: no common settings
    std::vector<std::string> want_proxies, want_visitors;
  };
  // Start {"c", "d", "b"} gives b, c: the input order holds, not the order of Start, and naming
  // the disabled visitor d does not bring it back. An unknown name is no error and simply matches
  // nothing.
  const Case cases[] = {
      {std::nullopt, {"b", "c"}, {"a", "e"}},
      {std::vector<std::string>{}, {"b", "c"}, {"a", "e"}},
      {std::vector<std::string>{"a"}, {}, {"a"}},  // one list of names for both
      {std::vector<std::string>{"c", "d", "b"}, {"b", "c"}, {}},
      {std::vector<std::string>{"nope"}, {}, {}},
  };
  for (const Case& c : cases) {
    v1::ClientCommonConfig common;
    if (c.start) common.Start = *c.start;
    auto [p, v] = FilterClientConfigurers(c.start ? &common : nullptr, proxies, visitors);
    EXPECT_EQ(names(p), c.want_proxies);
    EXPECT_EQ(names(v), c.want_visitors);
  }
  EXPECT_EQ(names(proxies), (std::vector<std::string>{"a", "b", "c"}));
  auto [p, v] = FilterClientConfigurers(nullptr, proxies, visitors);
  // With a filtered out, p[0] is b, which stands at index 1 of the input.
  EXPECT_EQ(p[0], proxies[1]);  // the same records, not copies
  // Completing the filtered list shows through the input list, since both point at the same
  // records.
  CompleteProxyConfigurers(p);
  EXPECT_EQ(proxies[1]->GetBaseConfig()->LocalIP, "127.0.0.1");
  CompleteVisitorConfigurers(v);
  EXPECT_EQ(visitors[0]->GetBaseConfig()->BindAddr, "127.0.0.1");
}

}  // namespace
}  // namespace qev::config
