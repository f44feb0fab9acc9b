// Typed records and whole-configuration decoding: the written form of every record kind, the
// read-write-read round trip, and the decode failures with their texts.
#include "pkg/config/v1/typed.h"

#include <gtest/gtest.h>

#include "base/json/errors.h"
#include "base/json/json.h"
#include "pkg/config/v1/testdata.h"

namespace qev::config::v1 {
namespace {

// testdata/full.json sets every field of every record kind (one proxy of each kind, one proxy
// per plugin kind, every visitor kind and the visitor plugin), written by hand from the record
// tables' key order; testdata/minimal.json holds the same kinds with nothing set, so it shows
// which keys are always written. Both must be exactly what the writer produces from what the
// reader made of them, and read back to equal records.
TEST(TypedRecordsTest, GoldenTextsRoundTrip) {
  for (const char* name : {"full.json", "minimal.json"}) {
    std::string text = test::ReadTestdata(name);
    // Strict decoding makes a key in the testdata that no record knows fail here instead of being
    // dropped silently.
    auto [config, err] = DecodeClientConfigJSON(text, /*strict=*/true);
    ASSERT_FALSE(err) << name << ": " << err.Text();
    std::string written;
    // Two-space indentation has to match the files, since the next check compares the whole text,
    // whitespace and key order included.
    ASSERT_FALSE(base::json::MarshalIndent(config, &written, "", "  "));
    EXPECT_EQ(written, text) << name;
    auto [again, err2] = DecodeClientConfigJSON(written, true);
    ASSERT_FALSE(err2) << err2.Text();
    // The two configurations hold separately built records, so this equality depends on comparing
    // record content and not the shared pointers.
    EXPECT_EQ(again, config) << name;
    // The typed records read themselves too, without the two-stage decoding.
    ClientConfig direct;
    // This path reads each entry through the typed record's own UnmarshalJSON. Its result must
    // equal the two-stage one, so a kind handled in one path and not in the other shows up here.
    ASSERT_FALSE(base::json::Unmarshal(text, &direct));
    EXPECT_EQ(direct, config) << name;
  }
}

// The round trip alone would not notice two fields swapped in both reading and writing. This test
// therefore looks at chosen values through the concrete record types.
TEST(TypedRecordsTest, GoldenValuesArriveInTheirFields) {
  auto [config, err] = DecodeClientConfigJSON(test::ReadTestdata("full.json"), true);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(config.Transport.DialServerKeepAlive, 60);
  // Comparing with an engaged optional matters: an unset TCPMux would not equal optional(false),
  // so this shows that an explicit false is kept apart from a missing key.
  EXPECT_EQ(config.Transport.TCPMux, std::optional<bool>(false));
  EXPECT_EQ(config.Transport.TLS.ServerName, "relay.example.com");
  EXPECT_EQ(config.IncludeConfigFiles, std::vector<std::string>{"./conf.d/*.toml"});
  // The indexes used below (2 and 10) depend on the order of entries in full.json. The size is
  // asserted first so that a shortened file stops the test before those elements are accessed.
  // Adding or moving a proxy there means adjusting these numbers.
  ASSERT_EQ(config.Proxies.size(), 18u);
  // dynamic_cast gives null when the type name led to another record kind, so the assertion after
  // it checks the choice of kind and guards the dereferences.
  auto* http = dynamic_cast<HTTPProxyConfig*>(config.Proxies[2].Config.get());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->SubDomain, "a");
  EXPECT_EQ(http->ResponseHeaders.Set.at("X-To"), "user");
  auto* https2http = dynamic_cast<HTTPS2HTTPPluginOptions*>(
      config.Proxies[10].GetBaseConfig()->Plugin.Options.get());
  ASSERT_NE(https2http, nullptr);
  EXPECT_EQ(config.Proxies[10].GetBaseConfig()->Plugin.Type, "https2http");
  EXPECT_EQ(https2http->EnableHTTP2, std::optional<bool>(false));
  auto* xtcp = dynamic_cast<XTCPVisitorConfig*>(config.Visitors[2].Config.get());
  ASSERT_NE(xtcp, nullptr);
  EXPECT_EQ(xtcp->FallbackTimeoutMs, 500);
  // The typed record carries the type name beside the record, and decoding has to fill it as well
  // as Config.
  EXPECT_EQ(config.Visitors[2].Type, "xtcp");
}

// Each case compares the full error text, prefix included, so it also fixes which stage reported
// the failure.
TEST(TypedRecordsTest, DecodeFailures) {
  struct Case {
    const char* text;
    bool strict;
    std::string want;  // empty: success
  };
  // A missing type and a null entry fail differently: the first is an unknown type with an empty
  // name, the second "type is required". Member names match without regard to case ("Type" passes
  // even in strict mode), but type values do not ("TCP" fails). The socks5 entry with "extra"
  // appears twice to show that strictness alone decides its outcome.
  const Case cases[] = {
      {R"({"proxies":[{"name":"a"}]})", false, "decode proxy at index 0: unknown proxy type: "},
      {R"({"proxies":[null]})", false, "decode proxy at index 0: type is required"},
      {R"({"proxies":[{"type":"TCP"}]})", false,
       "decode proxy at index 0: unknown proxy type: TCP"},
      {R"({"proxies":[{"Type":"tcp","name":"a"}]})", true, ""},
      {R"({"proxies":[{"type":"tcp","plugin":{"type":"foo"}}]})", false,
       "decode proxy at index 0: unmarshal ProxyConfig error: unknown plugin type: foo"},
      {R"({"proxies":[{"type":"tcp","plugin":{"localPath":"/srv"}}]})", false,
       "decode proxy at index 0: unmarshal ProxyConfig error: plugin type is empty"},
      {R"({"proxies":[{"type":"tcp","plugin":{"type":"socks5","extra":1}}]})", true,
       "decode proxy at index 0: unmarshal proxy plugin error: unmarshal ClientPluginOptions "
       "error: json: unknown field \"extra\""},
      {R"({"proxies":[{"type":"tcp","plugin":{"type":"socks5","extra":1}}]})", false, ""},
      {R"({"proxies":[{"type":"tcp","customDomains":["a"]}]})", true,
       "decode proxy at index 0: unmarshal ProxyConfig error: json: unknown field "
       "\"customDomains\""},
      // The third proxy fails; the broken visitor is never looked at.
      {R"({"proxies":[{"type":"tcp"},{"type":"udp"},{"type":"nope"}],"visitors":[{}]})", false,
       "decode proxy at index 2: unknown proxy type: nope"},
      {R"({"visitors":[{"type":"stcp"},{"name":"v"}]})", false,
       "decode visitor at index 1: unknown visitor type: "},
      {R"({"visitors":[null]})", false, "decode visitor at index 0: type is required"},
      {R"({"visitors":[{"type":"stcp","plugin":{"type":"x"}}]})", false,
       "decode visitor at index 0: unmarshal VisitorConfig error: unknown visitor plugin type: x"},
      {R"({"visitors":[{"type":"stcp","plugin":{"destinationIP":"1"}}]})", false,
       "decode visitor at index 0: unmarshal VisitorConfig error: visitor plugin type is empty"},
      {R"({"visitors":[{"type":"stcp","plugin":{"type":"virtual_net","x":1}}]})", true,
       "decode visitor at index 0: unmarshal visitor plugin error: unmarshal "
       "VisitorPluginOptions error: json: unknown field \"x\""},
      {R"({"nope":1})", true, "json: unknown field \"nope\""},
      {R"({"nope":1})", false, ""},
      {R"({"proxies":{}})", false,
       "json: cannot unmarshal object into Go struct field rawClientConfig.proxies of type "
       "[]json.RawMessage"},
  };
  for (const Case& c : cases) {
    auto [config, err] = DecodeClientConfigJSON(c.text, c.strict);
    // A successful decode has an empty text, so this one comparison covers success and failure
    // alike.
    EXPECT_EQ(err.Text(), c.want) << c.text;
    if (err) {
      // Nothing partly decoded may leak out. In the case failing at index 2, the two proxies
      // already read must not appear in the result.
      EXPECT_EQ(config, ClientConfig()) << c.text;
    }
  }
}

TEST(TypedRecordsTest, RecordMismatchStaysFindablePluginMismatchDoesNot) {
  auto [c1, err] = DecodeClientConfigJSON(R"({"proxies":[{"type":"tcp","localPort":"x"}]})", true);
  // The mismatch sits below two layers of context, the index and the "unmarshal ProxyConfig error"
  // prefix, and must still be reachable by type.
  auto* mismatch = base::As<base::json::TypeMismatchError>(err);
  ASSERT_NE(mismatch, nullptr) << err.Text();
  // The field path is relative to the proxy record, not to the whole configuration, because each
  // proxy is decoded from its own piece of JSON.
  EXPECT_EQ(mismatch->field(), "localPort");
  EXPECT_EQ(mismatch->value(), "string");
  EXPECT_EQ(err.Text(),
            "decode proxy at index 0: unmarshal ProxyConfig error: json: cannot unmarshal string "
            "into Go struct field TCPProxyConfig.localPort of type int64");

  auto [c2, err2] = DecodeClientConfigJSON(
      R"({"proxies":[{"type":"tcp","plugin":{"type":"socks5","username":5}}]})", false);
  ASSERT_TRUE(err2);
  // The decode does fail, but a wrong type inside the plugin object is not exposed as a
  // TypeMismatchError. Callers can rely only on its text.
  EXPECT_EQ(base::As<base::json::TypeMismatchError>(err2), nullptr) << err2.Text();
}

TEST(TypedRecordsTest, PluginNullOrMissingMeansNone) {
  // The last text has no proxies, so for it only the success and the empty visitor list are
  // checked.
  for (const char* text : {R"({"proxies":[{"type":"tcp","plugin":null}]})",
                           R"({"proxies":[{"type":"tcp"}]})", R"({"proxies":[]})"}) {
    auto [config, err] = DecodeClientConfigJSON(text, true);
    ASSERT_FALSE(err) << text;
    EXPECT_TRUE(config.Visitors.empty());
    for (const auto& p : config.Proxies) {
      // A null plugin and an absent one must both equal a default-built value, so later code need
      // not tell them apart.
      EXPECT_EQ(p.GetBaseConfig()->Plugin, TypedClientPluginOptions()) << text;
    }
  }
  // The single-record decoders are called directly here, so their messages carry no "decode proxy
  // at index" prefix.
  auto [record, err] = DecodeProxyConfigurerJSON("", false);
  EXPECT_EQ(err.Text(), "type is required");
  auto [visitor, err2] = DecodeVisitorConfigurerJSON("null", false);
  EXPECT_EQ(err2.Text(), "type is required");
}

TEST(TypedRecordsTest, KindsByExactName) {
  for (std::string_view type : {"tcp", "udp", "http", "https", "tcpmux", "stcp", "xtcp", "sudp"}) {
    auto record = NewProxyConfigurerByType(type);
    ASSERT_NE(record, nullptr) << type;
    // A newly made record already knows its own type before any JSON is read into it.
    EXPECT_EQ(record->GetBaseConfig()->Type, type);
  }
  EXPECT_EQ(NewProxyConfigurerByType("Tcp"), nullptr);
  // The proxy and visitor kinds are separate sets: "http" names a proxy but no visitor, while
  // "sudp" is in both.
  EXPECT_EQ(NewVisitorConfigurerByType("http"), nullptr);
  EXPECT_NE(NewVisitorConfigurerByType("sudp"), nullptr);
  EXPECT_EQ(NewClientPluginOptionsByType("Socks5"), nullptr);
  EXPECT_NE(NewVisitorPluginOptionsByType("virtual_net"), nullptr);
}

}  // namespace
}  // namespace qev::config::v1
