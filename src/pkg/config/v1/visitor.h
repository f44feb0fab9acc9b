// Visitor records: the client-side ends of secret proxies (stcp, sudp, xtcp) that other clients
// registered, with their base record.
//
// Like the proxy records (proxy.h): plain values that implement `VisitorConfigurer`, used through
// `std::shared_ptr<VisitorConfigurer>` and only read once completed and handed to a
// configuration source.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"
#include "pkg/config/v1/common.h"
#include "pkg/config/v1/defaults.h"
#include "pkg/config/v1/plugin.h"
#include "pkg/config/v1/record_of.h"
#include "pkg/util/jsonx/jsonx.h"

namespace qev::config::v1 {

inline constexpr std::string_view VisitorTypeSTCP = "stcp";
inline constexpr std::string_view VisitorTypeSUDP = "sudp";
inline constexpr std::string_view VisitorTypeXTCP = "xtcp";

struct VisitorTransport {
  bool UseEncryption = false;
  bool UseCompression = false;
  bool operator==(const VisitorTransport&) const = default;
};

struct VisitorBaseConfig {
  std::string Name;
  std::string Type;
  std::optional<bool> Enabled;  // absent counts as enabled
  VisitorTransport Transport;
  std::string SecretKey;   // the visited proxy's secret
  std::string ServerUser;  // user of the client that registered it; empty: this client's user
  std::string ServerName;  // name of the visited proxy
  std::string BindAddr;    // default "127.0.0.1"
  int64_t BindPort = 0;    // a listener is opened only when positive
  TypedVisitorPluginOptions Plugin;

  VisitorBaseConfig Clone() const { return *this; }
  void Complete();
  VisitorBaseConfig* GetBaseConfig() { return this; }
  bool operator==(const VisitorBaseConfig&) const = default;
};

class VisitorConfigurer {
 public:
  virtual ~VisitorConfigurer() = default;
  virtual std::shared_ptr<VisitorConfigurer> Clone() const = 0;
  virtual void Complete() = 0;
  virtual VisitorBaseConfig* GetBaseConfig() = 0;
  virtual const VisitorBaseConfig* GetBaseConfig() const = 0;
  // Same kind and equal content.
  virtual bool Equals(const VisitorConfigurer& other) const = 0;
  virtual base::Error WriteJSON(std::string* out) const = 0;
  virtual base::Error ReadJSON(std::string_view data, bool strict) = 0;
};

namespace internal {

// The `VisitorConfigurer` operations of the visitor record `Self`; `Complete` fills the
// defaults of its whole table, the base's included.
template <class Self>
class VisitorConfigOf : public RecordOf<Self, VisitorConfigurer>, public VisitorBaseConfig {
 public:
  void Complete() override { FillDefaults(static_cast<Self&>(*this)); }
  VisitorBaseConfig* GetBaseConfig() override { return this; }
  const VisitorBaseConfig* GetBaseConfig() const override { return this; }
  // Compares the base fields; the record compares its own.
  bool operator==(const VisitorConfigOf& other) const {
    return static_cast<const VisitorBaseConfig&>(*this) == other;
  }
  using RecordOf<Self, VisitorConfigurer>::Clone;  // not VisitorBaseConfig's
};

}  // namespace internal

struct STCPVisitorConfig final : internal::VisitorConfigOf<STCPVisitorConfig> {
  bool operator==(const STCPVisitorConfig&) const = default;
};

struct SUDPVisitorConfig final : internal::VisitorConfigOf<SUDPVisitorConfig> {
  bool operator==(const SUDPVisitorConfig&) const = default;
};

struct XTCPVisitorConfig final : internal::VisitorConfigOf<XTCPVisitorConfig> {
  std::string Protocol;  // over the punched path: "quic" (default) or "kcp"
  bool KeepTunnelOpen = false;
  int64_t MaxRetriesAnHour = 0;   // default 8
  int64_t MinRetryInterval = 0;   // seconds; default 90
  std::string FallbackTo;         // a visitor that takes the connection when no tunnel opens
  int64_t FallbackTimeoutMs = 0;  // default 1000
  std::optional<NatTraversalConfig> NatTraversal;
  bool operator==(const XTCPVisitorConfig&) const = default;
};

// A new empty record of the kind named `type` (exact name) with its `type` set; nullptr for a
// name that is not a visitor kind.
std::shared_ptr<VisitorConfigurer> NewVisitorConfigurerByType(std::string_view type);

const base::json::Record& JsonRecord(const VisitorTransport*);
const base::json::Record& JsonRecord(const VisitorBaseConfig*);
const base::json::Record& JsonRecord(const STCPVisitorConfig*);
const base::json::Record& JsonRecord(const SUDPVisitorConfig*);
const base::json::Record& JsonRecord(const XTCPVisitorConfig*);

}  // namespace qev::config::v1
