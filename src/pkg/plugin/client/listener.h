// The in-process listener through which a plugin feeds work connections to the HTTP server it
// runs inside the process.
//
// `PutConn` queues a connection, waiting while 64 are queued; on a closed listener (also one
// closed while it waits) it fails and leaves the connection to its caller. `Accept` hands out
// queued connections, waiting while none is queued; those queued before `Close` are still handed
// out, then every call fails with "listener closed". `Close` always succeeds; later calls do
// nothing. `Addr` is an empty TCP address.
//
// Every call is safe from any number of tasks at once.
#pragma once

#include <memory>
#include <mutex>

#include "base/chan.h"
#include "base/conn.h"
#include "base/mutex.h"

namespace qev::plugin::client {

inline constexpr size_t kListenerQueue = 64;

class Listener final : public base::Listener {
 public:
  Listener() : conns_(kListenerQueue) {}

  base::ConnResult Accept() override;
  base::Error Close() override;
  base::Addr Addr() const override { return base::Addr("tcp", ""); }
  base::Error PutConn(base::ConnPtr conn);

 private:
  base::Chan<base::ConnPtr> conns_;
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
};

std::shared_ptr<Listener> NewProxyListener();

}  // namespace qev::plugin::client
