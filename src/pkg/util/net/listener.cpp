/*
 * Connections pass from PutConn to Accept through one bounded channel that also carries the closed
 * state, so neither of them takes the mutex or reads the flag, which serve Close alone.
 */
#include "pkg/util/net/listener.h"
#include "base/mutex.h"

#include "vantik/errors/errors.h"

namespace qev::util::net {
namespace {

const base::Error kErrListenerClosed = base::NewError("listener closed");
const base::Error kErrPutConnClosed = base::NewError("put conn error: listener is closed");

}  // namespace

base::Addr InternalAddr() {
  return base::Addr("internal", "internal");
}

base::ConnResult InternalListener::Accept() {
  std::optional<base::ConnPtr> conn = acceptCh_.Recv();
  if (!conn) return {nullptr, kErrListenerClosed};
  return {std::move(*conn), {}};
}

base::Error InternalListener::Close() {
  base::MutexLock lock(mu_);
  // A repeated Close finds the flag set and skips the channel, which is therefore closed once even
  // when calls race.
  if (!closed_) {
    acceptCh_.Close();
    closed_ = true;
  }
  return {};
}

base::Error InternalListener::PutConn(base::ConnPtr conn) {
  // conn is passed without a move because the full case still needs it for closing.
  switch (vantik::errors::Offer(acceptCh_, conn)) {
    case vantik::errors::OfferResult::kSent:
      return {};
    case vantik::errors::OfferResult::kFull:
      (void)conn->Close();  // nothing to do if closing fails
      return {};
    case vantik::errors::OfferResult::kClosed:
      break;
  }
  return kErrPutConnClosed;
}

std::shared_ptr<InternalListener> NewInternalListener() {
  return std::make_shared<InternalListener>();
}

}  // namespace qev::util::net
