// The identities of the control messages on the wire.
//
// Classic framing: one type letter per record (v1MsgTypeTable). Wire v2: one 16-bit code per
// record (v2MsgTypeTable, 1 to 18 in the order below; code 19 is the binary UDP packet body and
// no entry). The tables, the lookups built from them and the shared classic `MsgCtl` are built
// once on first use and never change, so any number of threads may read them without locks.
//
//   Login o 1       LoginResp 1 2        NewProxy p 3        NewProxyResp 2 4
//   CloseProxy c 5  NewWorkConn w 6      ReqWorkConn r 7     StartWorkConn s 8
//   NewVisitorConn v 9                   NewVisitorConnResp 3 10
//   Ping h 11       Pong 4 12            UDPPacket u 13      NatHoleVisitor i 14
//   NatHoleClient n 15                   NatHoleResp m 16    NatHoleSid 5 17
//   NatHoleReport 6 18
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "pkg/msg/msg.h"
#include "vantik/msg/json/msgctl.h"

namespace qev::msg {

struct V1MsgType {
  uint8_t letter;
  const MessageType* type;
};
struct V2MsgType {
  uint16_t code;
  const MessageType* type;
};

// The 18 (letter, record type) pairs.
std::span<const V1MsgType> v1MsgTypeTable();
// The 18 (code, record type) pairs.
std::span<const V2MsgType> v2MsgTypeTable();

// The record type of a v2 code; nullptr when none.
const MessageType* v2CodeToType(uint16_t code);
// The v2 code of a record type; nullopt when none.
std::optional<uint16_t> v2TypeToCode(const MessageType& type);
bool isV2MessageType(const MessageType& type);

// The reply type under which hole-punching requests wait: "NatHoleResp".
std::string_view natHoleReplyType();

// The classic framing's shared registry: every letter of v1MsgTypeTable, limit 10240.
const vantik::msg::json::MsgCtl& msgCtl();

}  // namespace qev::msg
