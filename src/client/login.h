// The login handshake: one attempt to log in to the relay server, ending in a `SessionContext`
// that a `Control` (control.h) is built on.
//
// `controlSessionDialer::Dial` creates and opens a connector, opens the control stream, sends
// `Login` and reads the answer in the configured wire protocol ("v1": classic framing; "v2":
// preface, client hello, `Login`, then the server hello and `LoginResp`, both answers within 10
// seconds of the login), then protects both directions of the control stream (AES-128-CFB keyed
// from the token in v1, AEAD streams keyed from the token and the transcript in v2) unless the
// client specification is "ssh-tunnel". Only what follows `LoginResp` is protected.
//
// One `Dial` is one attempt: on failure everything it opened is closed, and the end of the run
// context ends an attempt in flight (its stream and connector are closed). On success the
// `SessionContext` owns the control stream and the connector.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "client/connector.h"
#include "client/managers.h"
#include "pkg/auth/auth.h"
#include "pkg/msg/conn.h"
#include "pkg/msg/msg.h"
#include "pkg/proto/wire/hello.h"

namespace qev::client {

struct SessionContext {
  ClientCommonConfigPtr Common;
  std::string RunID;
  // The control's message connection: its network side is the raw control stream, its messages
  // go through the stream protection.
  std::shared_ptr<msg::Conn> Conn;
  std::shared_ptr<auth::ClientAuth> Auth;
  MessageConnectorPtr Connector;
  VnetControllerPtr VnetController;
  // The codec the relay chose in its server hello (v2); empty in v1.
  std::string UDPPacketCodec;
};
using SessionContextPtr = std::shared_ptr<SessionContext>;

struct [[nodiscard]] SessionResult {
  SessionContextPtr session;
  base::Error err;
};

class controlSessionDialer {
 public:
  controlSessionDialer(base::Context ctx, ClientCommonConfigPtr common,
                       std::shared_ptr<auth::ClientAuth> auth,
                       std::optional<msg::ClientSpec> clientSpec, VnetControllerPtr vnet,
                       ConnectorCreator connectorCreator)
      : ctx_(std::move(ctx)),
        common_(std::move(common)),
        auth_(std::move(auth)),
        client_spec_(std::move(clientSpec)),
        vnet_(std::move(vnet)),
        connector_creator_(std::move(connectorCreator)) {}

  // One login attempt; `previousRunID` goes into the login's "run_id".
  SessionResult Dial(const std::string& previousRunID);

  // The `Login` of this client (exposed for tests).
  base::Error buildLoginMsg(const std::string& previousRunID, msg::Login* out);

 private:
  struct loginExchangeResult {
    msg::LoginResp resp;
    std::optional<proto::wire::CryptoContext> crypto;  // v2 only
    std::string udpPacketCodec;
  };
  base::Error exchangeLogin(const base::ConnPtr& stream, const msg::Login& login,
                            loginExchangeResult* out);
  base::Error newControlReadWriter(const base::ConnPtr& stream,
                                   const std::optional<proto::wire::CryptoContext>& crypto,
                                   base::ConnPtr* out);

  const base::Context ctx_;
  const ClientCommonConfigPtr common_;
  const std::shared_ptr<auth::ClientAuth> auth_;
  const std::optional<msg::ClientSpec> client_spec_;
  const VnetControllerPtr vnet_;
  const ConnectorCreator connector_creator_;
};

}  // namespace qev::client
