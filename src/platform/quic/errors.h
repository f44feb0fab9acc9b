// Errors of QUIC connections and streams.
//
// A connection ends with exactly one error, which every later call on it and its streams
// returns: an `ApplicationError` (closed with an application code, by either side), a
// `TransportError` (a protocol or TLS failure, or a refusal), `kErrIdleTimeout` or
// `kErrHandshakeTimeout` (both report a time-out), `kErrListenerClosed`, or for a client whose
// server went away `kErrPeerRefused` or `kErrStatelessReset`. Streams add
// `StreamError` for a stream that the peer reset or stopped. Local closing of a stream gives
// `base::kErrClosed` on it, as on every connection kind.
#pragma once

#include <cstdint>
#include <string>

#include "base/conn.h"
#include "base/error.h"

namespace qev::platform::quic {

// The end of a connection with a code, a reason text and the side that ended it.
class CloseError : public base::ErrorImpl {
 public:
  CloseError(uint64_t code, std::string reason, bool remote)
      : code_(code), reason_(std::move(reason)), remote_(remote) {}
  uint64_t code() const { return code_; }
  const std::string& reason() const { return reason_; }
  bool remote() const { return remote_; }

 private:
  uint64_t code_;
  std::string reason_;
  bool remote_;
};

// Closed with an application error code.
class ApplicationError : public CloseError {
 public:
  using CloseError::CloseError;
  std::string Message() const override;
};

// Closed by the transport: a protocol or TLS failure, or a refusal.
class TransportError : public CloseError {
 public:
  using CloseError::CloseError;
  std::string Message() const override;
};

class StreamError : public base::ErrorImpl {
 public:
  enum class Kind { kReset, kStopped };
  StreamError(int64_t stream_id, Kind kind, uint64_t code)
      : stream_id_(stream_id), kind_(kind), code_(code) {}
  std::string Message() const override;
  int64_t stream_id() const { return stream_id_; }
  Kind kind() const { return kind_; }
  uint64_t code() const { return code_; }

 private:
  int64_t stream_id_;
  Kind kind_;
  uint64_t code_;
};

// Transport error codes this layer sends or inspects.
constexpr uint64_t kConnectionRefused = 0x2;
constexpr uint64_t kCryptoErrorBase = 0x100;

inline const base::Error kErrIdleTimeout =
    base::NewTimeoutError("quic: timeout: no recent network activity");
inline const base::Error kErrHandshakeTimeout =
    base::NewTimeoutError("quic: timeout: handshake did not complete in time");
inline const base::Error kErrListenerClosed = base::NewError("quic: server closed");
// A client's server is gone without a word: its port refused our packets again and again, with
// nothing from it in between (ICMP port-unreachable, see base/peer_refusals.h). Wraps
// base::kErrConnRefused.
inline const base::Error kErrPeerRefused = base::WrapWithText(
    "quic: the server's port refuses our packets: connection refused", base::kErrConnRefused);
// The server answered with a stateless reset: it no longer knows the connection (it was started
// again on its address, say).
inline const base::Error kErrStatelessReset =
    base::NewError("quic: connection reset by the server (stateless reset)");

}  // namespace qev::platform::quic
