#include "pkg/plugin/client/serving.h"

#include "base/task.h"

namespace qev::plugin::client {

ListenerServer::ListenerServer(platform::http::ServerOptions options,
                               const std::function<base::ListenerPtr(base::ListenerPtr)>& wrap)
    : l_(NewProxyListener()), s_(std::make_shared<platform::http::Server>(std::move(options))) {
  base::ListenerPtr served = wrap ? wrap(l_) : l_;
  serving_ = base::Go([s = s_, served] { s->Serve(served); });
}

void ListenerServer::Put(base::ConnPtr conn) {
  if (l_->PutConn(conn)) conn->Close();
}

base::Error ListenerServer::Close() {
  s_->Close();
  l_->Close();
  for (;;) {
    base::ConnResult queued = l_->Accept();
    if (queued.err) break;
    queued.conn->Close();
  }
  // Serve returns once the tasks of the connections it served have ended.
  base::MutexLock lock(closeMu_);
  if (serving_.Joinable()) serving_.Join();
  return {};
}

}  // namespace qev::plugin::client
