// One HTTP request head read from a connection by a component that serves the rest of the
// connection itself (a forwarding proxy answering CONNECT).
//
// `ReadRequestHead` reads until the head's blank line, at most `max_bytes` of head; bytes read
// past the head come back as `leftover` and belong to whatever follows on the connection. The
// request has its method, target, protocol, headers and host (the CONNECT target, else the
// Host header); its body is empty. A malformed head fails with "malformed HTTP request:
// <reason>"; the connection's own errors are returned unchanged.
//
// No state; one call at a time per connection.
#pragma once

#include <string>

#include "base/conn.h"
#include "base/error.h"
#include "platform/http/handler.h"

namespace qev::platform::http {

struct RequestHeadResult {
  Request request;
  std::string leftover;
  base::Error err;
};

RequestHeadResult ReadRequestHead(base::Conn& conn, size_t max_bytes);

}  // namespace qev::platform::http
