#include "pkg/plugin/client/outbound.h"

#include "base/net.h"
#include "pkg/util/net/conn.h"

namespace qev::plugin::client {

base::ConnResult OutboundConns::Dial(const Dialer& dial, base::Duration timeout,
                                     const std::string& hostport) {
  if (live_->Closed()) return {nullptr, base::kErrClosed};
  base::ConnResult r = dial ? dial(hostport) : base::DialTCP(hostport, {.timeout = timeout});
  if (r.err) return r;
  base::ConnPtr conn = r.conn;
  if (!live_->Track(conn)) {
    (void)conn->Close();  // nothing to do if closing fails
    return {nullptr, base::kErrClosed};
  }
  // The wrapper forgets the connection once its user closes it; the tracker closes the inner
  // connection itself, so a close by CloseAll needs no wrapper.
  return {util::net::WrapCloseNotifyConn(
              conn, [live = live_, conn](base::Error) { live->Untrack(conn); }),
          {}};
}

platform::http::TransportOptions OutboundConns::Through(
    const platform::http::TransportOptions& options) {
  platform::http::TransportOptions out = options;
  out.dial = [this, inner = options.dial, timeout = options.dial_timeout](const std::string& hp) {
    return Dial(inner, timeout, hp);
  };
  return out;
}

}  // namespace qev::plugin::client
