// qevc-run from configuration files: a legacy INI file and its twin in the current form register
// the same proxies at the relay, and a run-time store's record replaces the file's record of its
// name.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/json.h"
#include "platform/tls/testpeer/testpeer.h"
#include "tests/e2e/fixture.h"

namespace qev::e2e {
namespace {

using platform::tls::testpeer::Process;
using platform::tls::testpeer::TempDir;
using tools::relay::Relay;

// Builds the INI text for nine proxies: web, dns, site, secure, mux, secret and game take a
// section each, and `[range:games]` expands to two, pairing local ports 2 and 3 with the two
// entries of `remote_port`. `[web]` leaves out its type on purpose, so the default is exercised
// too. An entry changed here needs the same change in `TwinFile`, since the first test compares
// the registrations of both as equal.
std::string LegacyFile(int port) {
  return "[common]\nserver_addr = 127.0.0.1\nserver_port = " + std::to_string(port) +
         "\ntoken = " + std::string(kToken) +
         "\ntls_enable = false\nlogin_fail_exit = false\n"
         "[web]\nlocal_port = 1\nremote_port = 0\nuse_encryption = true\nmeta_team = a\n"
         "[dns]\ntype = udp\nlocal_port = 1\nremote_port = 0\n"
         "[site]\ntype = http\nlocal_port = 1\ncustom_domains = site.example.com\n"
         "header_X-From = legacy\nlocations = /, /api\n"
         "[secure]\ntype = https\nlocal_port = 1\nsubdomain = secure\n"
         "[mux]\ntype = tcpmux\nmultiplexer = httpconnect\ncustom_domains = mux.example.com\n"
         "local_port = 1\nhttp_user = u\nhttp_pwd = p\n"
         "[secret]\ntype = stcp\nsk = s\nallow_users = bob\nlocal_port = 1\n"
         "[game]\ntype = sudp\nsk = g\nlocal_port = 1\n"
         "[range:games]\ntype = udp\nlocal_port = 2-3\nremote_port = 0,0\n";
}

// The same nine proxies in TOML, with the range written as a template loop: index 0 with port 2
// gives `games_0`, index 1 with port 3 gives `games_1`. `extra` holds top-level settings and is
// kept apart from the proxies, because a TOML key placed after a `[[proxies]]` header would belong
// to that proxy.
std::string TwinFile(int port, const std::string& extra = "") {
  std::string proxies =
      "[[proxies]]\nname = \"web\"\ntype = \"tcp\"\nlocalPort = 1\n"
      "transport.useEncryption = true\nmetadatas = { team = \"a\" }\n"
      "[[proxies]]\nname = \"dns\"\ntype = \"udp\"\nlocalPort = 1\n"
      "[[proxies]]\nname = \"site\"\ntype = \"http\"\nlocalPort = 1\n"
      "customDomains = [\"site.example.com\"]\nrequestHeaders.set = { \"X-From\" = \"legacy\" }\n"
      "locations = [\"/\", \"/api\"]\n"
      "[[proxies]]\nname = \"secure\"\ntype = \"https\"\nlocalPort = 1\nsubdomain = \"secure\"\n"
      "[[proxies]]\nname = \"mux\"\ntype = \"tcpmux\"\nmultiplexer = \"httpconnect\"\n"
      "customDomains = [\"mux.example.com\"]\nlocalPort = 1\nhttpUser = \"u\"\n"
      "httpPassword = \"p\"\n"
      "[[proxies]]\nname = \"secret\"\ntype = \"stcp\"\nsecretKey = \"s\"\nallowUsers = [\"bob\"]\n"
      "localPort = 1\n"
      "[[proxies]]\nname = \"game\"\ntype = \"sudp\"\nsecretKey = \"g\"\nlocalPort = 1\n"
      "{{- range $i, $port := parseNumberRange \"2-3\" }}\n"
      "[[proxies]]\nname = \"games_{{ $i }}\"\ntype = \"udp\"\nlocalPort = {{ $port }}\n"
      "{{- end }}\n";
  ClientSettings s;
  // The list below brings its own "web", so the fixture's proxy is switched off and the counts the
  // tests wait for stay exact.
  s.proxy = false;
  s.extra = extra;
  s.proxies = proxies;
  return ClientToml(port, s);
}

// The NewProxy records of control session `session`, by name, as JSON.
std::vector<std::string> Registered(const Relay& relay, int64_t session) {
  std::vector<std::string> out;
  for (const auto& r : relay.Received()) {
    auto* m = msg::As<msg::NewProxy>(r.message.get());
    if (m == nullptr || r.session != session) continue;
    std::string json;
    EXPECT_FALSE(base::json::Marshal(*m, &json));
    out.push_back(std::move(json));
  }
  // Sorting makes the result independent of the order in which the proxies registered, so two
  // sessions can be compared element by element.
  std::sort(out.begin(), out.end());
  return out;
}

// Runs qevc-run on `path` until the relay has seen `count` NewProxy records in all.
void RunUntilRegistered(const Relay& relay, const std::string& path, size_t count) {
  Process client({QEVC_RUN_BIN, path}, path + ".log");
  EXPECT_TRUE(relay.WaitReceived("NewProxy", count)) << client.Log();
  EXPECT_EQ(client.Stop(), 0) << client.Log();
}

TEST(ConfigFiles, LegacyFileAndItsTwinRegisterTheSameProxies) {
  Relay relay(RelayOptionsFor(ClientSettings{}));
  ASSERT_FALSE(relay.Start());
  TempDir dir;
  RunUntilRegistered(relay, dir.Write("client.ini", LegacyFile(relay.Port())), 9);
  // Both runs register the same names and domains, so the first session must be gone before the
  // second client starts.
  ASSERT_TRUE(relay.WaitLiveSessions(0));
  // 18 is the nine records of the first run plus nine from this one.
  RunUntilRegistered(relay, dir.Write("client.toml", TwinFile(relay.Port())), 18);
  // Relies on each run having logged in once, as sessions 1 and 2 in that order.
  std::vector<std::string> legacy = Registered(relay, 1), current = Registered(relay, 2);
  ASSERT_EQ(legacy.size(), 9u);
  EXPECT_EQ(legacy, current);
  // The section without a type registered as a tcp proxy.
  EXPECT_NE(std::find_if(legacy.begin(), legacy.end(),
                         [](const std::string& j) {
                           // Matches the marshalled text literally, so it depends on the two
                           // fields being adjacent and written without spaces.
                           return j.find("\"proxy_name\":\"web\",\"proxy_type\":\"tcp\"") !=
                                  std::string::npos;
                         }),
            legacy.end())
      << legacy[0];
}

TEST(ConfigFiles, StoreRecordReplacesTheFilesRecordOfItsName) {
  Relay relay(RelayOptionsFor(ClientSettings{}));
  ASSERT_FALSE(relay.Start());
  TempDir dir;
  std::string store = dir.Write(
      "store.json",
      R"({"proxies": [{"name": "web", "type": "tcp", "localPort": 1,)"
      R"( "transport": {"useCompression": true}}, {"name": "extra", "type": "tcp", "localPort": 1}]})");
  std::string extra = "store.path = \"" + store + "\"\n";
  // Nine proxies from the file, with "web" replaced rather than added, plus "extra" from the store
  // make 10.
  RunUntilRegistered(relay, dir.Write("client.toml", TwinFile(relay.Port(), extra)), 10);
  std::vector<msg::NewProxy> got = relay.ReceivedOf<msg::NewProxy>();
  ASSERT_EQ(got.size(), 10u);
  auto web = std::find_if(got.begin(), got.end(), [](auto& m) { return m.ProxyName == "web"; });
  ASSERT_NE(web, got.end());
  EXPECT_TRUE(web->UseCompression);
  // The file's "web" sets encryption and metadata and the store's sets neither, so their absence
  // shows that the record is replaced whole, not merged field by field.
  EXPECT_FALSE(web->UseEncryption);
  EXPECT_TRUE(web->Metas.empty());
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](auto& m) { return m.ProxyName == "extra"; }),
            1);
}

}  // namespace
}  // namespace qev::e2e
