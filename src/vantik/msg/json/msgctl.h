// The classic message framing: a type letter, an 8-byte length and a JSON body.
//
// Layout of one message (integers big-endian), with nothing between messages:
//   offset 0   1 byte     type letter of the record
//   offset 1   8 bytes    body length, signed 64-bit
//   offset 9   length     the record as JSON
//
// A `MsgCtl` is a registry of letters and record types; it knows nothing of particular records.
// Reading accepts bodies up to `maxMsgLength` (10240 by default); writing has no limit. A read
// takes exactly one message's bytes from the stream, nothing more, so the stream may carry raw
// bytes after a message. After a failed read the stream position is undefined.
//
// Registration happens before use; afterwards the registry is only read, so any number of
// tasks may use one MsgCtl at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "vantik/msg/json/message.h"

namespace qev::vantik::msg::json {

inline const base::Error kErrMsgType = base::NewError("message type error");
inline const base::Error kErrMaxMsgLength = base::NewError("message length exceed the limit");
inline const base::Error kErrMsgLength = base::NewError("message length error");
inline const base::Error kErrMsgFormat = base::NewError("message format error");

inline constexpr int64_t kDefaultMaxMsgLength = 10240;
inline constexpr size_t kHeaderSize = 1 + 8;

class MsgCtl {
 public:
  MsgCtl() = default;
  MsgCtl(const MsgCtl&) = delete;
  MsgCtl& operator=(const MsgCtl&) = delete;

  // Binds `letter` and `type` in both directions.
  void RegisterMsg(uint8_t letter, const MessageType& type);

  // The framed bytes of `m`; "message type error" for an unregistered type.
  base::Error Pack(const Message& m, std::vector<uint8_t>* out) const;
  // A new record of the letter's type read from `body`.
  base::Error UnPack(uint8_t letter, std::string_view body, MessagePtr* out) const;
  // Reads `body` into `m`.
  base::Error UnPackInto(std::string_view body, Message& m) const;

  // Reads the next message as a new record of its letter's type.
  base::Error ReadMsg(base::Reader& r, MessagePtr* out) const;
  // Reads the next message into `m`, whatever registered letter it carries.
  base::Error ReadMsgInto(base::Reader& r, Message& m) const;
  // Packs `m` and writes it in one write.
  base::Error WriteMsg(base::Writer& w, const Message& m) const;

  int64_t maxMsgLength() const { return max_msg_length_; }

 private:
  // Reads one message: its letter and its body.
  base::Error ReadOne(base::Reader& r, uint8_t* letter, std::string* body) const;

  std::array<const MessageType*, 256> type_map_{};                 // letter -> record type
  std::unordered_map<const MessageType*, uint8_t> type_byte_map_;  // record type -> letter
  int64_t max_msg_length_ = kDefaultMaxMsgLength;
};

// An empty registry with the default length limit.
inline std::unique_ptr<MsgCtl> NewMsgCtl() {
  return std::make_unique<MsgCtl>();
}

}  // namespace qev::vantik::msg::json
