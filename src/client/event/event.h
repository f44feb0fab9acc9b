// Proxy events: the registration and withdrawal messages that a proxy's wrapper hands to its
// owner, which sends them to the relay server.
//
// A `Handler` takes one payload; the wrapper ignores what it returns. Payloads are plain values
// that own their message; a handler may keep the message after it returns.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "pkg/msg/msg.h"

namespace qev::client::event {

// The error of a handler given a payload it does not know.
inline const base::Error ErrPayloadType = base::NewError("error payload type");

class Payload {
 public:
  virtual ~Payload() = default;
};

// Register the proxy with the relay server.
struct StartProxyPayload final : Payload {
  std::shared_ptr<msg::NewProxy> NewProxyMsg;
};

// Withdraw the proxy from the relay server.
struct CloseProxyPayload final : Payload {
  std::shared_ptr<msg::CloseProxy> CloseProxyMsg;
};

using Handler = std::function<base::Error(const Payload& payload)>;

}  // namespace qev::client::event
