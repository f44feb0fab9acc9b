/*
 * Carries control messages over a stream in two framings. The v1 path hands everything to the
 * shared registry from msgCtl(), while the v2 path turns a message into a wire frame and back
 * through the Encode and Decode functions here. Those functions work on frames alone and do no
 * I/O; V2ReadWriter adds the frame connection around them. Both decoders start with the same frame
 * check, then look up the type descriptor by code to make or fill a record.
 */
#include "pkg/msg/readwriter.h"

#include "base/bytes.h"
#include "base/format.h"
#include "pkg/msg/types.h"

namespace qev::msg {

using proto::wire::Frame;

base::Error ReadMsg(base::Reader& r, MessagePtr* out) {
  return msgCtl().ReadMsg(r, out);
}
base::Error ReadMsgInto(base::Reader& r, Message& m) {
  return msgCtl().ReadMsgInto(r, m);
}
base::Error WriteMsg(base::Writer& w, const Message& m) {
  return msgCtl().WriteMsg(w, m);
}

base::Error V1ReadWriter::ReadMsg(MessagePtr* out) {
  // The msg:: prefix is needed: inside the class a plain ReadMsg would find the member, which
  // hides the free function. The two methods below need it for the same reason.
  return msg::ReadMsg(*rw_, out);
}
base::Error V1ReadWriter::ReadMsgInto(Message& m) {
  return msg::ReadMsgInto(*rw_, m);
}
base::Error V1ReadWriter::WriteMsg(const Message& m) {
  return msg::WriteMsg(*rw_, m);
}

namespace {

const base::Error kErrNilMessage = base::NewError("nil message");
const base::Error kErrPayloadTooShort = base::NewError("message frame payload too short");
const base::Error kErrTargetNotPointer = base::NewError("message target must be a pointer");

base::Error UnknownType(const MessageType& type) {
  return base::Errorf("unknown v2 message type %s", type.qualified);
}
base::Error UnknownCode(uint16_t code) {
  return base::Errorf("unknown v2 message type %d", code);
}

// The checks every message frame must pass; gives its code and its body.
base::Error SplitMessageFrame(const Frame& frame, uint16_t* code, std::string_view* body) {
  // The type is checked before the length, so a frame of another kind is reported as such whatever
  // its payload holds.
  if (frame.Type != proto::wire::MessageFrame) {
    return proto::wire::UnexpectedFrameType(frame.Type, proto::wire::MessageFrame);
  }
  // Two bytes are enough to pass: the body is then empty and its fate is left to unmarshal. The
  // body is a view into the frame's payload, so the frame must outlive its use.
  if (frame.Payload.size() < 2) return kErrPayloadTooShort;
  *code = base::big_endian::Uint16(frame.Payload);
  *body = base::AsString(std::span(frame.Payload).subspan(2));
  return {};
}

}  // namespace

base::Error EncodeV2MessageFrame(const Message* m, Frame* out) {
  if (m == nullptr) return kErrNilMessage;
  const MessageType& type = m->Type();
  std::optional<uint16_t> code = v2TypeToCode(type);
  if (!code) return UnknownType(type);
  std::string body;
  // Marshalling comes before the first write to `out`, so a failed encode leaves the caller's
  // frame as it was.
  if (base::Error err = type.marshal(*m, &body)) return err;
  out->Type = proto::wire::MessageFrame;
  out->Flags = 0;
  // Code first, then the JSON: a body of "{}" gives a payload of 4 bytes.
  out->Payload.resize(2 + body.size());
  base::big_endian::PutUint16(out->Payload, *code);
  std::copy(body.begin(), body.end(), out->Payload.begin() + 2);
  return {};
}

base::Error DecodeV2MessageFrame(const Frame& frame, MessagePtr* out) {
  uint16_t code = 0;
  std::string_view body;
  if (base::Error err = SplitMessageFrame(frame, &code, &body)) return err;
  const MessageType* type = v2CodeToType(code);
  if (type == nullptr) return UnknownCode(code);
  MessagePtr m = type->make();
  // The record is filled while still local; `out` changes only once the whole body has been read.
  if (base::Error err = type->unmarshal(body, *m)) return err;
  *out = std::move(m);
  return {};
}

base::Error DecodeV2MessageFrameInto(const Frame& frame, Message* target) {
  uint16_t code = 0;
  std::string_view body;
  if (base::Error err = SplitMessageFrame(frame, &code, &body)) return err;
  // Tested after the frame, so a malformed frame with a null target reports the frame's error.
  if (target == nullptr) return kErrTargetNotPointer;
  const MessageType& want = target->Type();
  std::optional<uint16_t> want_code = v2TypeToCode(want);
  if (!want_code) return UnknownType(want);
  // A code from the table gives an error with both names, as when 12 (Pong) arrives for a
  // LoginResp; a code outside it, such as 99, is reported by number.
  if (code != *want_code) {
    if (const MessageType* got = v2CodeToType(code)) {
      return base::Errorf("unexpected message type %s, want %s", got->qualified, want.qualified);
    }
    return UnknownCode(code);
  }
  return want.unmarshal(body, *target);
}

base::Error V2ReadWriter::ReadMsg(MessagePtr* out) {
  Frame frame;
  // The frame is taken off the connection before it is decoded, so after a decode error the next
  // call goes on with the following frame.
  if (base::Error err = conn_->ReadFrame(&frame)) return err;
  return DecodeV2MessageFrame(frame, out);
}

base::Error V2ReadWriter::ReadMsgInto(Message& m) {
  Frame frame;
  if (base::Error err = conn_->ReadFrame(&frame)) return err;
  return DecodeV2MessageFrameInto(frame, &m);
}

base::Error V2ReadWriter::WriteMsg(const Message& m) {
  Frame frame;
  // Encoding finishes before any output, so a message that cannot be encoded puts nothing on the
  // stream.
  if (base::Error err = EncodeV2MessageFrame(&m, &frame)) return err;
  return conn_->WriteFrame(frame);
}

std::shared_ptr<V2ReadWriter> NewV2ReadWriter(base::ConnPtr stream) {
  return NewV2ReadWriterWithConn(
      proto::wire::NewConn(std::move(stream), proto::wire::kDefaultMaxFramePayloadSize));
}

ReadWriterPtr NewReadWriter(base::ConnPtr stream, std::string_view wireProtocol) {
  // No name is rejected: an empty or unknown protocol gets the v1 framing without an error.
  if (wireProtocol == "v2") return NewV2ReadWriter(std::move(stream));
  return NewV1ReadWriter(std::move(stream));
}

}  // namespace qev::msg
