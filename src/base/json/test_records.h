// Records used by the JSON tests: one of every field kind, inline records with a key conflict, a
// raw member and a custom codec.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/json/raw_message.h"
#include "base/json/value.h"

namespace qev::base::json::test {

// Both keys carry kOmitEmpty and both members default to an empty value, so a default Port has no
// key to write. The defaulted comparison lets a decoded Port be checked against an expected one as
// a whole.
struct Port {
  int number = 0;
  std::string name;
  bool operator==(const Port&) const = default;
};
// The pointer is unnamed and never read: its type alone picks the overload, and argument-dependent
// lookup finds the function because it sits in the namespace of the type. The record is a local
// static of an inline function, so it is built once, on the first call, with thread-safe
// initialization, and all translation units share the same object. The other overloads here work
// the same way.
inline const Record& JsonRecord(const Port*) {
  // The keys are string literals independent of the member names: renaming a member leaves the
  // JSON alone, while editing a literal changes what is read and written.
  static const Record record("test.Port", {
                                              Field::Of<&Port::number>("number", kOmitEmpty),
                                              Field::Of<&Port::name>("name", kOmitEmpty),
                                          });
  return record;
}

// Serves below as an inline member, a keyed member, a vector element and a base class, so a change
// to its keys reaches both Outer and DerivedBackend.
struct Backend {
  std::string name;
  std::string local_ip;
  int local_port = 0;
  std::string shared;
  bool operator==(const Backend&) const = default;
};
// "name" has no kOmitEmpty, so a default Backend still writes it as an empty string, while the
// other three keys are left out when empty. A local_port of 0 therefore looks the same in the
// output as one that was never set.
inline const Record& JsonRecord(const Backend*) {
  static const Record record("test.Backend",
                             {
                                 Field::Of<&Backend::name>("name"),
                                 Field::Of<&Backend::local_ip>("localIP", kOmitEmpty),
                                 Field::Of<&Backend::local_port>("localPort", kOmitEmpty),
                                 Field::Of<&Backend::shared>("shared", kOmitEmpty),
                             });
  return record;
}

// Its single key is also a key of Backend, which is what makes the two inline members of Outer
// collide. Here the key lacks kOmitEmpty, unlike its counterpart in Backend.
struct Extra {
  std::string shared;
};
inline const Record& JsonRecord(const Extra*) {
  static const Record record("test.Extra", {Field::Of<&Extra::shared>("shared")});
  return record;
}

// Two kinds of key overlap meet here. "name" exists in Outer itself and, one level down, in the
// inline backend; "shared" exists in backend and in extra at the same depth, so neither is nearer
// to the top. base and backends hold the same Backend type under keys of their own, where its
// names cannot clash with those of Outer.
struct Outer {
  std::string name;
  Backend backend;  // inline
  Extra extra;      // inline
  bool enabled = false;
  Backend base;
  std::vector<Backend> backends;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
};
// Field::Inline takes no key, since the fields of the inline record join those of Outer. Giving
// one of the two a key through Field::Of would nest it and remove the conflict over "shared".
inline const Record& JsonRecord(const Outer*) {
  static const Record record("test.Outer", {
                                               Field::Of<&Outer::name>("name"),
                                               Field::Inline<&Outer::backend>(),
                                               Field::Inline<&Outer::extra>(),
                                               Field::Of<&Outer::enabled>("enabled", kOmitEmpty),
                                               Field::Of<&Outer::base>("base", kOmitEmpty),
                                               Field::Of<&Outer::backends>("backends", kOmitEmpty),
                                               Field::Of<&Outer::tags>("tags", kOmitEmpty),
                                               Field::Of<&Outer::labels>("labels", kOmitEmpty),
                                           });
  return record;
}

// A record that derives from another one, which does not sit at the start of it.
struct Marker {
  // The record of DerivedBackend does not list this member, so no JSON key maps to it. Its
  // non-empty default makes a stray write visible: a changed value means that something wrote
  // outside the listed fields.
  std::string mark = "unset";
};
// The order of the bases matters: with Marker first, the Backend part starts after mark on the
// usual ABIs, so the address of a DerivedBackend and that of its Backend differ. Code that used
// one for the other would reach mark instead of name.
struct DerivedBackend : Marker, Backend {
  int extra_port = 0;
};
inline const Record& JsonRecord(const DerivedBackend*) {
  static const Record record("test.DerivedBackend",
                             {
                                 Field::InlineBase<DerivedBackend, Backend>(),
                                 Field::Of<&DerivedBackend::extra_port>("extraPort", kOmitEmpty),
                             });
  return record;
}

// A quantity written as a JSON string that must end in "KB" or "MB"; null leaves it as it is.
struct Bandwidth {
  static constexpr std::string_view kJsonTypeName = "types.BandwidthQuantity";
  std::string text;

  // Assigns text only after the checks have passed, so a failed call keeps the earlier value.
  // "10MB" and "" are accepted, "10GB" and "10kb" are rejected; the test looks at the ending alone
  // and is case-sensitive.
  Error UnmarshalJSON(std::string_view raw) {
    if (raw == "null") return {};
    std::string s;
    // Decoding into a local string first removes the quotes and resolves escapes, so the suffix
    // test sees the text itself and not the closing quote of raw.
    if (Error err = Unmarshal(raw, &s)) return err;
    if (!s.empty() && !s.ends_with("KB") && !s.ends_with("MB")) return NewError("unit not support");
    text = s;
    return {};
  }
  // Appends, because out may already hold the text written before this value. For a text of "10MB"
  // it adds six characters: the four of the text and two quotes.
  Error MarshalJSON(std::string& out) const {
    out += '"' + text + '"';
    return {};
  }
  bool operator==(const Bandwidth&) const = default;
};

struct Envelope {
  std::string type;
  RawMessage plugin;
  Bandwidth limit;
};
// "type" is written even when it is empty; the raw member and the custom codec are the ones marked
// kOmitEmpty.
inline const Record& JsonRecord(const Envelope*) {
  static const Record record("test.Envelope",
                             {
                                 Field::Of<&Envelope::type>("type"),
                                 Field::Of<&Envelope::plugin>("plugin", kOmitEmpty),
                                 Field::Of<&Envelope::limit>("limit", kOmitEmpty),
                             });
  return record;
}

// The defaulted comparison follows the rules of each member: an unset opt_flag differs from one
// holding false, a NaN in ratio or ratio32 makes a Shapes unequal even to itself, and any compares
// number literals as text, so 1 and 1.0 differ. A member added here without a line in the record
// stays out of the JSON but still takes part in the comparison.
struct Shapes {
  bool flag = false;
  std::optional<bool> opt_flag;
  int64_t count = 0;
  uint16_t small = 0;
  double ratio = 0;
  float ratio32 = 0;
  std::string text;
  std::vector<uint8_t> blob;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  std::map<std::string, bool> gates;
  std::optional<Port> port;
  Port nested;
  std::vector<Port> points;
  std::string mode_lower;
  std::string mode_upper;
  RawMessage raw;
  Bandwidth limit;
  Value any;
  bool operator==(const Shapes&) const = default;
};
// "mode" and "Mode" differ only in case yet belong to separate members, so a key lookup that
// ignored case could not tell them apart. Port appears both as an optional and as a plain member,
// which gives an unset and a default Port side by side.
inline const Record& JsonRecord(const Shapes*) {
  static const Record record("test.Shapes", {
                                                Field::Of<&Shapes::flag>("flag", kOmitEmpty),
                                                Field::Of<&Shapes::opt_flag>("optFlag", kOmitEmpty),
                                                Field::Of<&Shapes::count>("count", kOmitEmpty),
                                                Field::Of<&Shapes::small>("small", kOmitEmpty),
                                                Field::Of<&Shapes::ratio>("ratio", kOmitEmpty),
                                                Field::Of<&Shapes::ratio32>("ratio32", kOmitEmpty),
                                                Field::Of<&Shapes::text>("text", kOmitEmpty),
                                                Field::Of<&Shapes::blob>("blob", kOmitEmpty),
                                                Field::Of<&Shapes::tags>("tags", kOmitEmpty),
                                                Field::Of<&Shapes::labels>("labels", kOmitEmpty),
                                                Field::Of<&Shapes::gates>("gates", kOmitEmpty),
                                                Field::Of<&Shapes::port>("port", kOmitEmpty),
                                                Field::Of<&Shapes::nested>("nested", kOmitEmpty),
                                                Field::Of<&Shapes::points>("points", kOmitEmpty),
                                                Field::Of<&Shapes::mode_lower>("mode", kOmitEmpty),
                                                Field::Of<&Shapes::mode_upper>("Mode", kOmitEmpty),
                                                Field::Of<&Shapes::raw>("raw", kOmitEmpty),
                                                Field::Of<&Shapes::limit>("limit", kOmitEmpty),
                                                Field::Of<&Shapes::any>("any", kOmitEmpty),
                                            });
  return record;
}

// Control messages: snake_case keys, everything omitted when empty except the nested record.
struct ClientSpec {
  std::string type;
  bool always_auth_pass = false;
  bool operator==(const ClientSpec&) const = default;
};
// A false always_auth_pass is dropped on writing, and a fresh ClientSpec already holds false, so
// the value survives a round trip into a new object.
inline const Record& JsonRecord(const ClientSpec*) {
  static const Record record("msg.ClientSpec", {
                                                   Field::Of<&ClientSpec::type>("type", kOmitEmpty),
                                                   Field::Of<&ClientSpec::always_auth_pass>(
                                                       "always_auth_pass", kOmitEmpty),
                                               });
  return record;
}

struct Login {
  std::string version;
  std::string hostname;
  std::string os;
  std::string arch;
  std::string user;
  std::string privilege_key;
  int64_t timestamp = 0;
  std::string run_id;
  std::string client_id;
  std::map<std::string, std::string> metas;
  ClientSpec client_spec;
  int pool_count = 0;
  bool operator==(const Login&) const = default;
};
inline const Record& JsonRecord(const Login*) {
  static const Record record("msg.Login",
                             {
                                 Field::Of<&Login::version>("version", kOmitEmpty),
                                 Field::Of<&Login::hostname>("hostname", kOmitEmpty),
                                 Field::Of<&Login::os>("os", kOmitEmpty),
                                 Field::Of<&Login::arch>("arch", kOmitEmpty),
                                 Field::Of<&Login::user>("user", kOmitEmpty),
                                 Field::Of<&Login::privilege_key>("privilege_key", kOmitEmpty),
                                 Field::Of<&Login::timestamp>("timestamp", kOmitEmpty),
                                 Field::Of<&Login::run_id>("run_id", kOmitEmpty),
                                 Field::Of<&Login::client_id>("client_id", kOmitEmpty),
                                 Field::Of<&Login::metas>("metas", kOmitEmpty),
                                 Field::Of<&Login::client_spec>("client_spec", kOmitEmpty),
                                 Field::Of<&Login::pool_count>("pool_count", kOmitEmpty),
                             });
  return record;
}

struct UDPAddr {
  std::string ip;
  int port = 0;
  std::string zone;
  bool operator==(const UDPAddr&) const = default;
};
// No key has kOmitEmpty, so an address is written with all three keys even when the port is 0 or
// the zone is empty.
inline const Record& JsonRecord(const UDPAddr*) {
  static const Record record("net.UDPAddr", {
                                                Field::Of<&UDPAddr::ip>("IP"),
                                                Field::Of<&UDPAddr::port>("Port"),
                                                Field::Of<&UDPAddr::zone>("Zone"),
                                            });
  return record;
}

// The addresses are optional so that a missing one stays distinct from one with default members:
// the first is dropped under kOmitEmpty, the second still writes its three keys.
struct UDPPacket {
  std::vector<uint8_t> content;
  std::optional<UDPAddr> local_addr;
  std::optional<UDPAddr> remote_addr;
  bool operator==(const UDPPacket&) const = default;
};
inline const Record& JsonRecord(const UDPPacket*) {
  static const Record record("msg.UDPPacket",
                             {
                                 Field::Of<&UDPPacket::content>("c", kOmitEmpty),
                                 Field::Of<&UDPPacket::local_addr>("l", kOmitEmpty),
                                 Field::Of<&UDPPacket::remote_addr>("r", kOmitEmpty),
                             });
  return record;
}

}  // namespace qev::base::json::test
