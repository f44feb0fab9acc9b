// Plugin option records: the client plugins that serve a proxy's work connections in place of
// its local service, and the visitor plugin that replaces a visitor's listener.
//
// Each option record is a plain value that also implements its interface (`ClientPluginOptions`
// or `VisitorPluginOptions`): `Clone` gives a separate copy, `Complete` fills its defaults from
// its table. A proxy or visitor holds its plugin as a typed record (`TypedClientPluginOptions`,
// `TypedVisitorPluginOptions`): the plugin's type name and its options, absent when no plugin is
// configured. Copying a typed record copies the options too, so copies of a proxy record never
// share them; `==` compares the type and the options' content.
//
// Kinds are chosen by the exact, case-sensitive type name through tables filled at start.
// Option records are read-only once their proxy or visitor is handed to a configuration source;
// concurrent reads are safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json/json.h"
#include "pkg/config/v1/common.h"
#include "pkg/config/v1/defaults.h"
#include "pkg/config/v1/record_of.h"
#include "pkg/util/jsonx/jsonx.h"

namespace qev::config::v1 {

inline constexpr std::string_view PluginHTTP2HTTPS = "http2https";
inline constexpr std::string_view PluginHTTPProxy = "http_proxy";
inline constexpr std::string_view PluginHTTPS2HTTP = "https2http";
inline constexpr std::string_view PluginHTTPS2HTTPS = "https2https";
inline constexpr std::string_view PluginHTTP2HTTP = "http2http";
inline constexpr std::string_view PluginSocks5 = "socks5";
inline constexpr std::string_view PluginStaticFile = "static_file";
inline constexpr std::string_view PluginUnixDomainSocket = "unix_domain_socket";
inline constexpr std::string_view PluginTLS2Raw = "tls2raw";
inline constexpr std::string_view PluginVirtualNet = "virtual_net";

// The options of a client plugin.
class ClientPluginOptions {
 public:
  static constexpr std::string_view kTypedName = "v1.TypedClientPluginOptions";
  virtual ~ClientPluginOptions() = default;
  virtual std::shared_ptr<ClientPluginOptions> Clone() const = 0;
  virtual void Complete() = 0;
  // Same kind and equal content.
  virtual bool Equals(const ClientPluginOptions& other) const = 0;
  // The record as a JSON object (its own `type` member included).
  virtual base::Error WriteJSON(std::string* out) const = 0;
  // Reads a JSON object into the record; `strict` rejects members without a field.
  virtual base::Error ReadJSON(std::string_view data, bool strict) = 0;
};

// The options of a visitor plugin; the same operations.
class VisitorPluginOptions {
 public:
  static constexpr std::string_view kTypedName = "v1.TypedVisitorPluginOptions";
  virtual ~VisitorPluginOptions() = default;
  virtual std::shared_ptr<VisitorPluginOptions> Clone() const = 0;
  virtual void Complete() = 0;
  virtual bool Equals(const VisitorPluginOptions& other) const = 0;
  virtual base::Error WriteJSON(std::string* out) const = 0;
  virtual base::Error ReadJSON(std::string_view data, bool strict) = 0;
};

namespace internal {

// The interface's operations for an option record `Self`.
template <class Self, class Interface>
class OptionsOf : public RecordOf<Self, Interface> {
 public:
  void Complete() override { FillDefaults(static_cast<Self&>(*this)); }
  // The interface holds no data: records compare their own fields.
  bool operator==(const OptionsOf&) const { return true; }
};

}  // namespace internal

struct HTTP2HTTPSPluginOptions final
    : internal::OptionsOf<HTTP2HTTPSPluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string LocalAddr;  // the HTTPS service requests are forwarded to
  std::string HostHeaderRewrite;
  HeaderOperations RequestHeaders;
  bool operator==(const HTTP2HTTPSPluginOptions&) const = default;
};

struct HTTPProxyPluginOptions final
    : internal::OptionsOf<HTTPProxyPluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string HTTPUser;  // with HTTPPassword: credentials clients must give; none when empty
  std::string HTTPPassword;
  bool operator==(const HTTPProxyPluginOptions&) const = default;
};

struct HTTPS2HTTPPluginOptions final
    : internal::OptionsOf<HTTPS2HTTPPluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string LocalAddr;  // the HTTP service
  std::string HostHeaderRewrite;
  HeaderOperations RequestHeaders;
  std::optional<bool> EnableHTTP2;  // default true
  std::string CrtPath;
  std::string KeyPath;
  bool operator==(const HTTPS2HTTPPluginOptions&) const = default;
};

struct HTTPS2HTTPSPluginOptions final
    : internal::OptionsOf<HTTPS2HTTPSPluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string LocalAddr;  // the HTTPS service
  std::string HostHeaderRewrite;
  HeaderOperations RequestHeaders;
  std::optional<bool> EnableHTTP2;  // default true
  std::string CrtPath;
  std::string KeyPath;
  bool operator==(const HTTPS2HTTPSPluginOptions&) const = default;
};

struct HTTP2HTTPPluginOptions final
    : internal::OptionsOf<HTTP2HTTPPluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string LocalAddr;  // the HTTP service
  std::string HostHeaderRewrite;
  HeaderOperations RequestHeaders;
  bool operator==(const HTTP2HTTPPluginOptions&) const = default;
};

struct Socks5PluginOptions final : internal::OptionsOf<Socks5PluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string Username;
  std::string Password;
  bool operator==(const Socks5PluginOptions&) const = default;
};

struct StaticFilePluginOptions final
    : internal::OptionsOf<StaticFilePluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string LocalPath;  // the folder served
  std::string StripPrefix;
  std::string HTTPUser;
  std::string HTTPPassword;
  bool operator==(const StaticFilePluginOptions&) const = default;
};

struct UnixDomainSocketPluginOptions final
    : internal::OptionsOf<UnixDomainSocketPluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string UnixPath;
  bool operator==(const UnixDomainSocketPluginOptions&) const = default;
};

struct TLS2RawPluginOptions final : internal::OptionsOf<TLS2RawPluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string LocalAddr;  // the TCP service the decrypted bytes go to
  std::string CrtPath;
  std::string KeyPath;
  bool operator==(const TLS2RawPluginOptions&) const = default;
};

struct VirtualNetPluginOptions final
    : internal::OptionsOf<VirtualNetPluginOptions, ClientPluginOptions> {
  std::string Type;
  bool operator==(const VirtualNetPluginOptions&) const = default;
};

struct VirtualNetVisitorPluginOptions final
    : internal::OptionsOf<VirtualNetVisitorPluginOptions, VisitorPluginOptions> {
  std::string Type;
  std::string DestinationIP;  // the virtual-network address whose traffic the visitor carries
  bool operator==(const VirtualNetVisitorPluginOptions&) const = default;
};

// A plugin's type name and options; absent options mean that no plugin is configured.
template <class Interface>
class TypedPluginOptions {
 public:
  static constexpr std::string_view kJsonTypeName = Interface::kTypedName;

  std::string Type;
  std::shared_ptr<Interface> Options;

  TypedPluginOptions() = default;
  TypedPluginOptions(std::string type, std::shared_ptr<Interface> options)
      : Type(std::move(type)), Options(std::move(options)) {}
  TypedPluginOptions(const TypedPluginOptions& other)
      : Type(other.Type), Options(other.Options ? other.Options->Clone() : nullptr) {}
  TypedPluginOptions(TypedPluginOptions&&) noexcept = default;
  TypedPluginOptions& operator=(const TypedPluginOptions& other) {
    if (this != &other) *this = TypedPluginOptions(other);
    return *this;
  }
  TypedPluginOptions& operator=(TypedPluginOptions&&) noexcept = default;

  TypedPluginOptions Clone() const { return *this; }
  void Complete() {
    if (Options) Options->Complete();
  }
  bool operator==(const TypedPluginOptions& other) const {
    if (Type != other.Type || (Options == nullptr) != (other.Options == nullptr)) return false;
    return Options == nullptr || Options->Equals(*other.Options);
  }

  // Reads the options by their "type" member, leniently; null or nothing means no plugin.
  base::Error UnmarshalJSON(std::string_view raw);
  // The options alone, as one flat object, or null without options.
  base::Error MarshalJSON(std::string& out) const;
};

using TypedClientPluginOptions = TypedPluginOptions<ClientPluginOptions>;
using TypedVisitorPluginOptions = TypedPluginOptions<VisitorPluginOptions>;

// A new empty options record of the kind named `type` with its `type` set; nullptr for a name
// that is not a plugin kind.
std::shared_ptr<ClientPluginOptions> NewClientPluginOptionsByType(std::string_view type);
std::shared_ptr<VisitorPluginOptions> NewVisitorPluginOptionsByType(std::string_view type);

// Decodes a plugin object chosen by its "type" member; `strict` rejects members without a
// field. Empty input or null: no plugin and no error. Fails with "plugin type is empty",
// "unknown plugin type: %s" or "unmarshal ClientPluginOptions error: %v" (the visitor forms:
// "visitor plugin type is empty", "unknown visitor plugin type: %s", "unmarshal
// VisitorPluginOptions error: %v"); a reader error of the "type" member is returned unchanged.
std::pair<TypedClientPluginOptions, base::Error> DecodeClientPluginOptionsJSON(
    std::string_view data, bool strict);
std::pair<TypedVisitorPluginOptions, base::Error> DecodeVisitorPluginOptionsJSON(
    std::string_view data, bool strict);

// Whether `data` is empty or exactly the four bytes "null".
inline bool IsJSONNull(std::string_view data) {
  return data.empty() || data == "null";
}

const base::json::Record& JsonRecord(const HTTP2HTTPSPluginOptions*);
const base::json::Record& JsonRecord(const HTTPProxyPluginOptions*);
const base::json::Record& JsonRecord(const HTTPS2HTTPPluginOptions*);
const base::json::Record& JsonRecord(const HTTPS2HTTPSPluginOptions*);
const base::json::Record& JsonRecord(const HTTP2HTTPPluginOptions*);
const base::json::Record& JsonRecord(const Socks5PluginOptions*);
const base::json::Record& JsonRecord(const StaticFilePluginOptions*);
const base::json::Record& JsonRecord(const UnixDomainSocketPluginOptions*);
const base::json::Record& JsonRecord(const TLS2RawPluginOptions*);
const base::json::Record& JsonRecord(const VirtualNetPluginOptions*);
const base::json::Record& JsonRecord(const VirtualNetVisitorPluginOptions*);

}  // namespace qev::config::v1
