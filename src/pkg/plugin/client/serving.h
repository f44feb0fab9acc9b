// What the plugins that answer HTTP in the process share: an HTTP server that serves a
// `Listener` on a task of its own, fed by the plugin's `Handle`.
//
// `Put` queues a work connection for the server; a connection the listener refuses (the plugin
// is closing) is closed here, since nobody else would. `Close` closes the server (and with it the
// connections it serves), then the listener, then every connection still queued, so that none
// is left open; it returns once the server's task and the tasks of its connections have ended.
// It must not be called from a handler of this server; the destructor closes as well, so the
// last reference to what a handler uses must not drop on a handler's task before `Close`.
//
// `Put` and `Close` are safe from any number of tasks at once.
#pragma once

#include <functional>
#include <memory>

#include "base/conn.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "pkg/plugin/client/listener.h"
#include "platform/http/server.h"

namespace qev::plugin::client {

// The read-header limit of every plugin's HTTP server.
inline constexpr base::Duration kReadHeaderTimeout = std::chrono::seconds(60);

class ListenerServer {
 public:
  // Starts serving; `wrap`, when given, turns the listener into the one served (TLS).
  explicit ListenerServer(platform::http::ServerOptions options,
                          const std::function<base::ListenerPtr(base::ListenerPtr)>& wrap = {});
  ~ListenerServer() { (void)Close(); }  // nothing to do if closing fails
  ListenerServer(const ListenerServer&) = delete;
  ListenerServer& operator=(const ListenerServer&) = delete;

  void Put(base::ConnPtr conn);
  base::Error Close();

 private:
  const std::shared_ptr<Listener> l_;
  const std::shared_ptr<platform::http::Server> s_;
  base::Mutex closeMu_;                      // a second Close waits until the first has joined
  base::Task serving_ GUARDED_BY(closeMu_);  // the task of Serve
};

}  // namespace qev::plugin::client
