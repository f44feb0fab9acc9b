/*
 * Finds out how one UDP socket looks from outside, and encodes the datagrams used for punching.
 * Discover opens a socket through listen and asks the servers one after another over it, so
 * differences between the mapped addresses come from the NAT and not from a change of local port.
 * ClassifyNATFeature then turns that list into a NAT type, needing at least two entries. The codec
 * works in two layers, framing inside encryption, and decoding undoes them in reverse order.
 * Failures travel back in the err member of a result or as a plain base::Error.
 */
#include "pkg/nathole/discovery.h"

#include <chrono>

#include "base/format.h"
#include "base/time.h"
#include "pkg/msg/types.h"
#include "pkg/util/util/util.h"
#include "vantik/crypto/crypto.h"

namespace qev::nathole {
namespace {

// Reads a byte span as a stream, for the framing reader.
class SpanReader final : public base::Reader {
 public:
  explicit SpanReader(std::span<const uint8_t> data) : data_(data) {}
  base::IoResult Read(std::span<uint8_t> buf) override {
    // Running out of data is reported as EOF, so a record cut short ends the framing reader
    // instead of leaving it reading zero bytes for ever.
    if (data_.empty()) return {0, base::kEOF};
    size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return {n, {}};
  }

 private:
  std::span<const uint8_t> data_;
};

struct [[nodiscard]] ResolvedV4 {
  base::UDPAddr addr;
  base::Error err;
};

// "host:port" as an IPv4 UDP address.
ResolvedV4 ResolveUDP4(const std::string& address) {
  base::ResolveAddrResult r = base::ResolveUDPAddr(address);
  if (r.err) return {{}, r.err};
  if (!r.addr.ip.empty() && !r.addr.ip.IsV4()) {
    return {{}, base::MakeError<base::AddrError>("no suitable address found", address)};
  }
  // An address without a host, such as ":5000", resolves to an empty IP and becomes 0.0.0.0. This
  // must come before the To4 call, whose result is dereferenced unchecked.
  if (r.addr.ip.empty()) r.addr.ip = base::IP::V4(0, 0, 0, 0);
  r.addr.ip = *r.addr.ip.To4();
  return {r.addr, {}};
}

}  // namespace

std::string JoinIPPort(const base::IP& ip, int port) {
  return base::JoinHostPort(ip.String(), std::to_string(port));
}

discoverConn::Result discoverConn::listen(const std::string& localAddr) {
  std::string bind = "0.0.0.0:0";
  if (!localAddr.empty()) {
    ResolvedV4 local = ResolveUDP4(localAddr);
    if (local.err) return {nullptr, local.err};
    bind = local.addr.String();
  }
  base::UDPConnResult l = base::ListenUDP(bind);
  if (l.err) return {nullptr, l.err};
  vantik::net::stun::NewClientResult client = vantik::net::stun::NewClient(l.conn);
  // No discoverConn owns the socket yet, so its destructor can't close it and this path has to.
  if (client.err) {
    (void)l.conn->Close();  // nothing to do if closing fails
    return {nullptr, client.err};
  }
  base::UDPAddr local = l.conn->LocalAddr().Endpoint().value_or(base::UDPAddr{});
  return {std::unique_ptr<discoverConn>(new discoverConn(l.conn, *client.client, local)), {}};
}

discoverConn::STUNResult discoverConn::doSTUNRequest(const std::string& server) {
  ResolvedV4 addr = ResolveUDP4(server);
  if (addr.err) return {{}, addr.err};
  vantik::net::stun::BindingTransactionResult tx =
      vantik::net::stun::NewBindingTransaction(&addr.addr);
  if (tx.err) return {{}, tx.err};
  // The deadline is a point in time, not a span, so it is set anew for each request; otherwise a
  // second request would only get what the first one left over.
  if (base::Error err = conn_->SetReadDeadline(base::Now() + kSTUNResponseTimeout)) {
    return {{}, err};
  }
  vantik::net::stun::DoResult r = client_.Do(&*tx.transaction);
  if (r.err) {
    if (base::IsTimeout(r.err)) {
      return {{}, base::NewError("wait response from stun server timeout")};
    }
    return {{}, r.err};
  }
  stunResponse resp;
  // A missing address stays an empty string, which discoverFromStunServer tests for.
  if (r.mapped) resp.externalAddr = JoinIPPort(r.mapped->ip, r.mapped->port);
  if (r.other) resp.otherAddr = JoinIPPort(r.other->ip, r.other->port);
  return {resp, {}};
}

discoverConn::AddrsResult discoverConn::discoverFromStunServer(const std::string& server) {
  STUNResult first = doSTUNRequest(server);
  if (first.err) return {{}, first.err};
  if (first.resp.externalAddr.empty()) return {{}, base::NewError("no external address found")};
  AddrsResult out{{first.resp.externalAddr}, {}};
  if (!first.resp.otherAddr.empty()) {
    STUNResult second = doSTUNRequest(first.resp.otherAddr);
    if (second.err) return {{}, second.err};
    if (!second.resp.externalAddr.empty()) out.addrs.push_back(second.resp.externalAddr);
  }
  return out;
}

DiscoverResult Discover(const std::vector<std::string>& stunServers, const std::string& localAddr) {
  discoverConn::Result c = discoverConn::listen(localAddr);
  if (c.err) return {{}, {}, c.err};
  DiscoverResult out;
  out.localAddr = c.conn->localAddr();
  // An empty server list ends here with no addresses and no error, so callers must check the count
  // themselves.
  for (const std::string& server : stunServers) {
    discoverConn::AddrsResult r = c.conn->discoverFromStunServer(server);
    if (r.err) return {{}, {}, r.err};
    out.addrs.insert(out.addrs.end(), r.addrs.begin(), r.addrs.end());
  }
  return out;
}

NatFeatureResult ClassifyNATFeature(const std::vector<std::string>& addrs,
                                    const std::vector<std::string>& localIPs) {
  if (addrs.size() < 2) return {{}, base::NewError("not enough addresses")};
  NatFeature f;
  std::string baseHost, basePort;
  int low = 0, high = 0;
  bool ipChanged = false, portChanged = false;
  for (size_t i = 0; i < addrs.size(); ++i) {
    base::HostPort hp = base::SplitHostPort(addrs[i]);
    if (hp.err) return {{}, hp.err};
    base::PortResult parsed = base::ParsePort(hp.port);
    if (parsed.err) return {{}, parsed.err};
    const int port = parsed.port;
    for (const std::string& ip : localIPs) {
      // One match in any of the addresses is enough; the flag is never cleared again and doesn't
      // influence the NAT type.
      if (ip == hp.host) f.PublicNetwork = true;
    }
    // The first address is the reference for the host and port comparisons, and it seeds both ends
    // of the port range.
    if (i == 0) {
      baseHost = hp.host;
      basePort = hp.port;
      low = high = port;
      continue;
    }
    ipChanged = ipChanged || hp.host != baseHost;
    portChanged = portChanged || hp.port != basePort;
    low = std::min(low, port);
    high = std::max(high, port);
  }
  if (!ipChanged && !portChanged) {
    f.NatType = kEasyNAT;
    f.Behavior = kBehaviorNoChange;
  } else {
    f.NatType = kHardNAT;
    // At least one of the two flags is set here, so an unchanged IP means that the port changed.
    f.Behavior = !ipChanged    ? kBehaviorPortChanged
                 : portChanged ? kBehaviorBothChanged
                               : kBehaviorIPChanged;
  }
  // The spread is taken over all ports, not between neighbours: 5003, 5001, 5002 give 5003 - 5001
  // = 2, which counts as regular. When the host changed too, the difference stays 0.
  if (f.Behavior == kBehaviorPortChanged) {
    f.PortsDifference = high - low;
    f.RegularPortsChange = f.PortsDifference >= 1 && f.PortsDifference <= 5;
  }
  return {f, {}};
}

std::string NewTransactionID() {
  auto [random, err] = util::RandIDWithLen(16);  // a failure leaves the suffix short
  // The leading time keeps ids from different seconds apart even when the random part is short.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  return std::to_string(seconds) + random;
}

// If packing fails, nothing has been written to `out`.
base::Error EncodeMessage(const msg::Message& m, std::string_view key, std::vector<uint8_t>* out) {
  std::vector<uint8_t> framed;
  if (base::Error err = msg::msgCtl().Pack(m, &framed)) return err;
  return vantik::crypto::Encode(framed, key, out);
}

base::Error DecodeMessageInto(std::span<const uint8_t> data, std::string_view key,
                              msg::Message& target) {
  // Decode needs a writable buffer while `data` is read-only. The copy has to live until
  // ReadMsgInto is done, as `plain` is only a view.
  std::vector<uint8_t> copy(data.begin(), data.end());
  std::span<uint8_t> plain;
  if (base::Error err = vantik::crypto::Decode(copy, key, &plain)) return err;
  SpanReader r(plain);
  return msg::msgCtl().ReadMsgInto(r, target);
}

std::vector<std::string> filterIPsForNatHole(const std::vector<base::IP>& ips, int maxItems) {
  std::vector<std::string> out;
  for (const base::IP& ip : ips) {
    // Tested before each address, so a limit of zero or less gives an empty list, and skipped
    // addresses don't use up the limit.
    if (static_cast<int>(out.size()) >= maxItems) break;
    std::optional<base::IP> v4 = ip.To4();
    if (!v4 || v4->IsLoopback()) continue;
    std::span<const uint8_t> b = v4->Bytes();
    if (b[0] == 169 && b[1] == 254) continue;             // link-local unicast
    if (b[0] == 224 && b[1] == 0 && b[2] == 0) continue;  // link-local multicast
    out.push_back(v4->String());
  }
  return out;
}

LocalIPTextsResult ListLocalIPsForNatHole(int maxItems) {
  if (maxItems <= 0) return {{}, base::NewError("maxItems must be greater than 0")};
  LocalIPsResult all = ListAllLocalIPs();
  if (all.err) return {{}, all.err};
  return {filterIPsForNatHole(all.ips, maxItems), {}};
}

}  // namespace qev::nathole
