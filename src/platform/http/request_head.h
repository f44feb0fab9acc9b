// One HTTP request head read from a connection by a component that serves the rest of the
// connection itself (a forwarding proxy answering CONNECT).
//
// `ReadRequestHead` reads until the head's blank line, at most `max_bytes` of head; bytes read
// past the head come back as `leftover` and belong to whatever follows on the connection. The
// request has its method, target, protocol, headers and host (the CONNECT target, else the
// Host header); its body is empty. A head over `max_bytes`, or with a field longer than the
// parser stores (64 KiB), fails with `kErrRequestHeaderTooLarge`; a malformed head with
// "malformed HTTP request: <reason>", matching `kErrMalformedRequest`; the connection's own
// errors are returned unchanged. Nothing the peer sends throws.
//
// No state; one call at a time per connection.
#pragma once

#include <string>

#include "base/conn.h"
#include "base/error.h"
#include "platform/http/handler.h"

namespace qev::platform::http {

inline const base::Error kErrRequestHeaderTooLarge =
    base::NewError("http: request header fields too large");
inline const base::Error kErrMalformedRequest = base::NewError("malformed HTTP request");

struct [[nodiscard]] RequestHeadResult {
  Request request;
  std::string leftover;
  base::Error err;
};

RequestHeadResult ReadRequestHead(base::Conn& conn, size_t max_bytes);

}  // namespace qev::platform::http
