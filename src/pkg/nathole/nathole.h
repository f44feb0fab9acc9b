// Hole punching for peer-to-peer tunnels: both sides run `Prepare` (discovery on a fresh UDP
// socket), `ExchangeInfo` (their addresses for the peer's, through the relay server) and
// `MakeHole` (encrypted probes until one side hears the other); the visitor first asks the
// server with `PreCheck` whether the proxy is there.
//
// A `NatHoleResp` is input from the network: `MakeHole` refuses, before it sends anything, a
// reply that asks for more than `kMaxListenRandomPorts` extra sockets, `kMaxSendRandomPorts`
// random-port passes or `kMaxSweptPorts` ports in its ranges. The sender's delay, the range
// sweep, the random-port passes and the wait all end as soon as the context ends.
//
// Sockets: the caller owns `ListenConn` and the socket `MakeHole` returns. Every socket is a
// shared handle whose Close is idempotent, so each task that uses one holds it; when `MakeHole`
// returns, every other socket of the attempt is closed and every task it started has ended.
//
// Every function may run on several tasks at once (one attempt each).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/net.h"
#include "pkg/msg/msg.h"
#include "pkg/nathole/discovery.h"
#include "pkg/transport/transporter.h"

namespace qev::nathole {

inline constexpr std::string_view kSenderRole = "sender";
inline constexpr std::string_view kReceiverRole = "receiver";

// Bounds of what a reply may ask of one attempt.
inline constexpr int64_t kMaxListenRandomPorts = 64;
inline constexpr int64_t kMaxSendRandomPorts = 8192;
inline constexpr int64_t kMaxSweptPorts = 65536;

// How long a side waits for a probe when the reply names no read time-out.
inline constexpr base::Duration kDefaultReadTimeout = std::chrono::seconds(5);
// Pauses between range-sweep ports and between random-port datagrams.
inline constexpr base::Duration kRangePortPause = std::chrono::milliseconds(2);
inline constexpr base::Duration kRandomPortPause = std::chrono::milliseconds(15);

struct PrepareResult {
  std::vector<std::string> Addrs;
  std::vector<std::string> AssistedAddrs;
  base::UDPConnPtr ListenConn;  // bound to the discovery port; the caller's
  std::string NatType;
  std::string Behavior;
};
struct [[nodiscard]] PrepareOutcome {
  PrepareResult result;
  base::Error err;
};

// Asks the relay server whether the proxy `proxyName` can be visited; the server's refusal is
// the error, as its text stands.
base::Error PreCheck(const base::Context& ctx, transport::MessageTransporter& transporter,
                     const std::string& proxyName, base::Duration timeout);

// Discovers the mapped addresses, classifies the NAT and opens the punching socket on the
// discovery port; assisted addresses are the local IPv4 addresses with that port unless
// disabled.
PrepareOutcome Prepare(const std::vector<std::string>& stunServers, bool disableAssistedAddrs);

struct [[nodiscard]] ExchangeResult {
  std::shared_ptr<msg::NatHoleResp> resp;
  base::Error err;
};
// Sends `m` (a NatHoleVisitor or NatHoleClient with id `transactionID`) and waits up to
// `timeout` for the server's reply with the peer's addresses.
ExchangeResult ExchangeInfo(const base::Context& ctx, transport::MessageTransporter& transporter,
                            const std::string& transactionID, msg::MessagePtr m,
                            base::Duration timeout);

struct [[nodiscard]] MakeHoleResult {
  base::UDPConnPtr conn;  // the socket on which the peer was heard
  base::UDPAddr raddr;    // where it was heard from
  base::Error err;
};
// Punches the hole that `resp` describes from `listenConn` and waits for the peer. `clock`
// (nullptr: real) paces the pauses and bounds the wait for several sockets; socket reads use
// real deadlines.
MakeHoleResult MakeHole(const base::Context& ctx, base::UDPConnPtr listenConn,
                        const msg::NatHoleResp& resp, std::string_view key,
                        base::Clock* clock = nullptr);

// The detect behaviour as "{Role:sender Mode:0 ...}", each field named before its value.
std::string DetectBehaviorText(const msg::NatHoleDetectBehavior& b);

}  // namespace qev::nathole
