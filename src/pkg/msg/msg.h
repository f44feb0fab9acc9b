// The control messages between the tunnel client and the relay server.
//
// Every record is a plain structure of public fields whose JSON form is an object with lower
// snake-case keys, written in field order. A top-level member is left out when its value is
// empty (false, 0, "", an empty list or map, an absent address); the nested records
// "client_spec" of `Login` and "detect_behavior" of `NatHoleResp` are always written ("{}" when
// empty), their members by the same rule. Maps are written in key order, byte strings as
// standard Base64 with padding. Reading matches member names without regard to case, ignores
// members without a field and leaves absent fields at zero.
//
// Each record is a `Message` (vantik/msg/json) identified by its type: a letter in the classic
// framing and a code in wire v2 (types.h). Its type carries two names: the qualified one
// ("msg.Pong") for error texts and the bare one ("NatHoleResp") for reply types.
//
// Records are plain values; the tables behind them never change and may be read by any number
// of threads. Several records carry secrets (privilege keys, sign keys, passwords, secret keys):
// never log `Login`, `NewProxy`, `NewWorkConn`, `Ping` or `NewVisitorConn` whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/json/record.h"
#include "vantik/msg/json/message.h"

namespace qev::msg {

using Message = vantik::msg::json::Message;
using MessagePtr = vantik::msg::json::MessagePtr;
using MessageType = vantik::msg::json::MessageType;
template <class T>
using MessageBase = vantik::msg::json::MessageBase<T>;
using vantik::msg::json::As;
using vantik::msg::json::MessageTypeOf;

using StringMap = std::map<std::string, std::string>;

struct ClientSpec {
  // "ssh-tunnel": the control stream carries no stream protection after login.
  std::string Type;
  bool AlwaysAuthPass = false;
};

struct Login : MessageBase<Login> {
  std::string Version;
  std::string Hostname;
  std::string Os;
  std::string Arch;
  std::string User;
  std::string PrivilegeKey;
  int64_t Timestamp = 0;
  std::string RunID;
  std::string ClientID;
  StringMap Metas;
  msg::ClientSpec ClientSpec;
  int64_t PoolCount = 0;
};

struct LoginResp : MessageBase<LoginResp> {
  std::string Version;
  std::string RunID;
  std::string Error;
};

struct NewProxy : MessageBase<NewProxy> {
  std::string ProxyName;
  std::string ProxyType;
  bool UseEncryption = false;
  bool UseCompression = false;
  std::string BandwidthLimit;
  std::string BandwidthLimitMode;
  std::string Group;
  std::string GroupKey;
  StringMap Metas;
  StringMap Annotations;
  int64_t RemotePort = 0;
  std::vector<std::string> CustomDomains;
  std::string SubDomain;
  std::vector<std::string> Locations;
  std::string HTTPUser;
  std::string HTTPPwd;
  std::string HostHeaderRewrite;
  StringMap Headers;
  StringMap ResponseHeaders;
  std::string RouteByHTTPUser;
  std::string Sk;
  std::vector<std::string> AllowUsers;
  std::string Multiplexer;
};

struct NewProxyResp : MessageBase<NewProxyResp> {
  std::string ProxyName;
  std::string RemoteAddr;
  std::string Error;
};

struct CloseProxy : MessageBase<CloseProxy> {
  std::string ProxyName;
};

struct NewWorkConn : MessageBase<NewWorkConn> {
  std::string RunID;
  std::string PrivilegeKey;
  int64_t Timestamp = 0;
};

struct ReqWorkConn : MessageBase<ReqWorkConn> {};

struct StartWorkConn : MessageBase<StartWorkConn> {
  std::string ProxyName;
  std::string SrcAddr;
  std::string DstAddr;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  std::string Error;
};

struct NewVisitorConn : MessageBase<NewVisitorConn> {
  std::string RunID;
  std::string ProxyName;
  std::string SignKey;
  int64_t Timestamp = 0;
  bool UseEncryption = false;
  bool UseCompression = false;
};

struct NewVisitorConnResp : MessageBase<NewVisitorConnResp> {
  std::string ProxyName;
  std::string Error;
};

struct Ping : MessageBase<Ping> {
  std::string PrivilegeKey;
  int64_t Timestamp = 0;
};

struct Pong : MessageBase<Pong> {
  std::string Error;
};

// A UDP address in its JSON form: {"IP": text, "Port": number, "Zone": text}, all three always
// written. "IP" is dotted decimal for IPv4 and empty when there is no address; reading an IP
// text that is not an address fails with "invalid IP address: <text>".
struct UDPAddr : base::IPPort {
  UDPAddr() = default;
  explicit UDPAddr(base::IPPort addr) : base::IPPort(std::move(addr)) {}
  base::Error UnmarshalJSON(std::string_view raw);
  base::Error MarshalJSON(std::string& out) const;
  static constexpr std::string_view kJsonTypeName = "msg.UDPAddr";
};

struct UDPPacket : MessageBase<UDPPacket> {
  std::vector<uint8_t> Content;
  std::optional<UDPAddr> LocalAddr;  // never filled by this client
  std::optional<UDPAddr> RemoteAddr;
};

struct NatHoleVisitor : MessageBase<NatHoleVisitor> {
  std::string TransactionID;
  std::string ProxyName;
  bool PreCheck = false;
  std::string Protocol;
  std::string SignKey;
  int64_t Timestamp = 0;
  std::vector<std::string> MappedAddrs;
  std::vector<std::string> AssistedAddrs;
};

struct NatHoleClient : MessageBase<NatHoleClient> {
  std::string TransactionID;
  std::string ProxyName;
  std::string Sid;
  std::vector<std::string> MappedAddrs;
  std::vector<std::string> AssistedAddrs;
};

struct PortsRange {
  int64_t From = 0;
  int64_t To = 0;
};

struct NatHoleDetectBehavior {
  std::string Role;  // "sender" or "receiver"
  int64_t Mode = 0;
  int64_t TTL = 0;  // 0 leaves the IP time-to-live unchanged
  int64_t SendDelayMs = 0;
  int64_t ReadTimeoutMs = 0;  // key "read_timeout"
  std::vector<PortsRange> CandidatePorts;
  int64_t SendRandomPorts = 0;
  int64_t ListenRandomPorts = 0;
};

struct NatHoleResp : MessageBase<NatHoleResp> {
  std::string TransactionID;
  std::string Sid;
  std::string Protocol;
  std::vector<std::string> CandidateAddrs;
  std::vector<std::string> AssistedAddrs;
  msg::NatHoleDetectBehavior DetectBehavior;
  std::string Error;
};

struct NatHoleSid : MessageBase<NatHoleSid> {
  std::string TransactionID;
  std::string Sid;
  bool Response = false;  // false in a request datagram, true in the peer's echo
  std::string Nonce;      // padding of random length
};

struct NatHoleReport : MessageBase<NatHoleReport> {
  std::string Sid;
  bool Success = false;
};

// Field tables (msg.cpp).
const base::json::Record& JsonRecord(const ClientSpec*);
const base::json::Record& JsonRecord(const Login*);
const base::json::Record& JsonRecord(const LoginResp*);
const base::json::Record& JsonRecord(const NewProxy*);
const base::json::Record& JsonRecord(const NewProxyResp*);
const base::json::Record& JsonRecord(const CloseProxy*);
const base::json::Record& JsonRecord(const NewWorkConn*);
const base::json::Record& JsonRecord(const ReqWorkConn*);
const base::json::Record& JsonRecord(const StartWorkConn*);
const base::json::Record& JsonRecord(const NewVisitorConn*);
const base::json::Record& JsonRecord(const NewVisitorConnResp*);
const base::json::Record& JsonRecord(const Ping*);
const base::json::Record& JsonRecord(const Pong*);
const base::json::Record& JsonRecord(const UDPPacket*);
const base::json::Record& JsonRecord(const NatHoleVisitor*);
const base::json::Record& JsonRecord(const NatHoleClient*);
const base::json::Record& JsonRecord(const PortsRange*);
const base::json::Record& JsonRecord(const NatHoleDetectBehavior*);
const base::json::Record& JsonRecord(const NatHoleResp*);
const base::json::Record& JsonRecord(const NatHoleSid*);
const base::json::Record& JsonRecord(const NatHoleReport*);

}  // namespace qev::msg
