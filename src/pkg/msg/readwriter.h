// Reading and writing control messages over a stream, in either framing.
//
// `V1ReadWriter` uses the classic framing (vantik/msg/json/msgctl.h) with the shared registry;
// `V2ReadWriter` uses wire v2 message frames (pkg/proto/wire/frame.h) whose payload is the
// message code (2 bytes, big-endian) followed by the JSON body. `NewReadWriter` picks one by the
// wire protocol. Neither reads ahead of the message it returns, so a stream may turn from
// messages to raw bytes. Neither adds a lock: one reading task and one writing task at most.
//
// Unlike the classic framing, the v2 `ReadMsgInto` refuses a message of another record type.
#pragma once

#include <memory>
#include <string_view>

#include "base/conn.h"
#include "base/error.h"
#include "pkg/msg/msg.h"
#include "pkg/proto/wire/frame.h"

namespace qev::msg {

// The operations of the shared classic registry.
base::Error ReadMsg(base::Reader& r, MessagePtr* out);
base::Error ReadMsgInto(base::Reader& r, Message& m);
base::Error WriteMsg(base::Writer& w, const Message& m);

class ReadWriter {
 public:
  virtual ~ReadWriter() = default;
  // The next message as a new record.
  virtual base::Error ReadMsg(MessagePtr* out) = 0;
  // The next message read into `m`.
  virtual base::Error ReadMsgInto(Message& m) = 0;
  virtual base::Error WriteMsg(const Message& m) = 0;
};
using ReadWriterPtr = std::shared_ptr<ReadWriter>;

class V1ReadWriter : public ReadWriter {
 public:
  // Messages over `rw`, which the read-writer keeps alive.
  explicit V1ReadWriter(base::ConnPtr rw) : rw_(std::move(rw)) {}
  base::Error ReadMsg(MessagePtr* out) override;
  base::Error ReadMsgInto(Message& m) override;
  base::Error WriteMsg(const Message& m) override;

 private:
  base::ConnPtr rw_;
};

// The message frame of `m`: "nil message" for none, "unknown v2 message type %s" for a record
// without a code.
base::Error EncodeV2MessageFrame(const Message* m, proto::wire::Frame* out);
// A new record from a message frame.
base::Error DecodeV2MessageFrame(const proto::wire::Frame& frame, MessagePtr* out);
// Fills `target` from a message frame, which must carry the target's record type; a null
// target fails with "message target must be a pointer".
base::Error DecodeV2MessageFrameInto(const proto::wire::Frame& frame, Message* target);

class V2ReadWriter : public ReadWriter {
 public:
  explicit V2ReadWriter(std::shared_ptr<proto::wire::Conn> conn) : conn_(std::move(conn)) {}
  base::Error ReadMsg(MessagePtr* out) override;
  base::Error ReadMsgInto(Message& m) override;
  base::Error WriteMsg(const Message& m) override;
  const std::shared_ptr<proto::wire::Conn>& WireConn() const { return conn_; }

 private:
  std::shared_ptr<proto::wire::Conn> conn_;
};

inline std::shared_ptr<V1ReadWriter> NewV1ReadWriter(base::ConnPtr stream) {
  return std::make_shared<V1ReadWriter>(std::move(stream));
}
// A V2ReadWriter over a new frame Conn with the payload limit 65536.
std::shared_ptr<V2ReadWriter> NewV2ReadWriter(base::ConnPtr stream);
inline std::shared_ptr<V2ReadWriter> NewV2ReadWriterWithConn(
    std::shared_ptr<proto::wire::Conn> conn) {
  return std::make_shared<V2ReadWriter>(std::move(conn));
}

// A V2ReadWriter when `wireProtocol` is exactly "v2", else a V1ReadWriter.
ReadWriterPtr NewReadWriter(base::ConnPtr stream, std::string_view wireProtocol);

}  // namespace qev::msg
