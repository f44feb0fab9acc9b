/*
 * Collects the unicast addresses of all adapters from a single buffer that GetAdaptersAddresses
 * fills with linked records.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// iphlpapi.h needs the socket headers first.
#include <iphlpapi.h>

#include <vector>

#include "base/format.h"
#include "pkg/nathole/discovery.h"
#include "pkg/nathole/local_ips.h"

namespace qev::nathole {

LocalIPsResult ListAllLocalIPs() {
  ULONG size = 16 * 1024;
  std::vector<uint8_t> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call stores the needed size in `size`, and the next round grows the buffer to
  // it. The need can grow again between calls, hence more than one retry, but the loop gives up
  // after three calls.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return {{}, base::Errorf("route ip+net: GetAdaptersAddresses: %d", rc)};
  LocalIPsResult out;
  // The records and the addresses they point to lie inside `buf`, which must stay unchanged during
  // the walk.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (auto ip = internal::InterfaceIP(u->Address.lpSockaddr)) out.ips.push_back(*ip);
    }
  }
  return out;
}

}  // namespace qev::nathole
