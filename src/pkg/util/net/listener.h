// A listener fed from inside the process: visitors hand their connections to visitor plugins
// through it.
//
// `PutConn` queues a connection without waiting (128 slots). A full queue closes the connection
// and reports no error; a closed listener refuses it with "put conn error: listener is closed"
// and leaves it open, its caller still owning it. `Accept` hands out queued connections, also
// those queued before `Close`, then fails with "listener closed". `Close` always succeeds.
//
// Every call is safe from any number of tasks at once, `PutConn` also concurrently with `Close`.
#pragma once

#include <mutex>

#include "base/chan.h"
#include "base/conn.h"
#include "base/mutex.h"

namespace qev::util::net {

inline constexpr size_t kInternalListenerQueue = 128;

// The address of an InternalListener: network and text both "internal".
base::Addr InternalAddr();

class InternalListener final : public base::Listener {
 public:
  InternalListener() : acceptCh_(kInternalListenerQueue) {}

  base::ConnResult Accept() override;
  base::Addr Addr() const override { return InternalAddr(); }
  base::Error Close() override;
  base::Error PutConn(base::ConnPtr conn);

 private:
  base::Chan<base::ConnPtr> acceptCh_;
  bool closed_ GUARDED_BY(mu_) = false;
  base::Mutex mu_;
};

std::shared_ptr<InternalListener> NewInternalListener();

}  // namespace qev::util::net
