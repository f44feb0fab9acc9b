// What both ends of a peer-to-peer tunnel build over a punched socket: the multiplexer settings
// of the KCP tunnel, the QUIC settings from the client's `transport.quic`, and the re-bound
// socket that carries KCP.
//
// The QUIC layer here reads no environment settings: it has no receive-buffer warning to
// silence and never sends explicit congestion notification.
#pragma once

#include "base/addr.h"
#include "base/net.h"
#include "pkg/config/v1/common.h"
#include "platform/quic/settings.h"
#include "yamux/config.h"

namespace qev::client::p2p {

// Kernel buffers of a socket under KCP: a burst of a whole 1024-segment window overflows the
// system's default.
inline constexpr int kKCPSocketBuffer = 4 << 20;

// Keep-alive every 10 s, stream windows of 6 MiB, backlog 256, write time-out 10 s, open 75 s,
// close 300 s, log output discarded.
yamux::Config TunnelMuxConfig();

// Idle time-out, incoming streams and keep-alive period from `q` (seconds).
platform::quic::Config TunnelQUICConfig(const config::v1::QUICOptions& q);

struct [[nodiscard]] RebindResult {
  base::UDPConnPtr conn;
  base::Error err;
};
// Closes `punched` and opens a socket bound to its local address and connected to `peer`, with
// KCP's buffers; "dial udp error: %v" when it cannot.
RebindResult RebindForKCP(const base::UDPConnPtr& punched, const base::UDPAddr& peer);

}  // namespace qev::client::p2p
