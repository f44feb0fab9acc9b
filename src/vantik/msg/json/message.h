// Messages: records that travel as JSON, identified by their C++ type.
//
// A message record derives from `MessageBase<Self>` and has a JSON field table (base/json/
// record.h) whose type name is package-qualified ("msg.Login"). Its `MessageType` is built from
// that table on first use: the bare name ("Login"), the qualified name, and the functions that
// make, read and write a record of the type without knowing it statically. Two messages are of
// the same type exactly when their `Type()` are the same object.
//
// Messages are passed by reference (`MessagePtr`). A `MessageType` never changes once built and
// may be used from any number of threads; a message record is a plain value.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"

namespace qev::vantik::msg::json {

class Message;
using MessagePtr = std::shared_ptr<Message>;

struct MessageType {
  std::string_view name;       // the bare record name: "NatHoleResp"
  std::string_view qualified;  // with its package: "msg.NatHoleResp"
  MessagePtr (*make)();        // a new, empty record
  // Reads a JSON body into `into`, which must be of this type.
  base::Error (*unmarshal)(std::string_view body, Message& into);
  // Writes `m`, which must be of this type, as JSON into `*out`.
  base::Error (*marshal)(const Message& m, std::string* out);
};

class Message {
 public:
  virtual ~Message() = default;
  virtual const MessageType& Type() const = 0;
};

template <class T>
const MessageType& MessageTypeOf();

// The base of every message record: ties the record to its MessageType.
template <class T>
class MessageBase : public Message {
 public:
  const MessageType& Type() const final { return MessageTypeOf<T>(); }
};

// The record behind `m` when it is a T, else nullptr.
template <class T>
T* As(Message* m) {
  return m != nullptr && &m->Type() == &MessageTypeOf<T>() ? static_cast<T*>(m) : nullptr;
}
template <class T>
const T* As(const Message* m) {
  return m != nullptr && &m->Type() == &MessageTypeOf<T>() ? static_cast<const T*>(m) : nullptr;
}

namespace internal {
template <class T>
MessagePtr Make() {
  return std::make_shared<T>();
}
template <class T>
base::Error Unmarshal(std::string_view body, Message& into) {
  return base::json::Unmarshal(body, static_cast<T*>(&into));
}
template <class T>
base::Error Marshal(const Message& m, std::string* out) {
  return base::json::Marshal(static_cast<const T&>(m), out);
}
inline std::string_view BareName(std::string_view qualified) {
  size_t dot = qualified.rfind('.');
  return dot == std::string_view::npos ? qualified : qualified.substr(dot + 1);
}
}  // namespace internal

template <class T>
const MessageType& MessageTypeOf() {
  static const MessageType type = [] {
    std::string_view qualified = JsonRecord(static_cast<const T*>(nullptr)).type_name();
    return MessageType{internal::BareName(qualified), qualified, &internal::Make<T>,
                       &internal::Unmarshal<T>, &internal::Marshal<T>};
  }();
  return type;
}

}  // namespace qev::vantik::msg::json
