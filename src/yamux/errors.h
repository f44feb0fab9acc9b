// The multiplexer's error values. Each is one fixed value: match it with `base::Is` (or `==`
// where it is returned as it stands). The deadline error `kErrTimeout` is the one `NetError` of
// the module: it reports a time-out, so callers that test a network error for one see it.
//
// The values are immutable and may be shared by any number of threads.
#pragma once

#include <string>

#include "base/error.h"

namespace qev::yamux {

// A network error with its time-out and temporary flags.
class NetError : public base::ErrorImpl {
 public:
  NetError(std::string text, bool timeout, bool temporary)
      : text_(std::move(text)), timeout_(timeout), temporary_(temporary) {}
  std::string Message() const override { return text_; }
  bool Timeout() const override { return timeout_; }
  bool Temporary() const { return temporary_; }

 private:
  std::string text_;
  bool timeout_;
  bool temporary_;
};

// The receive task read a version other than 0.
inline const base::Error kErrInvalidVersion = base::NewError("invalid protocol version");
// The receive task read a type above 3.
inline const base::Error kErrInvalidMsgType = base::NewError("invalid msg type");
// A wait ended because the session shut down; the cause of a session closed by its user.
inline const base::Error kErrSessionShutdown = base::NewError("session shutdown");
// No stream id is left to hand out.
inline const base::Error kErrStreamsExhausted = base::NewError("streams exhausted");
// The peer opened a stream whose id is in use.
inline const base::Error kErrDuplicateStream = base::NewError("duplicate stream initiated");
// The peer sent more data than a stream's receive window allows.
inline const base::Error kErrRecvWindowExceeded = base::NewError("recv window exceeded");
// A ping reply or a stream deadline did not come in time.
inline const base::Error kErrTimeout =
    base::MakeError<NetError>("i/o deadline reached", /*timeout=*/true, /*temporary=*/true);
// A write on a stream closed locally or closed for good.
inline const base::Error kErrStreamClosed = base::NewError("stream closed");
// A Fin in a state that allows none.
inline const base::Error kErrUnexpectedFlag = base::NewError("unexpected flag");
// The peer said go-away; no new stream may be opened.
inline const base::Error kErrRemoteGoAway =
    base::NewError("remote end is not accepting connections");
// A read or write on a stream the peer reset.
inline const base::Error kErrConnectionReset = base::NewError("connection reset");
// A frame was not queued and written in time.
inline const base::Error kErrConnectionWriteTimeout = base::NewError("connection write timeout");
// A keep-alive ping failed.
inline const base::Error kErrKeepAliveTimeout = base::NewError("keepalive timeout");
// Close of a stream that has sent nothing yet.
inline const base::Error kErrUnhandledState = base::NewError("unhandled state");

// The causes of a session ended by the peer's go-away with an error code.
inline const base::Error kErrGoAwayProtocol = base::NewError("yamux protocol error");
inline const base::Error kErrGoAwayInternal = base::NewError("remote yamux internal error");
inline const base::Error kErrGoAwayUnexpected = base::NewError("unexpected go away received");

}  // namespace qev::yamux
