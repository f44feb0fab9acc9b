// `OutboundConns`: the connections that a plugin's handlers open to the local service (or, for
// the forwarding proxy, to an origin), so that the plugin's `Close` can end them. A handler that
// waits on a service that never answers then returns, and `Close`, which waits for its handlers,
// returns too.
//
// `Dial` opens through the given dialer (none: a TCP dial within `timeout`) and keeps what it
// opened until that connection is closed; after `CloseAll` it refuses with kErrClosed. Safe from
// any number of tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/conn.h"
#include "base/conn_tracker.h"
#include "base/duration.h"
#include "platform/http/transport.h"

namespace qev::plugin::client {

class OutboundConns {
 public:
  using Dialer = std::function<base::ConnResult(const std::string& hostport)>;

  base::ConnResult Dial(const Dialer& dial, base::Duration timeout, const std::string& hostport);
  // `options` with its dialer going through `Dial`; the result refers to this object.
  platform::http::TransportOptions Through(const platform::http::TransportOptions& options);
  // Closes every connection still open and refuses new ones.
  void CloseAll() { live_->CloseAll(); }

 private:
  const std::shared_ptr<base::ConnTracker> live_ = std::make_shared<base::ConnTracker>();
};

}  // namespace qev::plugin::client
