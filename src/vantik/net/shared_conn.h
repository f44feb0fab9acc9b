// A connection with a replay buffer: a component looks at the first bytes of a connection
// through `reader`, then hands the `SharedConn` on, and whoever reads it gets those bytes again
// and then the rest of the stream.
//
// One read never mixes replayed and fresh bytes. Once the buffer is drained it is dropped for
// good, and the connection reads straight from the one it wraps. Every other operation passes
// to the wrapped connection. One reader at a time; `Read` and `ResetBuf` take no lock.
#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/conn.h"

namespace qev::vantik::net {

class SharedConn final : public base::Conn {
 public:
  explicit SharedConn(base::ConnPtr conn) : conn_(std::move(conn)) { buf_.reserve(1024); }

  base::IoResult Read(std::span<uint8_t> buf) override;
  base::IoResult Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  base::Error Close() override { return conn_->Close(); }
  base::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return conn_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return conn_->SetWriteDeadline(t); }

  // Empties the replay buffer and fills it with `bytes` (a dropped buffer comes back).
  base::Error ResetBuf(std::span<const uint8_t> bytes);

 private:
  friend class TeeReader;
  base::ConnPtr conn_;
  bool has_buf_ = true;
  base::Bytes buf_;
  size_t pos_ = 0;  // bytes of buf_ already replayed
};

struct SharedConnResult {
  std::shared_ptr<SharedConn> conn;
  // Reads the wrapped connection and keeps every byte it delivers for replay.
  std::unique_ptr<base::Reader> reader;
};

SharedConnResult NewSharedConn(base::ConnPtr conn);

}  // namespace qev::vantik::net
