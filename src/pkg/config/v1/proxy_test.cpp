// Proxy, visitor and plugin records: completion, the registration message mapping, and clones
// that share nothing with their originals.
#include "pkg/config/v1/proxy.h"

#include <gtest/gtest.h>

#include "pkg/config/v1/testdata.h"
#include "pkg/config/v1/typed.h"
#include "pkg/config/v1/visitor.h"

namespace qev::config::v1 {
namespace {

// The mapping tests compare messages as JSON text, so a field that is written when it should be
// left out fails them as much as a wrong value does. An error converts to true, hence the check
// for false.
std::string MessageJSON(const msg::NewProxy& m) {
  std::string out;
  EXPECT_FALSE(base::json::Marshal(m, &out));
  return out;
}

// Decodes the golden file strictly, so a member of full.json that no record has a field for fails
// here. Decoding does not complete the records; they hold just what the file says.
ClientConfig Full() {
  auto [config, err] = DecodeClientConfigJSON(test::ReadTestdata("full.json"), true);
  EXPECT_FALSE(err) << err.Text();
  return config;
}

template <class T>
T& As(const std::shared_ptr<ProxyConfigurer>& p) {
  return dynamic_cast<T&>(*p);
}

// Empty settings get their defaults, settings already made stay, and completing a second time
// changes nothing.
TEST(ProxyRecordTest, Complete) {
  TCPProxyConfig empty;
  empty.Complete();
  EXPECT_EQ(empty.LocalIP, "127.0.0.1");
  EXPECT_EQ(empty.Transport.BandwidthLimitMode, "client");

  HTTPProxyConfig set;
  set.LocalIP = "10.0.0.5";
  set.Transport.BandwidthLimitMode = "server";
  // With a plugin in place, Complete has to reach through the record into the plugin's options;
  // the EnableHTTP2 check below shows that it does.
  set.Plugin = {"https2http", NewClientPluginOptionsByType("https2http")};
  set.Complete();
  EXPECT_EQ(set.LocalIP, "10.0.0.5");
  EXPECT_EQ(set.Transport.BandwidthLimitMode, "server");
  EXPECT_EQ(dynamic_cast<HTTPS2HTTPPluginOptions&>(*set.Plugin.Options).EnableHTTP2,
            std::optional<bool>(true));
  // Nothing else has a default: no ports, no health check, no load balancer.
  EXPECT_EQ(set.LocalPort, 0);
  EXPECT_EQ(set.HealthCheck, HealthCheckConfig());

  // Copies of records are deep, so the second Complete works on options of its own and cannot
  // alter the record it is compared with.
  HTTPProxyConfig twice = set;
  twice.Complete();
  EXPECT_EQ(twice, set);
}

// Each kind's record from the golden file into a fresh message, and back into a fresh record.
TEST(ProxyRecordTest, MessageMapping) {
  // In the order of the proxies in full.json, since want[i] is compared with Proxies[i]. Settings
  // that concern only the client, such as the xtcp proxy's NAT traversal, do not appear in the
  // messages.
  const std::vector<std::string> want = {
      R"({"proxy_name":"tcp-1","proxy_type":"tcp","use_encryption":true,"use_compression":true,)"
      R"("bandwidth_limit":"1MB","bandwidth_limit_mode":"server","group":"g","group_key":"gk",)"
      R"("metas":{"k":"v"},"annotations":{"example.com/owner":"ops"},"remote_port":6000})",
      R"({"proxy_name":"udp-1","proxy_type":"udp","remote_port":6053})",
      R"({"proxy_name":"http-1","proxy_type":"http","custom_domains":["a.example.com"],)"
      R"("subdomain":"a","locations":["/","/api"],"http_user":"u","http_pwd":"p",)"
      R"("host_header_rewrite":"backend","headers":{"X-From":"client"},)"
      R"("response_headers":{"X-To":"user"},"route_by_http_user":"u"})",
      R"({"proxy_name":"https-1","proxy_type":"https","custom_domains":["b.example.com"],)"
      R"("subdomain":"b"})",
      R"({"proxy_name":"tcpmux-1","proxy_type":"tcpmux","custom_domains":["c.example.com"],)"
      R"("subdomain":"c","http_user":"u","http_pwd":"p","route_by_http_user":"u",)"
      R"("multiplexer":"httpconnect"})",
      R"({"proxy_name":"stcp-1","proxy_type":"stcp","sk":"sk","allow_users":["bob"]})",
      R"({"proxy_name":"xtcp-1","proxy_type":"xtcp","sk":"sk","allow_users":["*"]})",
      R"({"proxy_name":"sudp-1","proxy_type":"sudp","sk":"sk","allow_users":["bob","carol"]})",
  };
  ClientConfig config = Full();
  for (size_t i = 0; i < want.size(); i++) {
    msg::NewProxy m;
    config.Proxies[i].MarshalToMsg(&m);
    EXPECT_EQ(MessageJSON(m), want[i]);

    // The way back is checked by writing a second message, not with Equals: client-side settings
    // are not in the message, so the new record need not equal the one from the file.
    auto back = NewProxyConfigurerByType(config.Proxies[i].Type);
    back->UnmarshalFromMsg(m);
    msg::NewProxy again;
    back->MarshalToMsg(&again);
    EXPECT_EQ(MessageJSON(again), want[i]);
  }
}

// Fills message fields that an https proxy has no setting for, and checks that MarshalToMsg
// neither clears nor overwrites them.
TEST(ProxyRecordTest, MessageFieldsWithoutCounterpartStayUntouched) {
  msg::NewProxy m;
  m.RemotePort = 9;
  m.Locations = {"/sentinel"};
  m.Sk = "sentinel";
  m.BandwidthLimitMode = "sentinel";
  HTTPSProxyConfig https;
  https.Name = "web";
  https.Transport.BandwidthLimitMode = "client";
  https.MarshalToMsg(&m);
  EXPECT_EQ(m.RemotePort, 9);
  EXPECT_EQ(m.Locations, std::vector<std::string>{"/sentinel"});
  EXPECT_EQ(m.Sk, "sentinel");
  EXPECT_EQ(m.BandwidthLimitMode, "sentinel");  // "client" is not sent
  EXPECT_EQ(m.ProxyName, "web");
}

TEST(ProxyRecordTest, FromMessage) {
  HTTPProxyConfig p;
  // The record starts with a limit of 1MB and mode "server", so that keeping, replacing and
  // clearing them can be told apart below.
  p.Transport.BandwidthLimit = types::NewBandwidthQuantity("1MB").first;
  p.Transport.BandwidthLimitMode = "server";
  p.SubDomain = "old";
  p.LocalPort = 8080;

  msg::NewProxy keep;  // empty limit and mode keep the record's
  p.UnmarshalFromMsg(keep);
  EXPECT_EQ(p.Transport.BandwidthLimit.String(), "1MB");
  EXPECT_EQ(p.Transport.BandwidthLimitMode, "server");
  EXPECT_EQ(p.SubDomain, "");  // every other field is copied, empty or not
  // The local port is not part of the message, so it survives.
  EXPECT_EQ(p.LocalPort, 8080);

  // "abc" is not a quantity: the 1MB limit is dropped, not kept as with an empty text, and the
  // mode is still taken over.
  msg::NewProxy bad;
  bad.BandwidthLimit = "abc";
  bad.BandwidthLimitMode = "client";
  p.UnmarshalFromMsg(bad);
  EXPECT_EQ(p.Transport.BandwidthLimit, types::BandwidthQuantity());
  EXPECT_EQ(p.Transport.BandwidthLimitMode, "client");
}

// Every changeable part of a clone is its own: changing the clone leaves the original as it was.
TEST(ProxyRecordTest, ClonesAreDeep) {
  ClientConfig config = Full();
  for (const TypedProxyConfig& typed : config.Proxies) {
    std::shared_ptr<ProxyConfigurer> original = typed.Config;
    // A second clone, taken before any change, is what the original is compared with at the end.
    std::shared_ptr<ProxyConfigurer> before = original->Clone();
    std::shared_ptr<ProxyConfigurer> clone = original->Clone();
    // Stops the test here if the clone already differs, as the inequality checked after the
    // changes would then prove nothing.
    ASSERT_TRUE(clone->Equals(*original));
    ProxyBaseConfig* base = clone->GetBaseConfig();
    // An absent value counts as enabled, so it becomes false; a stored false becomes true. Either
    // way the clone differs from the original.
    base->Enabled = !base->Enabled.value_or(true);
    base->Annotations["x"] = "y";
    base->Metadatas["x"] = "y";
    base->HealthCheck.HTTPHeaders.push_back({"x", "y"});
    if (base->Plugin.Options) {
      // Reads into the existing options object instead of replacing the pointer, so it changes the
      // very object the clone points to. Strictness is off, as this is only a means to change the
      // content.
      EXPECT_FALSE(base->Plugin.Options->ReadJSON(R"({"type":"changed"})", false));
    }
    if (auto* http = dynamic_cast<HTTPProxyConfig*>(clone.get())) {
      http->CustomDomains.push_back("x");
      http->Locations.push_back("x");
      http->RequestHeaders.Set["x"] = "y";
      http->ResponseHeaders.Set["x"] = "y";
    }
    if (auto* xtcp = dynamic_cast<XTCPProxyConfig*>(clone.get())) {
      xtcp->AllowUsers.push_back("x");
      // Needs the xtcp proxy in full.json to have NAT traversal settings, because the optional is
      // dereferenced without a check.
      xtcp->NatTraversal->DisableAssistedAddrs = false;
    }
    EXPECT_FALSE(clone->Equals(*original)) << typed.Type;
    EXPECT_TRUE(before->Equals(*original)) << base->Name;
  }
  // An absent part stays absent.
  XTCPProxyConfig bare;
  auto clone = bare.Clone();
  EXPECT_EQ(dynamic_cast<XTCPProxyConfig&>(*clone).NatTraversal, std::nullopt);
  EXPECT_EQ(clone->GetBaseConfig()->Plugin.Options, nullptr);
}

// Zero and the empty string count as unset here: MaxRetriesAnHour goes from 0 to 8, while a 3
// stays 3. BindPort and KeepTunnelOpen have no default to fill in.
TEST(VisitorRecordTest, Complete) {
  XTCPVisitorConfig empty;
  empty.Complete();
  EXPECT_EQ(empty.BindAddr, "127.0.0.1");
  EXPECT_EQ(empty.Protocol, "quic");
  EXPECT_EQ(empty.MaxRetriesAnHour, 8);
  EXPECT_EQ(empty.MinRetryInterval, 90);
  EXPECT_EQ(empty.FallbackTimeoutMs, 1000);
  EXPECT_FALSE(empty.KeepTunnelOpen);
  EXPECT_EQ(empty.BindPort, 0);

  XTCPVisitorConfig set;
  set.MaxRetriesAnHour = 3;
  set.Protocol = "kcp";
  set.Complete();
  EXPECT_EQ(set.MaxRetriesAnHour, 3);
  EXPECT_EQ(set.Protocol, "kcp");

  STCPVisitorConfig stcp;
  stcp.BindAddr = "0.0.0.0";
  stcp.Complete();
  EXPECT_EQ(stcp.BindAddr, "0.0.0.0");
}

// Changes go through the clone and the original is read afterwards, for the plugin options behind
// a pointer and for the optional parts.
TEST(VisitorRecordTest, ClonesAreDeep) {
  STCPVisitorConfig v;
  v.Enabled = true;
  v.Plugin = {"virtual_net", NewVisitorPluginOptionsByType("virtual_net")};
  auto clone = v.Clone();
  auto& options =
      dynamic_cast<VirtualNetVisitorPluginOptions&>(*clone->GetBaseConfig()->Plugin.Options);
  options.DestinationIP = "100.86.0.9";
  clone->GetBaseConfig()->Enabled = false;
  EXPECT_EQ(dynamic_cast<VirtualNetVisitorPluginOptions&>(*v.Plugin.Options).DestinationIP, "");
  EXPECT_EQ(v.Enabled, std::optional<bool>(true));
  // A visitor without a plugin gives a clone without one; cloning must cope with the null pointer.
  EXPECT_EQ(STCPVisitorConfig().Clone()->GetBaseConfig()->Plugin.Options, nullptr);

  XTCPVisitorConfig x;
  x.NatTraversal = NatTraversalConfig{true};
  auto xc = x.Clone();
  dynamic_cast<XTCPVisitorConfig&>(*xc).NatTraversal->DisableAssistedAddrs = false;
  EXPECT_TRUE(x.NatTraversal->DisableAssistedAddrs);
}

// EnableHTTP2 is optional so that an explicit false can be told from an absent value: false stays,
// absent becomes true.
TEST(PluginOptionsTest, CompleteAndClone) {
  HTTPS2HTTPPluginOptions off;
  off.EnableHTTP2 = false;
  off.Complete();
  EXPECT_EQ(off.EnableHTTP2, std::optional<bool>(false));
  HTTPS2HTTPSPluginOptions absent;
  absent.Complete();
  EXPECT_EQ(absent.EnableHTTP2, std::optional<bool>(true));

  HTTP2HTTPPluginOptions h;
  h.RequestHeaders.Set["a"] = "1";
  auto clone = h.Clone();
  dynamic_cast<HTTP2HTTPPluginOptions&>(*clone).RequestHeaders.Set["a"] = "2";
  EXPECT_EQ(h.RequestHeaders.Set.at("a"), "1");
  EXPECT_FALSE(clone->Equals(h));
  // Both are empty, so only their kind sets them apart.
  EXPECT_FALSE(Socks5PluginOptions().Equals(HTTPProxyPluginOptions()));

  TypedClientPluginOptions none;
  EXPECT_EQ(none.Clone().Options, nullptr);
}

}  // namespace
}  // namespace qev::config::v1
