// A QUIC stream presented as a connection (`base::Conn`): reads, writes and deadlines go to the
// stream, the addresses are those of the QUIC connection it belongs to, and `Close` cancels
// reading with code 0 and then closes the sending side. After `Close`, blocked and later calls
// fail with `base::kErrClosed`; the bytes already written are still delivered, then the peer
// reads end of stream.
//
// `SetUrgent` puts the stream ahead of bulk (Stream::SetUrgent). Thread-safety as for `Stream`.
// The view keeps the stream and the connection alive.
#pragma once

#include "base/conn.h"
#include "platform/quic/quic.h"

namespace qev::platform::quic {

class StreamConn : public base::Conn, public base::UrgentConn {
 public:
  // `conn` may be null: the addresses are then empty ones of kind "tcp".
  StreamConn(StreamPtr stream, ConnectionPtr conn)
      : stream_(std::move(stream)), conn_(std::move(conn)) {}

  base::IoResult Read(std::span<uint8_t> buf) override { return stream_->Read(buf); }
  base::IoResult Write(std::span<const uint8_t> data) override { return stream_->Write(data); }
  base::Error Close() override;
  base::Addr LocalAddr() const override;
  base::Addr RemoteAddr() const override;
  base::Error SetDeadline(base::Time t) override { return stream_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return stream_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return stream_->SetWriteDeadline(t); }
  void SetUrgent() override { stream_->SetUrgent(); }

  const StreamPtr& stream() const { return stream_; }
  const ConnectionPtr& connection() const { return conn_; }

 private:
  StreamPtr stream_;
  ConnectionPtr conn_;
};

}  // namespace qev::platform::quic
