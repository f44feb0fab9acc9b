/*
 * Maps the control messages to and from JSON through one static table per record type, which pairs
 * each JSON key with a pointer to the data member holding its value. The pointer parameter of a
 * JsonRecord overload is unnamed and never read: its type alone picks the table, so a null pointer
 * will do. Each table is a function-local static, built once on the first call even when threads
 * race for it, and returned by reference for the rest of the run. UDP addresses take another path:
 * UDPAddr converts itself through a private helper struct that has a table of its own.
 */
#include "pkg/msg/msg.h"

#include "base/format.h"
#include "base/json/json.h"

namespace qev::msg {

using base::json::Field;
using base::json::Record;

namespace {
// A top-level member, left out when empty.
template <auto Member>
Field Opt(std::string_view key) {
  // The member pointer is a template argument, so a key bound to a member that does not exist
  // fails to compile. The key text has no such check: a misspelt one still builds and simply no
  // longer matches what the peer sends.
  return Field::Of<Member>(key, base::json::kOmitEmpty);
}
}  // namespace

// Table of a nested record, not of a message: it is reached through the client_spec member of
// Login. With Type "ssh-tunnel" and AlwaysAuthPass false it gives an object holding only "type".
const Record& JsonRecord(const ClientSpec*) {
  static const Record r("msg.ClientSpec", {
                                              Opt<&ClientSpec::Type>("type"),
                                              Opt<&ClientSpec::AlwaysAuthPass>("always_auth_pass"),
                                          });
  return r;
}

// The order of the entries is the order on the wire, so client_spec comes between metas and
// pool_count. A PoolCount of 0 is left out and reads back as 0, so the reader cannot tell an
// explicit 0 from a missing key.
const Record& JsonRecord(const Login*) {
  static const Record r("msg.Login",
                        {
                            Opt<&Login::Version>("version"),
                            Opt<&Login::Hostname>("hostname"),
                            Opt<&Login::Os>("os"),
                            Opt<&Login::Arch>("arch"),
                            Opt<&Login::User>("user"),
                            Opt<&Login::PrivilegeKey>("privilege_key"),
                            Opt<&Login::Timestamp>("timestamp"),
                            Opt<&Login::RunID>("run_id"),
                            Opt<&Login::ClientID>("client_id"),
                            Opt<&Login::Metas>("metas"),
                            Field::Of<&Login::ClientSpec>("client_spec"),  // always written
                            Opt<&Login::PoolCount>("pool_count"),
                        });
  return r;
}

// An empty Error leaves no "error" key at all, and a reader finds the field empty again; code that
// checks for a refusal has to test the text, not the presence of the key.
const Record& JsonRecord(const LoginResp*) {
  static const Record r("msg.LoginResp", {
                                             Opt<&LoginResp::Version>("version"),
                                             Opt<&LoginResp::RunID>("run_id"),
                                             Opt<&LoginResp::Error>("error"),
                                         });
  return r;
}

// Key matching forgives case but not underscores: SubDomain travels as "subdomain", and a
// "sub_domain" key would be ignored as unknown. A new entry needs its member in the struct as
// well, and its place here decides where it is written.
const Record& JsonRecord(const NewProxy*) {
  static const Record r("msg.NewProxy",
                        {
                            Opt<&NewProxy::ProxyName>("proxy_name"),
                            Opt<&NewProxy::ProxyType>("proxy_type"),
                            Opt<&NewProxy::UseEncryption>("use_encryption"),
                            Opt<&NewProxy::UseCompression>("use_compression"),
                            Opt<&NewProxy::BandwidthLimit>("bandwidth_limit"),
                            Opt<&NewProxy::BandwidthLimitMode>("bandwidth_limit_mode"),
                            Opt<&NewProxy::Group>("group"),
                            Opt<&NewProxy::GroupKey>("group_key"),
                            Opt<&NewProxy::Metas>("metas"),
                            Opt<&NewProxy::Annotations>("annotations"),
                            Opt<&NewProxy::RemotePort>("remote_port"),
                            Opt<&NewProxy::CustomDomains>("custom_domains"),
                            Opt<&NewProxy::SubDomain>("subdomain"),
                            Opt<&NewProxy::Locations>("locations"),
                            Opt<&NewProxy::HTTPUser>("http_user"),
                            Opt<&NewProxy::HTTPPwd>("http_pwd"),
                            Opt<&NewProxy::HostHeaderRewrite>("host_header_rewrite"),
                            Opt<&NewProxy::Headers>("headers"),
                            Opt<&NewProxy::ResponseHeaders>("response_headers"),
                            Opt<&NewProxy::RouteByHTTPUser>("route_by_http_user"),
                            Opt<&NewProxy::Sk>("sk"),
                            Opt<&NewProxy::AllowUsers>("allow_users"),
                            Opt<&NewProxy::Multiplexer>("multiplexer"),
                        });
  return r;
}

// Error follows the same rule as in LoginResp: no key when the text is empty.
const Record& JsonRecord(const NewProxyResp*) {
  static const Record r("msg.NewProxyResp", {
                                                Opt<&NewProxyResp::ProxyName>("proxy_name"),
                                                Opt<&NewProxyResp::RemoteAddr>("remote_addr"),
                                                Opt<&NewProxyResp::Error>("error"),
                                            });
  return r;
}

const Record& JsonRecord(const CloseProxy*) {
  static const Record r("msg.CloseProxy", {
                                              Opt<&CloseProxy::ProxyName>("proxy_name"),
                                          });
  return r;
}

const Record& JsonRecord(const NewWorkConn*) {
  static const Record r("msg.NewWorkConn", {
                                               Opt<&NewWorkConn::RunID>("run_id"),
                                               Opt<&NewWorkConn::PrivilegeKey>("privilege_key"),
                                               Opt<&NewWorkConn::Timestamp>("timestamp"),
                                           });
  return r;
}

// The table has no entries, so the message is written as an empty object and any members received
// are ignored; the record type alone carries the request.
const Record& JsonRecord(const ReqWorkConn*) {
  static const Record r("msg.ReqWorkConn", {});
  return r;
}

// Ports are numbers, so a SrcPort or DstPort of 0 is left out like any other zero; 0 therefore
// also stands for "not given" on the reading side.
const Record& JsonRecord(const StartWorkConn*) {
  static const Record r("msg.StartWorkConn", {
                                                 Opt<&StartWorkConn::ProxyName>("proxy_name"),
                                                 Opt<&StartWorkConn::SrcAddr>("src_addr"),
                                                 Opt<&StartWorkConn::DstAddr>("dst_addr"),
                                                 Opt<&StartWorkConn::SrcPort>("src_port"),
                                                 Opt<&StartWorkConn::DstPort>("dst_port"),
                                                 Opt<&StartWorkConn::Error>("error"),
                                             });
  return r;
}

// A flag that is false is not written, so a peer must take a missing use_encryption or
// use_compression as false.
const Record& JsonRecord(const NewVisitorConn*) {
  static const Record r("msg.NewVisitorConn",
                        {
                            Opt<&NewVisitorConn::RunID>("run_id"),
                            Opt<&NewVisitorConn::ProxyName>("proxy_name"),
                            Opt<&NewVisitorConn::SignKey>("sign_key"),
                            Opt<&NewVisitorConn::Timestamp>("timestamp"),
                            Opt<&NewVisitorConn::UseEncryption>("use_encryption"),
                            Opt<&NewVisitorConn::UseCompression>("use_compression"),
                        });
  return r;
}

const Record& JsonRecord(const NewVisitorConnResp*) {
  static const Record r("msg.NewVisitorConnResp",
                        {
                            Opt<&NewVisitorConnResp::ProxyName>("proxy_name"),
                            Opt<&NewVisitorConnResp::Error>("error"),
                        });
  return r;
}

const Record& JsonRecord(const Ping*) {
  static const Record r("msg.Ping", {
                                        Opt<&Ping::PrivilegeKey>("privilege_key"),
                                        Opt<&Ping::Timestamp>("timestamp"),
                                    });
  return r;
}

// With no error text the whole message shrinks to an empty object.
const Record& JsonRecord(const Pong*) {
  static const Record r("msg.Pong", {
                                        Opt<&Pong::Error>("error"),
                                    });
  return r;
}

// One-letter keys, unlike the other messages. An address that is absent drops its key, while one
// that is present is written by UDPAddr::MarshalJSON with its three members, even if they are all
// empty.
const Record& JsonRecord(const UDPPacket*) {
  static const Record r("msg.UDPPacket", {
                                             Opt<&UDPPacket::Content>("c"),
                                             Opt<&UDPPacket::LocalAddr>("l"),
                                             Opt<&UDPPacket::RemoteAddr>("r"),
                                         });
  return r;
}

const Record& JsonRecord(const NatHoleVisitor*) {
  static const Record r("msg.NatHoleVisitor",
                        {
                            Opt<&NatHoleVisitor::TransactionID>("transaction_id"),
                            Opt<&NatHoleVisitor::ProxyName>("proxy_name"),
                            Opt<&NatHoleVisitor::PreCheck>("pre_check"),
                            Opt<&NatHoleVisitor::Protocol>("protocol"),
                            Opt<&NatHoleVisitor::SignKey>("sign_key"),
                            Opt<&NatHoleVisitor::Timestamp>("timestamp"),
                            Opt<&NatHoleVisitor::MappedAddrs>("mapped_addrs"),
                            Opt<&NatHoleVisitor::AssistedAddrs>("assisted_addrs"),
                        });
  return r;
}

// Shares its address keys with NatHoleVisitor but carries a sid and has no protocol, sign key or
// timestamp.
const Record& JsonRecord(const NatHoleClient*) {
  static const Record r("msg.NatHoleClient",
                        {
                            Opt<&NatHoleClient::TransactionID>("transaction_id"),
                            Opt<&NatHoleClient::ProxyName>("proxy_name"),
                            Opt<&NatHoleClient::Sid>("sid"),
                            Opt<&NatHoleClient::MappedAddrs>("mapped_addrs"),
                            Opt<&NatHoleClient::AssistedAddrs>("assisted_addrs"),
                        });
  return r;
}

// Element of candidate_ports. A bound of 0 is left out: From 0 and To 5 give only "to", which
// reads back as the same range.
const Record& JsonRecord(const PortsRange*) {
  static const Record r("msg.PortsRange", {
                                              Opt<&PortsRange::From>("from"),
                                              Opt<&PortsRange::To>("to"),
                                          });
  return r;
}

// The delay and the timeout are both in milliseconds, but only send_delay_ms says so in its key;
// renaming "read_timeout" to match would make peers ignore it.
const Record& JsonRecord(const NatHoleDetectBehavior*) {
  static const Record r("msg.NatHoleDetectBehavior",
                        {
                            Opt<&NatHoleDetectBehavior::Role>("role"),
                            Opt<&NatHoleDetectBehavior::Mode>("mode"),
                            Opt<&NatHoleDetectBehavior::TTL>("ttl"),
                            Opt<&NatHoleDetectBehavior::SendDelayMs>("send_delay_ms"),
                            Opt<&NatHoleDetectBehavior::ReadTimeoutMs>("read_timeout"),
                            Opt<&NatHoleDetectBehavior::CandidatePorts>("candidate_ports"),
                            Opt<&NatHoleDetectBehavior::SendRandomPorts>("send_random_ports"),
                            Opt<&NatHoleDetectBehavior::ListenRandomPorts>("listen_random_ports"),
                        });
  return r;
}

// detect_behavior uses Field::Of without the omit flag, so its key is present even in a reply that
// only reports an error.
const Record& JsonRecord(const NatHoleResp*) {
  static const Record r(
      "msg.NatHoleResp",
      {
          Opt<&NatHoleResp::TransactionID>("transaction_id"),
          Opt<&NatHoleResp::Sid>("sid"),
          Opt<&NatHoleResp::Protocol>("protocol"),
          Opt<&NatHoleResp::CandidateAddrs>("candidate_addrs"),
          Opt<&NatHoleResp::AssistedAddrs>("assisted_addrs"),
          Field::Of<&NatHoleResp::DetectBehavior>("detect_behavior"),  // always written
          Opt<&NatHoleResp::Error>("error"),
      });
  return r;
}

// A request datagram has no "response" key because false is omitted; the echo carries it as true.
// Nonce changes the length of the encoded message.
const Record& JsonRecord(const NatHoleSid*) {
  static const Record r("msg.NatHoleSid", {
                                              Opt<&NatHoleSid::TransactionID>("transaction_id"),
                                              Opt<&NatHoleSid::Sid>("sid"),
                                              Opt<&NatHoleSid::Response>("response"),
                                              Opt<&NatHoleSid::Nonce>("nonce"),
                                          });
  return r;
}

// A failure is reported by the sid alone, since Success false is omitted; a missing "success" must
// be read as failure.
const Record& JsonRecord(const NatHoleReport*) {
  static const Record r("msg.NatHoleReport", {
                                                 Opt<&NatHoleReport::Sid>("sid"),
                                                 Opt<&NatHoleReport::Success>("success"),
                                             });
  return r;
}

namespace {
// The JSON shape of a UDP address.
struct UDPAddrJSON {
  // The member order matters: MarshalJSON fills this struct by position with address, port and
  // zone.
  std::string IP;
  int Port = 0;
  std::string Zone;
};

// Plain Field::Of keeps empty values, so an IPv4 address still shows an empty Zone. The table
// carries the name of the public type, not of this helper. The overload lives in the same unnamed
// namespace as its struct, where argument-dependent lookup finds it.
const Record& JsonRecord(const UDPAddrJSON*) {
  static const Record r("msg.UDPAddr", {
                                           Field::Of<&UDPAddrJSON::IP>("IP"),
                                           Field::Of<&UDPAddrJSON::Port>("Port"),
                                           Field::Of<&UDPAddrJSON::Zone>("Zone"),
                                       });
  return r;
}
}  // namespace

// Everything is decoded into locals and assigned only at the end, so a failed read leaves the
// address as it was. A successful read replaces all three parts: input with only "Port" 53 clears
// the IP and the zone.
base::Error UDPAddr::UnmarshalJSON(std::string_view raw) {
  // JSON null is accepted as a no-op: the current value stays and is not reset.
  if (raw == "null") return {};
  UDPAddrJSON j;
  if (base::Error err = base::json::Unmarshal(raw, &j)) return err;
  base::IP parsed;
  // An empty text means "no address" and must skip ParseIP, whose failure is reported as an error;
  // parsed then stays a default IP.
  if (!j.IP.empty()) {
    std::optional<base::IP> got = base::ParseIP(j.IP);
    if (!got) return base::Errorf("invalid IP address: %s", j.IP);
    parsed = *got;
  }
  ip = parsed;
  port = j.Port;
  zone = std::move(j.Zone);
  return {};
}

base::Error UDPAddr::MarshalJSON(std::string& out) const {
  // An empty ip is mapped to "" by hand, the one text that UnmarshalJSON turns back into no
  // address without parsing it.
  UDPAddrJSON j{ip.empty() ? std::string() : ip.String(), port, zone};
  // The object is built apart from out, so a failing Marshal leaves no partial text in the
  // caller's buffer.
  std::string text;
  if (base::Error err = base::json::Marshal(j, &text)) return err;
  out += text;
  return {};
}

}  // namespace qev::msg
