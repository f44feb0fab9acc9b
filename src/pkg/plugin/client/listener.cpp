#include "pkg/plugin/client/listener.h"
#include "base/mutex.h"

namespace qev::plugin::client {
namespace {

const base::Error kErrListenerClosed = base::NewError("listener closed");
const base::Error kErrPutConnClosed = base::NewError("put conn error: listener is closed");

}  // namespace

base::ConnResult Listener::Accept() {
  std::optional<base::ConnPtr> conn = conns_.Recv();
  if (!conn) return {nullptr, kErrListenerClosed};
  return {std::move(*conn), {}};
}

base::Error Listener::Close() {
  base::MutexLock lock(mu_);
  if (!closed_) {
    conns_.Close();
    closed_ = true;
  }
  return {};
}

base::Error Listener::PutConn(base::ConnPtr conn) {
  // The channel drops what it could not send; the caller keeps its own reference.
  if (!conns_.Send(conn)) return kErrPutConnClosed;
  return {};
}

std::shared_ptr<Listener> NewProxyListener() {
  return std::make_shared<Listener>();
}

}  // namespace qev::plugin::client
