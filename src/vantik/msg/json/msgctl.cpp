#include "vantik/msg/json/msgctl.h"

#include "base/bytes.h"

namespace qev::vantik::msg::json {

void MsgCtl::RegisterMsg(uint8_t letter, const MessageType& type) {
  type_map_[letter] = &type;
  type_byte_map_[&type] = letter;
}

base::Error MsgCtl::Pack(const Message& m, std::vector<uint8_t>* out) const {
  auto it = type_byte_map_.find(&m.Type());
  if (it == type_byte_map_.end()) return kErrMsgType;
  std::string body;
  if (base::Error err = m.Type().marshal(m, &body)) return err;
  out->resize(kHeaderSize + body.size());
  (*out)[0] = it->second;
  base::big_endian::PutUint64(std::span(*out).subspan(1), body.size());
  std::copy(body.begin(), body.end(), out->begin() + kHeaderSize);
  return {};
}

base::Error MsgCtl::UnPack(uint8_t letter, std::string_view body, MessagePtr* out) const {
  const MessageType* type = type_map_[letter];
  if (type == nullptr) return kErrMsgType;
  MessagePtr m = type->make();
  if (base::Error err = type->unmarshal(body, *m)) return err;
  *out = std::move(m);
  return {};
}

base::Error MsgCtl::UnPackInto(std::string_view body, Message& m) const {
  return m.Type().unmarshal(body, m);
}

base::Error MsgCtl::ReadOne(base::Reader& r, uint8_t* letter, std::string* body) const {
  uint8_t type_byte[1] = {0};
  base::IoResult first = r.Read(type_byte);
  if (first.err) return first.err;
  if (first.n == 0) type_byte[0] = 0;  // nothing and no error: letter 0, never registered
  if (type_map_[type_byte[0]] == nullptr) return kErrMsgType;

  uint8_t length_bytes[8];
  if (base::Error err = base::ReadFull(r, length_bytes).err) return err;
  const auto length = static_cast<int64_t>(base::big_endian::Uint64(length_bytes));
  if (length > max_msg_length_) return kErrMaxMsgLength;
  if (length < 0) return kErrMsgLength;

  body->assign(static_cast<size_t>(length), '\0');
  base::IoResult rest = base::ReadFull(r, base::AsWritableBytes(*body));
  if (rest.err) return rest.err;
  if (rest.n != body->size()) return kErrMsgFormat;
  *letter = type_byte[0];
  return {};
}

base::Error MsgCtl::ReadMsg(base::Reader& r, MessagePtr* out) const {
  uint8_t letter = 0;
  std::string body;
  if (base::Error err = ReadOne(r, &letter, &body)) return err;
  return UnPack(letter, body, out);
}

base::Error MsgCtl::ReadMsgInto(base::Reader& r, Message& m) const {
  uint8_t letter = 0;
  std::string body;
  if (base::Error err = ReadOne(r, &letter, &body)) return err;
  return UnPackInto(body, m);
}

base::Error MsgCtl::WriteMsg(base::Writer& w, const Message& m) const {
  std::vector<uint8_t> framed;
  if (base::Error err = Pack(m, &framed)) return err;
  return w.Write(framed).err;
}

}  // namespace qev::vantik::msg::json
