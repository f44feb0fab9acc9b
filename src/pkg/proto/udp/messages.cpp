/*
 * Decodes messages from the front of a byte span and counts the bytes they took. Both Take forms
 * give TakeWith a read step and a callback; it points the shared SpanConn at the data, from which
 * the read-writer pulls its bytes. Running dry yields kErrIncomplete, which ends the loop without
 * setting `stopped`, unlike other errors.
 */
#include "pkg/proto/udp/messages.h"

#include <algorithm>
#include <cstring>

namespace qev::proto::udp {

namespace {

// What a read past the bytes given reports: the message has not all come.
const base::Error kErrIncomplete = base::NewError("message not yet whole");

}  // namespace

base::IoResult SpanConn::Read(std::span<uint8_t> buf) {
  if (left_.empty()) return {0, end_};
  const size_t n = std::min(buf.size(), left_.size());
  std::memcpy(buf.data(), left_.data(), n);
  left_ = left_.subspan(n);
  return {n, {}};
}

WholeMessages::WholeMessages(const std::function<msg::ReadWriterPtr(base::ConnPtr)>& make)
    : bytes_(std::make_shared<SpanConn>(kErrIncomplete)), rw_(make(bytes_)) {}

WholeMessages::Result WholeMessages::TakeWith(std::span<const uint8_t> data,
                                              const std::function<base::Error()>& read,
                                              const std::function<bool()>& each) {
  Result result;
  while (result.n < data.size()) {
    bytes_->Reset(data.subspan(result.n));
    if (base::Error err = read()) {
      result.stopped = !base::Is(err, kErrIncomplete);
      break;
    }
    if (!each()) {
      result.stopped = true;
      break;
    }
    // What the connection no longer holds has been consumed: of 20 bytes with 8 left, n is 12.
    // This relies on the read-writer not reading beyond the message it returns.
    result.n = data.size() - bytes_->Left();
  }
  // The bytes belong to the caller, so the connection must not keep a view of them after the
  // return.
  bytes_->Reset({});
  return result;
}

WholeMessages::Result WholeMessages::Take(std::span<const uint8_t> data, msg::UDPPacket& into,
                                          const std::function<bool()>& each) {
  const auto read = [&] {
    // Emptied, not replaced, so that the payload's room is used again.
    into.Content.clear();
    into.LocalAddr.reset();
    into.RemoteAddr.reset();
    return rw_->ReadMsgInto(into);
  };
  return TakeWith(data, read, each);
}

WholeMessages::Result WholeMessages::Take(std::span<const uint8_t> data,
                                          const std::function<bool(const msg::MessagePtr&)>& each) {
  msg::MessagePtr m;
  return TakeWith(
      data, [&] { return rw_->ReadMsg(&m); }, [&] { return each(m); });
}

}  // namespace qev::proto::udp
