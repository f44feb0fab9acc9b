// An HTTP/1.1 server over any `base::Listener`: TCP, TLS over it (`NewTLSListener`), or a
// listener fed from inside the process.
//
// Each accepted connection is served on a task of its own: requests are read one after the
// other (kept-alive connections, pipelined requests), each handed to the handler with its body
// as a stream, and answered in order. A response is framed by the server: a handler that
// finishes within the first 4 KiB of body gets a Content-Length, a longer one is sent chunked
// (HTTP/1.1) or ends with the connection (HTTP/1.0); a handler that sets no Content-Type gets
// one from the body's first bytes (sniff.h); Date is added. Headers whose names or values hold
// line breaks are dropped, so that no value can add a header. A request whose body the handler
// did not read is read away when at most 256 KiB are left, else the connection is closed
// after the answer.
//
// Limits are deadlines on the connection: the head of a request within `read_header_timeout`,
// the whole request within `read_timeout`, the answer within `write_timeout` from the end of
// the head, the next request within `idle_timeout`; a head larger than `max_header_bytes`, or
// one of its fields longer than the parser stores (64 KiB), is answered 431, a malformed one
// 400, and the connection is closed. So are requests whose framing HTTP/1.1 refuses, before
// the handler sees them: a Transfer-Encoding other than chunked (501), a Transfer-Encoding
// beside a Content-Length or in an HTTP/1.0 request, more than one Host, or a Host that is
// not host[:port] (400). Handlers bound the bodies they read. Nothing a peer sends ends more
// than its own connection.
//
// Connections beyond `max_conns` are refused as they are accepted, so that what a peer opens
// costs at most that many tasks.
//
// Lifecycle: `Serve` runs until the listener fails or `Close` is called, and returns only once
// the connection tasks it started have ended (after `Close`: `kErrServerClosed`). `Close` may be
// called from any task, a handler's included: it closes every listener being served and every
// open connection at once, without draining, and does not wait. A closed server serves nothing
// again. The handler must be safe to call from many tasks at once; the server keeps a reference
// to it until its last connection task has ended.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/conn.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/task.h"
#include "platform/http/handler.h"
#include "platform/tls/tls.h"

namespace qev::platform::http {

namespace internal {
struct ServerState;  // what a server's connection tasks share with it (server.cpp)
}  // namespace internal

inline const base::Error kErrServerClosed = base::NewError("http: Server closed");
inline const base::Error kErrBodyNotAllowed =
    base::NewError("http: request method or response status code does not allow body");
inline const base::Error kErrContentLength =
    base::NewError("http: wrote more than the declared Content-Length");

// The default bound on a request head (request line, fields and the blank line).
inline constexpr size_t kDefaultMaxHeaderBytes = 1 << 20;

struct ServerOptions {
  HandlerPtr handler;
  // Zero means no limit; a zero `read_header_timeout` or `idle_timeout` takes `read_timeout`.
  base::Duration read_header_timeout{};
  base::Duration read_timeout{};
  base::Duration write_timeout{};
  base::Duration idle_timeout{};
  size_t max_header_bytes = kDefaultMaxHeaderBytes;
  // Receives a line for each connection that ended in a failure worth knowing (a failed TLS
  // handshake, an exception thrown by the handler); none: such failures are not reported.
  std::function<void(const std::string&)> error_log;
  // For the connection tasks.
  base::TaskOptions task_options;
  // Connections served at once at most (0: no bound): one accepted beyond it is closed at once,
  // the refusal reported a line per burst (base/task.h), until some have ended.
  size_t max_conns = 0;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Closes the server; it must not be serving any more (its `Serve` calls have returned).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the connections of `listener` until it fails or the server is closed; several
  // listeners may be served at once, each by its own call. Returns `kErrServerClosed` after
  // `Close`, else the listener's error. An accept that fails for want of descriptors or with
  // an aborted connection is retried after a pause (5 ms doubling up to 1 s).
  base::Error Serve(base::ListenerPtr listener);
  // Serves one connection on the calling task until it ends, then closes it; for callers that
  // accept connections themselves. `Close` ends it as well.
  void ServeConn(base::ConnPtr conn);
  // See the lifecycle above. Later calls do nothing; always succeeds.
  base::Error Close();

 private:
  std::shared_ptr<internal::ServerState> state_;
};

// A listener whose connections are those of `inner` as TLS server sessions with `config`. The
// handshake runs on the connection's task (within the head's time limit), never in `Accept`;
// the request then carries `tls` and the server name the client asked for.
base::ListenerPtr NewTLSListener(base::ListenerPtr inner, tls::ServerConfig config);

// Answers a request that will not be served with `status` (and `detail` after the reason in
// the plain-text body) and "Connection: close", then reads away what the client still sends
// (at most 256 KiB, within 500 ms), so that the close that follows does not reset the
// connection under the answer. The caller closes the connection.
void WriteRefusal(base::Conn& conn, int status, std::string_view detail = "");

// The reason phrase of a status code ("Not Found"), empty for a code without one.
std::string_view StatusText(int code);

}  // namespace qev::platform::http
