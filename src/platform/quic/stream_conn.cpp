/*
 * Ends both directions of one stream without closing the QUIC connection it runs on, and takes its
 * addresses from that connection.
 */
#include "platform/quic/stream_conn.h"

namespace qev::platform::quic {

base::Error StreamConn::Close() {
  stream_->CancelRead(0);
  return stream_->Close();
}

base::Addr StreamConn::LocalAddr() const {
  return conn_ ? conn_->LocalAddr() : base::Addr("tcp", "");
}

base::Addr StreamConn::RemoteAddr() const {
  return conn_ ? conn_->RemoteAddr() : base::Addr("tcp", "");
}

}  // namespace qev::platform::quic
