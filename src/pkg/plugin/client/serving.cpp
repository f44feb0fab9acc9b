#include "pkg/plugin/client/serving.h"

#include "base/task.h"

namespace qev::plugin::client {

ListenerServer::ListenerServer(platform::http::ServerOptions options,
                               const std::function<base::ListenerPtr(base::ListenerPtr)>& wrap)
    : l_(NewProxyListener()), s_(std::make_shared<platform::http::Server>(std::move(options))) {
  base::ListenerPtr served = wrap ? wrap(l_) : l_;
  base::TaskResult started = base::TryGo([s = s_, served] { (void)s->Serve(served); },
                                         base::TaskOptions{.purpose = "plugin server"});
  serving_ = std::move(started.task);
  // Nothing would serve what is handed over: every connection is closed as it comes.
  if (started.err) (void)l_->Close();  // nothing to do if closing fails
}

void ListenerServer::Put(base::ConnPtr conn) {
  if (l_->PutConn(conn)) (void)conn->Close();  // nothing to do if closing fails
}

base::Error ListenerServer::Close() {
  (void)s_->Close();  // nothing to do if closing fails
  (void)l_->Close();  // nothing to do if closing fails
  for (;;) {
    base::ConnResult queued = l_->Accept();
    if (queued.err) break;
    (void)queued.conn->Close();  // nothing to do if closing fails
  }
  // Serve returns once the tasks of the connections it served have ended.
  base::MutexLock lock(closeMu_);
  if (serving_.Joinable()) serving_.Join();
  return {};
}

}  // namespace qev::plugin::client
