// Messages decoded from bytes that are handed over as they arrive, for the sink of a stream
// (base::SinkConn) that carries messages: a UDP work connection's packets dispatched on the
// receiving task instead of a reader's.
//
// `WholeMessages` decodes with a read-writer that `make` builds over the bytes it is given, so a
// message comes out exactly as that read-writer reads it from the stream, with the same limits
// and the same failures. A message whose bytes have not all come is left where it is, to be
// given again with what follows; a message that fails to decode is left too, for the stream's
// reader, which then reads it and meets the same failure itself.
//
// One task at a time (a sink and its consumer's task never run together).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "base/conn.h"
#include "pkg/msg/msg.h"
#include "pkg/msg/readwriter.h"

namespace qev::proto::udp {

// The bytes of a span as a connection: reads take from the front and, once none are left, fail
// with `end`; writes fail with kErrClosed. The span must outlive the reads of it.
class SpanConn final : public base::Conn {
 public:
  explicit SpanConn(base::Error end, std::span<const uint8_t> data = {})
      : end_(std::move(end)), left_(data) {}
  void Reset(std::span<const uint8_t> data) { left_ = data; }
  size_t Left() const { return left_.size(); }

  base::IoResult Read(std::span<uint8_t> buf) override;
  base::IoResult Write(std::span<const uint8_t>) override { return {0, base::kErrClosed}; }
  base::Error Close() override { return {}; }

 private:
  const base::Error end_;
  std::span<const uint8_t> left_;
};

class WholeMessages {
 public:
  // `make` builds the read-writer over the connection it is given (once, here); it must give one.
  explicit WholeMessages(const std::function<msg::ReadWriterPtr(base::ConnPtr)>& make);
  WholeMessages(const WholeMessages&) = delete;
  WholeMessages& operator=(const WholeMessages&) = delete;

  struct Result {
    size_t n = 0;          // bytes of the messages taken
    bool stopped = false;  // the message after them needs the reader (see Take)
  };
  // Reads messages into `into` from the front of `data` while each one is whole there, and
  // calls `each` after each one. It stops before a message that has not all come (not
  // `stopped`), and before one that fails to decode or that `each` refuses by returning false
  // (`stopped`; that message is not counted, so it stays for the reader). `into` is emptied
  // before each read, as a reader reads each message into a new packet: a message that leaves
  // out a field (an empty payload is left out) must not keep the one before it.
  Result Take(std::span<const uint8_t> data, msg::UDPPacket& into,
              const std::function<bool()>& each);
  // The same with each message as a new record of its own type (as ReadMsg reads it).
  Result Take(std::span<const uint8_t> data,
              const std::function<bool(const msg::MessagePtr&)>& each);

 private:
  // Reads one message with `read`, which returns the read-writer's result, while they are whole.
  Result TakeWith(std::span<const uint8_t> data, const std::function<base::Error()>& read,
                  const std::function<bool()>& each);

  std::shared_ptr<SpanConn> bytes_;  // what the read-writer reads from
  msg::ReadWriterPtr rw_;
};

}  // namespace qev::proto::udp
