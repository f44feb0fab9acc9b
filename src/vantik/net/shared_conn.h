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
#include "base/conn_wrapper.h"

namespace qev::vantik::net {

class SharedConn final : public base::ConnWrapper {
 public:
  explicit SharedConn(base::ConnPtr conn) : ConnWrapper(std::move(conn)) { buf_.reserve(1024); }

  base::IoResult Read(std::span<uint8_t> buf) override;

  // Empties the replay buffer and fills it with `bytes` (a dropped buffer comes back).
  base::Error ResetBuf(std::span<const uint8_t> bytes);

 private:
  friend class TeeReader;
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
