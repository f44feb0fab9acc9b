/*
 * Ties the control message types to their wire identities in both framings. A single list of
 * letter and type pairs is the source, and one initializer derives the v2 codes, both lookup maps
 * and the classic registry from it. The table and lookup functions all go through that
 * initializer, so callers need no setup call and share one static object.
 */
#include "pkg/msg/types.h"

#include <array>
#include <unordered_map>

namespace qev::msg {

namespace {

// The maps are keyed by, or yield, the address of a MessageType, so a lookup matches the very
// object that MessageTypeOf returns and not an equal copy.
struct Tables {
  std::array<V1MsgType, 18> v1;
  std::array<V2MsgType, 18> v2;
  std::unordered_map<uint16_t, const MessageType*> code_to_type;
  std::unordered_map<const MessageType*, uint16_t> type_to_code;
  vantik::msg::json::MsgCtl ctl;
};

template <class T>
const MessageType* Of() {
  return &MessageTypeOf<T>();
}

// Built on first use: the v1 table, the v2 table and its lookups, then the shared MsgCtl.
const Tables& GetTables() {
  // Allocated once and never deleted, so the spans and references handed out stay valid until the
  // process ends.
  static const Tables* tables = [] {
    auto* t = new Tables{{{{'o', Of<Login>()},
                           {'1', Of<LoginResp>()},
                           {'p', Of<NewProxy>()},
                           {'2', Of<NewProxyResp>()},
                           {'c', Of<CloseProxy>()},
                           {'w', Of<NewWorkConn>()},
                           {'r', Of<ReqWorkConn>()},
                           {'s', Of<StartWorkConn>()},
                           {'v', Of<NewVisitorConn>()},
                           {'3', Of<NewVisitorConnResp>()},
                           {'h', Of<Ping>()},
                           {'4', Of<Pong>()},
                           {'u', Of<UDPPacket>()},
                           {'i', Of<NatHoleVisitor>()},
                           {'n', Of<NatHoleClient>()},
                           {'m', Of<NatHoleResp>()},
                           {'5', Of<NatHoleSid>()},
                           {'6', Of<NatHoleReport>()}}},
                         {},
                         {},
                         {},
                         {}};
    // The code is the position plus one: Login at index 0 gets 1, UDPPacket at index 12 gets 13.
    // Reordering the list changes codes on the wire, and an entry appended at index 18 would get
    // 19, the code of the binary UDP body.
    for (size_t i = 0; i < t->v1.size(); ++i) {
      t->v2[i] = {static_cast<uint16_t>(i + 1), t->v1[i].type};
      t->code_to_type[t->v2[i].code] = t->v2[i].type;
      t->type_to_code[t->v2[i].type] = t->v2[i].code;
    }
    for (const auto& e : t->v1) t->ctl.RegisterMsg(e.letter, *e.type);
    return t;
  }();
  return *tables;
}

}  // namespace

std::span<const V1MsgType> v1MsgTypeTable() {
  return GetTables().v1;
}
std::span<const V2MsgType> v2MsgTypeTable() {
  return GetTables().v2;
}

const MessageType* v2CodeToType(uint16_t code) {
  const auto& m = GetTables().code_to_type;
  auto it = m.find(code);
  return it == m.end() ? nullptr : it->second;
}

std::optional<uint16_t> v2TypeToCode(const MessageType& type) {
  const auto& m = GetTables().type_to_code;
  auto it = m.find(&type);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

bool isV2MessageType(const MessageType& type) {
  return v2TypeToCode(type).has_value();
}

std::string_view natHoleReplyType() {
  return MessageTypeOf<NatHoleResp>().name;
}

const vantik::msg::json::MsgCtl& msgCtl() {
  return GetTables().ctl;
}

}  // namespace qev::msg
