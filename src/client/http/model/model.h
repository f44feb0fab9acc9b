// The JSON records of the admin API: proxy status rows, and the definitions of proxies and
// visitors that the store routes read and write.
//
// A definition is {"name", "type", then one block per kind, each the typed record of that kind
// with the keys of its configuration format}; blocks are written in kind order ("tcp", "udp",
// "http", "https", "tcpmux", "stcp", "sudp", "xtcp"; visitors "stcp", "sudp", "xtcp") and left
// out when absent. Reading is lenient: member names match without regard to case, members
// without a field are ignored, a repeated member takes its last value and a null block is absent.
//
// Records are plain values; nothing here keeps state.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "pkg/config/v1/proxy.h"
#include "pkg/config/v1/visitor.h"

namespace qev::client::http::model {

struct ProxyStatusResp {
  std::string Name;
  std::string Type;
  std::string Status;
  std::string Err;
  std::string LocalAddr;
  std::string Plugin;
  std::string RemoteAddr;
  std::string Source;  // "store" or left out
};
const base::json::Record& JsonRecord(const ProxyStatusResp*);

// Proxy type to its rows.
using StatusResp = std::map<std::string, std::vector<ProxyStatusResp>>;

namespace internal {

struct ProxyKinds {
  using Configurer = config::v1::ProxyConfigurer;
  static constexpr std::string_view kWord = "proxy";
  static constexpr std::array<std::string_view, 8> kOrder = {"tcp",    "udp",  "http", "https",
                                                             "tcpmux", "stcp", "sudp", "xtcp"};
  // The block that wins when several are present, first to last.
  static constexpr std::array<std::string_view, 8> kPrecedence = {"xtcp",  "sudp", "stcp", "tcpmux",
                                                                  "https", "http", "udp",  "tcp"};
  static std::shared_ptr<Configurer> New(std::string_view type);
};

struct VisitorKinds {
  using Configurer = config::v1::VisitorConfigurer;
  static constexpr std::string_view kWord = "visitor";
  static constexpr std::array<std::string_view, 3> kOrder = {"stcp", "sudp", "xtcp"};
  static constexpr std::array<std::string_view, 3> kPrecedence = {"xtcp", "sudp", "stcp"};
  static std::shared_ptr<Configurer> New(std::string_view type);
};

template <class Kinds>
struct Definition {
  using Configurer = typename Kinds::Configurer;

  std::string Name;
  std::string Type;
  // Block key to its record; only keys of `Kinds::kOrder`.
  std::map<std::string, std::shared_ptr<Configurer>> Blocks;

  // The checks of a definition in order: name required, a known type, the URL's name (when
  // `checkName` and `pathName` is not empty), exactly one block, the block matching the type.
  base::Error Validate(std::string_view pathName, bool checkName) const;
  // The present block's record with its name and type set from the definition (in place).
  std::pair<std::shared_ptr<Configurer>, base::Error> ToConfigurer() const;
  // A definition of `cfg` whose block is `cfg` itself (shared, and only read: written out).
  static std::pair<Definition, base::Error> FromConfigurer(
      const std::shared_ptr<const Configurer>& cfg);

  base::Error UnmarshalJSON(std::string_view raw);
  base::Error MarshalJSON(std::string& out) const;
};

}  // namespace internal

using ProxyDefinition = internal::Definition<internal::ProxyKinds>;
using VisitorDefinition = internal::Definition<internal::VisitorKinds>;

std::pair<ProxyDefinition, base::Error> ProxyDefinitionFromConfigurer(
    const std::shared_ptr<const config::v1::ProxyConfigurer>& cfg);
std::pair<VisitorDefinition, base::Error> VisitorDefinitionFromConfigurer(
    const std::shared_ptr<const config::v1::VisitorConfigurer>& cfg);

struct ProxyListResp {
  std::vector<ProxyDefinition> Proxies;
};
struct VisitorListResp {
  std::vector<VisitorDefinition> Visitors;
};
const base::json::Record& JsonRecord(const ProxyListResp*);
const base::json::Record& JsonRecord(const VisitorListResp*);

}  // namespace qev::client::http::model
