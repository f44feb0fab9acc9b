// The connector: the tunnel client's only way to reach the relay server.
//
// A `Connector` is made per login attempt. `Open` prepares the shared connection of the
// transport: one QUIC connection with protocol "quic", else one transport connection under a
// multiplexer client when `transport.tcpMux` is on, else nothing. Each `Connect` then gives one
// new stream: a QUIC stream, a multiplexer stream, or a new transport connection with its own
// TLS handshake. `Close` ends the shared connection, and with it every stream handed out; a
// connection from a dial without a shared one belongs to whoever received it.
//
// Transport connections are dialled by `DialContext` with the options of `transport.*`: the
// server address ("[host]:port" for an IPv6 literal), the local address, time-out and
// keep-alive, the proxy of `transport.proxyURL`, TLS (always verifying the server against the
// CA file, the system's roots, or both) with the optional marker byte, and WebSocket for
// "websocket" and "wss". The run context given to the creator aborts dialling when it ends.
//
// A `MessageConnector` wraps the streams for control messages in the configured wire protocol;
// with "v2" it writes the 7-byte preface first, and nothing else.
//
// `Connect` may be called from many tasks at once and may race with `Close`, which acts once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "pkg/config/v1/common.h"
#include "pkg/msg/conn.h"

namespace qev::client {

class Connector {
 public:
  virtual ~Connector() = default;
  // Closes the shared connection once and waits until its tasks have ended; a later call only
  // waits. Never fails.
  virtual base::Error Close() = 0;
  virtual base::ConnResult Connect() = 0;
  virtual base::Error Open() = 0;
};
using ConnectorPtr = std::shared_ptr<Connector>;

using ClientCommonConfigPtr = std::shared_ptr<const config::v1::ClientCommonConfig>;
using ConnectorCreator =
    std::function<ConnectorPtr(const base::Context& ctx, ClientCommonConfigPtr cfg)>;

// The default connector over `cfg`; nothing is dialled yet. Its lines go to the prefix logger of
// `ctx`.
ConnectorPtr NewConnector(const base::Context& ctx, ClientCommonConfigPtr cfg);

using MsgConnResult = msg::ConnResult;

class MessageConnector {
 public:
  virtual ~MessageConnector() = default;
  virtual base::Error Close() = 0;
  virtual MsgConnResult Connect() = 0;
};
using MessageConnectorPtr = std::shared_ptr<MessageConnector>;

// Streams of `connector` prepared for messages in `wireProtocol`.
MessageConnectorPtr NewMessageConnector(ConnectorPtr connector, std::string wireProtocol);

}  // namespace qev::client
