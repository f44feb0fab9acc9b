// The login as the relay sees it, checked also outside the project's own code, and the ways a
// relay can refuse it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/format.h"
#include "platform/tls/testpeer/testpeer.h"
#include "tests/e2e/fixture.h"

namespace qev::e2e {
namespace {

using tools::relay::Faults;
using tools::relay::Relay;

TEST(Login, CarriesUserClientIdAndMetadata) {
  ClientSettings s;
  s.user = "u";
  s.extra =
      "clientID = \"client-7\"\nmetadatas.region = \"north\"\n"
      "transport.poolCount = 3\n";
  Tunnel t(s);
  ASSERT_TRUE(t.StartUntil());
  const Relay& relay = t.relay();

  std::vector<tools::relay::Record> received = relay.Received();
  ASSERT_FALSE(received.empty());
  std::string json;
  ASSERT_FALSE(received[0].message->Type().marshal(*received[0].message, &json));
  for (std::string_view key : {"version", "hostname", "os", "arch", "user", "privilege_key",
                               "timestamp", "client_id", "metas", "client_spec", "pool_count"}) {
    EXPECT_NE(json.find(base::Sprintf("\"%s\":", key)), std::string::npos) << key << " in " << json;
  }
  EXPECT_EQ(json.find("\"run_id\""), std::string::npos) << "no run id at the first login";
  msg::Login login = relay.ReceivedOf<msg::Login>().at(0);
  EXPECT_EQ(login.User, "u");
  EXPECT_EQ(login.ClientID, "client-7");
  EXPECT_EQ(login.Metas, (msg::StringMap{{"region", "north"}}));
  EXPECT_EQ(login.PoolCount, 3);
  EXPECT_EQ(relay.ReceivedOf<msg::NewProxy>().at(0).ProxyName, "u.web");
  // The relay names the proxy with the user's prefix; the echo answers, so it reached "web".
  EXPECT_EQ(EchoThrough(relay.PublicAddr("u.web"), "prefixed"), "prefixed");
}

// Checks a captured v1 control stream with Python's hashlib and cryptography: the login's
// privilege key is MD5(token + timestamp), and what follows the login decrypts with
// AES-128-CFB under PBKDF2-HMAC-SHA1(token, "vyq", 64, 16) to classic frames: the first Ping
// may come before it, then the frame of NewProxy.
constexpr std::string_view kIndependentCheck = R"PY(
import hashlib, json, struct, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
token = sys.argv[1].encode()
data = open(sys.argv[2], "rb").read()
assert data[0:1] == b"o", data[:1]
(length,) = struct.unpack(">Q", data[1:9])
login = json.loads(data[9:9 + length])
want = hashlib.md5(token + str(login["timestamp"]).encode()).hexdigest()
assert login["privilege_key"] == want, (login["privilege_key"], want)
rest = data[9 + length:]
iv, body = rest[:16], rest[16:]
key = hashlib.pbkdf2_hmac("sha1", token, b"vyq", 64, 16)
plain = Cipher(algorithms.AES(key), modes.CFB(iv)).decryptor().update(body)
while plain[0:1] == b"h":
    (length,) = struct.unpack(">Q", plain[1:9])
    plain = plain[9 + length:]
assert plain[0:1] == b"p", plain[:16]
(length,) = struct.unpack(">Q", plain[1:9])
proxy = json.loads(plain[9:9 + length])
assert proxy["proxy_name"] == "web", proxy
print("ok")
)PY";

TEST(Login, V1StreamChecksOutsideTheProject) {
  ClientSettings s;
  s.mux = false;
  Tunnel t(s);
  ASSERT_TRUE(t.StartUntil());
  std::vector<uint8_t> captured = t.relay().Controls().at(0).captured;

  platform::tls::testpeer::TempDir dir;
  std::string script = dir.Write("check.py", std::string(kIndependentCheck));
  std::string stream = dir.Write("stream.bin", std::string(captured.begin(), captured.end()));
  std::string command =
      "/usr/bin/python3 " + script + " " + std::string(kToken) + " " + stream + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out, "ok\n");
}

struct RefusalCase {
  std::string name;
  std::string wire;
  Faults faults;
  std::string relay_token;
  std::string want;  // the relay's text as the client reports it
};

class Refusals : public testing::TestWithParam<RefusalCase> {};

// One attempt under loginFailExit: one "connect to server error" line with the relay's text,
// and Run ends with that text inside its own.
TEST_P(Refusals, EndRunWithTheRelaysText) {
  const RefusalCase& c = GetParam();
  ClientSettings s;
  s.wire = c.wire;
  s.login_fail_exit = true;
  Tunnel t(s, {.relay =
                   [&](tools::relay::Options& o) {
                     if (!c.relay_token.empty()) o.token = c.relay_token;
                   },
               .faults = c.faults});
  ASSERT_TRUE(t.Start());
  base::Error err = t.client().Wait();
  EXPECT_EQ(err.Text(), "login to the server failed: " + c.want +
                            ". With loginFailExit enabled, no additional retries will be "
                            "attempted");
  EXPECT_EQ(CountLog(t.log(), "connect to server error: " + c.want), 1u);
  EXPECT_EQ(CountLog(t.log(), "try to connect to server..."), 1u);
  EXPECT_EQ(t.relay().ReceivedOf<msg::Login>().size(), 1u);
}

Faults WithLoginError(std::string text) {
  Faults f;
  f.login_error = std::move(text);
  return f;
}
Faults WithServerHello(uint16_t frame_type, std::string error) {
  Faults f;
  f.server_hello_frame_type = frame_type;
  f.server_hello_error = std::move(error);
  return f;
}

const std::string kMismatch = "token in login doesn't match token from configuration";

INSTANTIATE_TEST_SUITE_P(
    All, Refusals,
    testing::Values(RefusalCase{"WrongTokenV1", "v1", {}, "other-token", kMismatch},
                    RefusalCase{"WrongTokenV2", "v2", {}, "other-token", kMismatch},
                    RefusalCase{"LoginRespError", "v1", WithLoginError("no more clients"), "",
                                "no more clients"},
                    RefusalCase{"ServerHelloError", "v2", WithServerHello(2, "busy"), "", "busy"},
                    RefusalCase{"ServerHelloWrongFrame", "v2", WithServerHello(16, ""), "",
                                "unexpected frame type 16, want 2"}),
    [](const auto& info) { return info.param.name; });

// A relay that reads the login and never answers fails it after 10 seconds of real time.
TEST(Login, SilentRelayTimesOut) {
  ClientSettings s;
  s.mux = false;
  s.login_fail_exit = true;
  Faults silent;
  silent.login_silent = true;
  Tunnel t(s, {.faults = silent});
  ASSERT_TRUE(t.Start());
  // The login's own 10-second limit, then the watchdog.
  base::Error err = t.client().Wait(std::chrono::seconds(10) + kWatchdog);
  EXPECT_NE(err.Text().find("i/o timeout"), std::string::npos) << err.Text();
  EXPECT_EQ(CountLog(t.log(), "connect to server error: "), 1u);
}

}  // namespace
}  // namespace qev::e2e
