/*
 * Both functions hide a library object behind the base connection type: one wraps a QUIC stream,
 * the other resolves the peer and then starts a KCP session on the given socket.
 */
#include "pkg/util/net/transport.h"

#include "platform/kcp/session.h"
#include "platform/quic/stream_conn.h"

namespace qev::util::net {

base::ConnPtr QuicStreamToNetConn(platform::quic::StreamPtr stream,
                                  platform::quic::ConnectionPtr conn) {
  return std::make_shared<platform::quic::StreamConn>(std::move(stream), std::move(conn));
}

base::ConnResult NewKCPConnFromUDP(base::UDPConnPtr socket, bool connected,
                                   std::string_view remote) {
  // Resolved first, so a bad remote returns before the socket is handed on.
  base::ResolveAddrResult addr = base::ResolveUDPAddr(remote);
  if (addr.err) return {nullptr, addr.err};
  platform::kcp::Config config;  // the shared defaults, with the windows of a peer tunnel
  config.send_window = 1024;
  config.receive_window = 1024;
  // KCP peers must use the same conversation id, so both ends have to keep this 1.
  platform::kcp::SessionResult s =
      platform::kcp::NewSession(std::move(socket), connected, addr.addr, 1, config);
  if (s.err) return {nullptr, s.err};
  return {s.session, {}};
}

}  // namespace qev::util::net
