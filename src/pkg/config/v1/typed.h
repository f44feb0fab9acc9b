// Typed proxy and visitor records and the decoding of a whole client configuration.
//
// A typed record pairs a kind's type name with a record of that kind. In JSON the type travels
// only inside the record, as its `type` member: a typed record reads itself by first taking that
// member (leniently) and choosing the kind by its exact name, and writes the record alone as one
// flat object (null without a record). Copies of a typed record share the record (it is the
// pointer that the configuration sources and the client hold); `==` compares the records'
// content.
//
// `DecodeClientConfigJSON` reads the client-wide settings, then each proxy and visitor by its
// type, in order; strictness reaches every record and every plugin object. Nothing is completed
// or validated here. Decoding keeps no state and may run on several tasks at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "pkg/config/v1/common.h"
#include "pkg/config/v1/proxy.h"
#include "pkg/config/v1/visitor.h"

namespace qev::config::v1 {

struct TypedProxyConfig {
  static constexpr std::string_view kJsonTypeName = "v1.TypedProxyConfig";

  std::string Type;
  std::shared_ptr<ProxyConfigurer> Config;

  // The operations of the record, which must be present.
  std::shared_ptr<ProxyConfigurer> Clone() const { return Config->Clone(); }
  void Complete() { Config->Complete(); }
  ProxyBaseConfig* GetBaseConfig() const { return Config->GetBaseConfig(); }
  void MarshalToMsg(msg::NewProxy* m) const { Config->MarshalToMsg(m); }
  void UnmarshalFromMsg(const msg::NewProxy& m) { Config->UnmarshalFromMsg(m); }

  bool operator==(const TypedProxyConfig& other) const;
  base::Error UnmarshalJSON(std::string_view raw);
  base::Error MarshalJSON(std::string& out) const;
};

struct TypedVisitorConfig {
  static constexpr std::string_view kJsonTypeName = "v1.TypedVisitorConfig";

  std::string Type;
  std::shared_ptr<VisitorConfigurer> Config;

  std::shared_ptr<VisitorConfigurer> Clone() const { return Config->Clone(); }
  void Complete() { Config->Complete(); }
  VisitorBaseConfig* GetBaseConfig() const { return Config->GetBaseConfig(); }

  bool operator==(const TypedVisitorConfig& other) const;
  base::Error UnmarshalJSON(std::string_view raw);
  base::Error MarshalJSON(std::string& out) const;
};

// The whole client configuration: the client-wide settings at the top level, and the proxies
// and visitors in the order given.
struct ClientConfig : ClientCommonConfig {
  std::vector<TypedProxyConfig> Proxies;
  std::vector<TypedVisitorConfig> Visitors;

  // Completes the client-wide settings; the proxies and visitors are completed by their users.
  base::Error Complete() { return ClientCommonConfig::Complete(); }
  bool operator==(const ClientConfig&) const = default;
};

// Decode one proxy or visitor object chosen by its "type" member. Fails with "type is required"
// (empty input or null), "unknown proxy type: %s", "unmarshal ProxyConfig error: %v" (the
// record's reading error, which stays findable through it) or "unmarshal proxy plugin error: %v"
// (the visitor forms alike); a reader error of the "type" member is returned unchanged.
std::pair<std::shared_ptr<ProxyConfigurer>, base::Error> DecodeProxyConfigurerJSON(
    std::string_view data, bool strict);
std::pair<std::shared_ptr<VisitorConfigurer>, base::Error> DecodeVisitorConfigurerJSON(
    std::string_view data, bool strict);

// A whole configuration; on error the configuration returned is empty. Proxy and visitor
// failures read "decode proxy at index %d: ..." ("decode visitor ..."), keeping the cause
// findable; visitors are decoded only when every proxy was.
std::pair<ClientConfig, base::Error> DecodeClientConfigJSON(std::string_view data, bool strict);

const base::json::Record& JsonRecord(const ClientConfig*);

}  // namespace qev::config::v1
