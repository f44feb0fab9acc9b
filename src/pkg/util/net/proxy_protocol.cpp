/*
 * Turns a pair of addresses into a PROXY header in two steps: the struct builder picks version and
 * transport, then the byte builder hands that struct to the library's formatter and wraps a
 * failure.
 */
#include "pkg/util/net/proxy_protocol.h"

#include "base/format.h"

namespace qev::util::net {
namespace {

using platform::proxyproto::Transport;

// "tcp" or "udp" for an address of that kind with an IP endpoint; empty otherwise.
std::string_view KindOf(const base::Addr& a) {
  // Checked before the name, so a non-empty kind also tells the caller that Endpoint() may be
  // dereferenced.
  if (!a.Endpoint()) return {};
  std::string_view net = a.Network();
  if (net.starts_with("tcp")) return "tcp";
  if (net.starts_with("udp")) return "udp";
  return {};
}

}  // namespace

platform::proxyproto::Header BuildProxyProtocolHeaderStruct(const base::Addr& src,
                                                            const base::Addr& dst,
                                                            std::string_view version) {
  platform::proxyproto::Header h;
  h.version = version == "v1" ? 1 : 2;
  h.command = platform::proxyproto::Command::kProxy;
  std::string_view kind = KindOf(src);
  // Equal, non-empty kinds prove that both endpoints exist, which the dereferences below rely on.
  if (kind.empty() || kind != KindOf(dst)) return h;  // unspecified transport
  h.source = *src.Endpoint();
  h.destination = *dst.Endpoint();
  bool v4 = h.source.ip.IsV4() && h.destination.ip.IsV4();
  if (kind == "tcp") {
    h.transport = v4 ? Transport::kTCPv4 : Transport::kTCPv6;
  } else {
    h.transport = v4 ? Transport::kUDPv4 : Transport::kUDPv6;
  }
  return h;
}

base::Error BuildProxyProtocolHeader(const base::Addr& src, const base::Addr& dst,
                                     std::string_view version, std::vector<uint8_t>* out) {
  platform::proxyproto::Header h = BuildProxyProtocolHeaderStruct(src, dst, version);
  if (base::Error err = platform::proxyproto::Format(h, out)) {
    return base::Errorf("failed to write proxy protocol header: %v", err);
  }
  return {};
}

}  // namespace qev::util::net
