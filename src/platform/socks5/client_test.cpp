/*
 * Checks the client against scripted byte exchanges, and the address encoder against its own
 * decoder. Exchange plays the proxy on a second thread over a pipe while Connect runs on the
 * calling thread, then returns both the client's error and any deviation from the script. The
 * scripts spell out protocol bytes as plain numbers instead of the shared constants, so a wrong
 * constant shows up as a mismatch.
 */
#include "platform/socks5/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/bytes.h"
#include "base/pipe.h"
#include "platform/socks5/wire.h"

namespace qev::platform::socks5 {
namespace {

using base::Bytes;

// A scripted proxy: for each step, the bytes it expects from the client, then the bytes it
// answers. It stops at the first mismatch.
struct Step {
  Bytes expect;
  Bytes answer;
};

struct [[nodiscard]] ExchangeResult {
  base::Error err;
  std::string mismatch;  // empty when the client sent what every step expected
};

ExchangeResult Exchange(std::string_view target, const Auth* auth, std::vector<Step> steps) {
  auto [client, proxy] = base::NewPipe();
  std::string mismatch;
  // The thread holds steps and mismatch by reference, so it must be joined before this function
  // returns.
  std::thread server([proxy = proxy, &steps, &mismatch] {
    for (const Step& s : steps) {
      // Sized to the expected bytes, so the read stops at the end of this step and leaves later
      // bytes for the next.
      Bytes got(s.expect.size());
      if (base::ReadFull(*proxy, got).err || got != s.expect) {
        mismatch = "unexpected client bytes";
        break;
      }
      if (base::WriteAll(*proxy, s.answer).err) break;
    }
    (void)proxy->Close();  // nothing to do if closing fails
  });
  base::Error err = Connect(*client, target, auth);
  (void)client->Close();  // nothing to do if closing fails
  // The client is closed first so that a proxy still waiting for bytes gets an error and the join
  // can finish. mismatch is read only after the join, which is why it needs no lock.
  server.join();
  return {err, mismatch};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kNoAuthHello = {5, 1, 0};
const Bytes kBothHello = {5, 2, 0, 2};
// Address type 1, four zero bytes and a zero port: the tail that ReadAddr consumes after the first
// three reply bytes.
const Bytes kBound = {1, 0, 0, 0, 0, 0, 0};
Bytes ConnectTo(Bytes addr) {
  return Cat({{5, 1, 0}, addr});
}
// The name is 10 bytes long, and port 7000 is 0x1b58, high byte first.
const Bytes kRelayName = Cat({{3, 10}, base::ToBytes("relay.test"), {0x1b, 0x58}});

TEST(Socks5Client, Exchanges) {
  Auth auth{"user", "secret"};
  Bytes pass = Cat({{1, 4}, base::ToBytes("user"), {6}, base::ToBytes("secret")});
  // The proxy closes after its last step, so a failing case needs no steps beyond the failure.
  // "proxy hangs up" relies on this: its answer is empty, and the client's first read ends in EOF.
  struct Case {
    const char* name;
    std::string target;
    const Auth* auth;
    std::vector<Step> steps;
    const char* error;  // contained in the error text; empty for success
  } cases[] = {
      {"no credentials: only no-auth offered, the name sent unresolved",
       "relay.test:7000",
       nullptr,
       {{kNoAuthHello, {5, 0}}, {ConnectTo(kRelayName), Cat({{5, 0, 0}, kBound})}},
       ""},
      {"credentials, proxy asks for them",
       "relay.test:7000",
       &auth,
       {{kBothHello, {5, 2}}, {pass, {1, 0}}, {ConnectTo(kRelayName), Cat({{5, 0, 0}, kBound})}},
       ""},
      {"credentials, proxy needs none",
       "127.0.0.1:80",
       &auth,
       {{kBothHello, {5, 0}}, {ConnectTo({1, 127, 0, 0, 1, 0, 80}), Cat({{5, 0, 0}, kBound})}},
       ""},
      {"IPv6 literal",
       "[::1]:443",
       nullptr,
       {{kNoAuthHello, {5, 0}},
        {ConnectTo({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}),
         Cat({{5, 0, 0}, {3, 1, 'x', 0, 1}})}},
       ""},
      {"wrong password",
       "relay.test:7000",
       &auth,
       {{kBothHello, {5, 2}}, {pass, {1, 1}}},
       "username/password authentication failed"},
      {"password asked without credentials",
       "relay.test:7000",
       nullptr,
       {{kNoAuthHello, {5, 2}}},
       "no acceptable authentication methods"},
      {"refused by the proxy",
       "relay.test:7000",
       nullptr,
       {{kNoAuthHello, {5, 0}}, {ConnectTo(kRelayName), Cat({{5, 5, 0}, kBound})}},
       "socks connect tcp pipe->relay.test:7000: connection refused"},
      {"not SOCKS5",
       "relay.test:7000",
       nullptr,
       {{kNoAuthHello, {4, 0}}},
       "unexpected protocol version 4"},
      {"proxy hangs up", "relay.test:7000", nullptr, {{kNoAuthHello, {}}}, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeResult r = Exchange(c.target, c.auth, c.steps);
    EXPECT_EQ(r.mismatch, "");
    if (*c.error == '\0') {
      EXPECT_FALSE(r.err) << r.err.Text();
    } else {
      // Matched as a substring, since Connect puts the operation and both addresses in front of
      // the reason.
      EXPECT_NE(r.err.Text().find(c.error), std::string::npos) << r.err.Text();
    }
  }
}

TEST(Socks5Wire, AddressesBothWays) {
  // One address of each type. Port 7000 is 0x1b58, so if only one side swapped the bytes it would
  // come back as 22555.
  for (std::string addr : {"relay.test:7000", "192.0.2.1:1", "[2001:db8::1]:65535"}) {
    Bytes b;
    ASSERT_FALSE(AppendAddr(b, addr));
    auto [ours, peer] = base::NewPipe();
    // the reader checks what arrives
    std::thread w([peer = peer, &b] { (void)base::WriteAll(*peer, b); });
    AddrResult r = ReadAddr(*ours);
    w.join();
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.hostport, addr);
  }
  Bytes b;
  // One byte more than the length byte can hold.
  EXPECT_TRUE(AppendAddr(b, std::string(256, 'a') + ":1"));
  EXPECT_TRUE(AppendAddr(b, "no-port"));
}

}  // namespace
}  // namespace qev::platform::socks5
