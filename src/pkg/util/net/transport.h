// Transport adapters: a QUIC stream as a connection, and a KCP stream over a UDP socket that is
// already open (a punched hole).
#pragma once

#include <string_view>

#include "base/conn.h"
#include "base/net.h"
#include "platform/quic/quic.h"

namespace qev::util::net {

// The stream as a connection with the QUIC connection's addresses (`conn` may be null: empty
// TCP-kind addresses). Close cancels reading with code 0, then closes the sending side.
base::ConnPtr QuicStreamToNetConn(platform::quic::StreamPtr stream,
                                  platform::quic::ConnectionPtr conn);

// A KCP stream to `remote` ("host:port", resolved as UDP) over `socket`: conversation id 1,
// forward error correction with 10 data and 3 parity shards, no packet encryption, stream mode,
// write delay, no-delay mode 1 with 20 ms updates, fast resend after 2 skipped acknowledgements,
// no congestion control, MTU 1350, windows of 1024 packets both ways. With `connected`, the
// socket is connected to the peer and datagrams go out without an address. The stream never
// closes the socket, which must stay open until the stream is closed. A resolve failure is
// returned unchanged.
base::ConnResult NewKCPConnFromUDP(base::UDPConnPtr socket, bool connected,
                                   std::string_view remote);

}  // namespace qev::util::net
