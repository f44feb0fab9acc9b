// WebSocket connections (RFC 6455) over any `Conn`, for tunnels that must look like web traffic.
//
// `Client` runs the opening handshake over `conn` and returns a connection that sends every
// Write as one binary message and reads the payload of the peer's data messages as one byte
// stream (message boundaries do not matter to a tunnel). The reader answers pings with pongs
// and a close frame with a close frame, then reports end of stream (`kEOF`). No TLS is added
// here: the URL's scheme only shapes the request.
//
// The connection keeps the `Conn` contract: deadlines are those of `conn`, a read time-out
// leaves it usable, `Close` sends a close frame when no write is in progress and then closes
// `conn`, which wakes every blocked call. One reader and one writer may work at once (the
// reader's pongs wait for the writer's current message). A write cut short by a time-out or an
// error leaves a partial frame behind, so writing ends there.
//
// The connection owns `conn` and closes it.
#pragma once

#include <string>
#include <string_view>

#include "base/conn.h"
#include "base/error.h"

namespace qev::platform::websocket {

enum class Role { kClient, kServer };

// A WebSocket connection over `conn`, whose opening handshake is done; `leftover` holds bytes
// already read from `conn` past the handshake.
base::ConnPtr NewConn(base::ConnPtr conn, std::string leftover, Role role);

struct [[nodiscard]] ClientResult {
  base::ConnPtr conn;
  base::Error err;
};

// The client's handshake: a GET of `resource` ("/path?query") with the Host header `host`
// ("name" or "name:port") and the given Origin. Errors of `conn` are returned unchanged; a
// refusal reads "websocket: handshake: ...".
ClientResult Client(base::ConnPtr conn, std::string_view host, std::string_view resource,
                    std::string_view origin);

// The Sec-WebSocket-Accept value a server answers the key with.
std::string AcceptKey(std::string_view key);

}  // namespace qev::platform::websocket
