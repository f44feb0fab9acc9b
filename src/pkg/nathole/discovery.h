// NAT discovery and bookkeeping for peer-to-peer tunnels: the mapped addresses of one local UDP
// socket as STUN servers see them (`Discover`), the NAT type they reveal (`ClassifyNATFeature`),
// the ids that pair hole-punching requests with replies (`NewTransactionID`), the codec of the
// encrypted datagrams the peers exchange while punching (`EncodeMessage`, `DecodeMessageInto`)
// and the local addresses offered to the peer (`ListLocalIPsForNatHole`).
//
// Every call keeps its state to itself (each `Discover` opens and closes its own socket) and may
// run on several tasks at once. Nothing here logs; failures are returned.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/error.h"
#include "base/net.h"
#include "pkg/msg/msg.h"
#include "vantik/net/stun/stun.h"

namespace qev::nathole {

inline constexpr std::string_view kEasyNAT = "EasyNAT";
inline constexpr std::string_view kHardNAT = "HardNAT";
inline constexpr std::string_view kBehaviorNoChange = "BehaviorNoChange";
inline constexpr std::string_view kBehaviorIPChanged = "BehaviorIPChanged";
inline constexpr std::string_view kBehaviorPortChanged = "BehaviorPortChanged";
inline constexpr std::string_view kBehaviorBothChanged = "BehaviorBothChanged";

// How long one STUN request waits for its answer.
inline constexpr base::Duration kSTUNResponseTimeout = std::chrono::seconds(3);

struct NatFeature {
  std::string NatType;
  std::string Behavior;
  int PortsDifference = 0;
  bool RegularPortsChange = false;
  bool PublicNetwork = false;
};

struct [[nodiscard]] DiscoverResult {
  std::vector<std::string> addrs;  // mapped addresses, "ip:port"
  base::UDPAddr localAddr;         // the discovery socket's local address
  base::Error err;
};

// Asks each STUN server ("host:port", in order) for the mapped address of one IPv4 UDP socket
// bound to `localAddr` (empty: any address, a system-chosen port), and the server's alternate
// address for a second one. The first failure ends it; the socket is closed on every exit.
DiscoverResult Discover(const std::vector<std::string>& stunServers, const std::string& localAddr);

// One discovery socket and its STUN client.
class discoverConn {
 public:
  struct [[nodiscard]] Result {
    std::unique_ptr<discoverConn> conn;
    base::Error err;
  };
  static Result listen(const std::string& localAddr);
  ~discoverConn() { Close(); }
  void Close() { (void)conn_->Close(); }  // nothing to do if closing fails
  const base::UDPAddr& localAddr() const { return localAddr_; }

  struct stunResponse {
    std::string externalAddr;  // empty when the answer had none
    std::string otherAddr;
  };
  struct [[nodiscard]] STUNResult {
    stunResponse resp;
    base::Error err;
  };
  STUNResult doSTUNRequest(const std::string& server);
  struct [[nodiscard]] AddrsResult {
    std::vector<std::string> addrs;
    base::Error err;
  };
  AddrsResult discoverFromStunServer(const std::string& server);

 private:
  discoverConn(base::UDPConnPtr conn, vantik::net::stun::Client client, base::UDPAddr local)
      : conn_(std::move(conn)), client_(std::move(client)), localAddr_(std::move(local)) {}

  base::UDPConnPtr conn_;
  vantik::net::stun::Client client_;
  base::UDPAddr localAddr_;
};

struct [[nodiscard]] NatFeatureResult {
  NatFeature feature;
  base::Error err;
};
// The NAT type and behaviour that the mapped addresses reveal, compared with the first one;
// `PublicNetwork` when a mapped host is one of `localIPs`.
NatFeatureResult ClassifyNATFeature(const std::vector<std::string>& addrs,
                                    const std::vector<std::string>& localIPs);

// Unix seconds followed by 16 random lower-case hexadecimal characters.
std::string NewTransactionID();

// A `NatHoleSid` (or any record of the classic framing) as one datagram: a random IV, then
// AES-128-CFB under the key derived from `key` over the framed record.
base::Error EncodeMessage(const msg::Message& m, std::string_view key, std::vector<uint8_t>* out);
// Decrypts `data` and reads one framed record into `target`. The datagram has no integrity
// check: another key fails in the framing or the JSON.
base::Error DecodeMessageInto(std::span<const uint8_t> data, std::string_view key,
                              msg::Message& target);

struct [[nodiscard]] LocalIPsResult {
  std::vector<base::IP> ips;
  base::Error err;
};
// The IPs of every interface address.
LocalIPsResult ListAllLocalIPs();
struct [[nodiscard]] LocalIPTextsResult {
  std::vector<std::string> ips;
  base::Error err;
};
// At most `maxItems` IPv4 addresses that are neither loopback nor link-local, as dotted text.
LocalIPTextsResult ListLocalIPsForNatHole(int maxItems);

// The filter of ListLocalIPsForNatHole over a given list.
std::vector<std::string> filterIPsForNatHole(const std::vector<base::IP>& ips, int maxItems);

// An IP and a port as "ip:port" ("[ip]:port" for IPv6).
std::string JoinIPPort(const base::IP& ip, int port);

}  // namespace qev::nathole
