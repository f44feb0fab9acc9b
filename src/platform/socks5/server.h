// A SOCKS5 server (RFC 1928) that serves one connection at a time on the caller's task, with the
// user name and password method of RFC 1929 when it has an authenticator.
//
// `ServeConn` negotiates the method, authenticates, reads one request and, for CONNECT, dials
// the target (host names resolved here) and hands the two connections to the `join` of its
// options, which carries them until both directions end. BIND and UDP ASSOCIATE are answered
// "command not supported". The negotiation must end within `handshake_timeout` of the first byte
// being awaited, so a client that stalls does not hold its task. `ServeConn` closes the connection
// on every way out.
//
// With an authenticator the server offers only the password method, and a client that does not
// offer it gets "no acceptable methods"; the user name may be empty when the authenticator
// accepts that. Without one, only "no authentication" is offered.
//
// A `Server` keeps no per-connection state: `ServeConn` may run on any number of tasks at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/conn.h"
#include "base/duration.h"
#include "base/error.h"

namespace qev::platform::socks5 {

struct ServerOptions {
  // Whether a user name and password may pass; none: no authentication.
  std::function<bool(std::string_view user, std::string_view password)> authenticate;
  // Opens the connection to a CONNECT target ("host:port"); none: a TCP dial of at most
  // `dial_timeout`.
  std::function<base::ConnResult(const std::string& target)> dial;
  base::Duration dial_timeout = std::chrono::seconds(10);
  // Carries the bytes of a CONNECT both ways between the client's connection and the target's
  // until both directions end, and closes both: the caller's two-way copy (the socks5 plugin
  // gives vantik/io's `Join`, which works from the pool's buffers). Must be set: a server
  // without it ends every connection before reading from it.
  std::function<void(base::ConnPtr client, base::ConnPtr target)> join;
  // Zero: no limit.
  base::Duration handshake_timeout = std::chrono::seconds(60);
};

class Server {
 public:
  explicit Server(ServerOptions options) : options_(std::move(options)) {}

  // Serves `conn` to its end, then closes it. The error that ended the negotiation, if any.
  base::Error ServeConn(base::ConnPtr conn) const;

 private:
  base::Error Negotiate(base::Conn& conn) const;
  ServerOptions options_;
};

}  // namespace qev::platform::socks5
