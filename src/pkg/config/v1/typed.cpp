/*
 * Decodes client configurations, proxies and visitors from JSON in stages, and writes and compares
 * the typed wrappers that hold them. The kind of a record is known only from its "type" member, so
 * DecodeConfigurer reads that first, creates the matching record, reads the whole object into it
 * and then decodes the plugin. Family supplies what differs between proxies and visitors, so both
 * go through the same templates. DecodeClientConfigJSON first keeps each proxy and visitor as raw
 * text, then decodes them one by one with the caller's strictness; the wrappers' UnmarshalJSON has
 * no such parameter and decodes leniently.
 */
#include "pkg/config/v1/typed.h"

#include "base/format.h"
#include "pkg/config/v1/envelope.h"
#include "pkg/util/jsonx/jsonx.h"

namespace qev::config::v1 {

using base::json::Field;
using base::json::kOmitEmpty;
using base::json::Record;

namespace {

// The first stage of a whole configuration: the settings, and the proxies and visitors undecoded.
struct RawClientConfig : ClientCommonConfig {
  // Kept as text so that each entry can be decoded later with the caller's strictness and an error
  // can name its index.
  std::vector<util::jsonx::RawMessage> Proxies;
  std::vector<util::jsonx::RawMessage> Visitors;
};

// The pointer argument only selects the overload. The keys have to match those of ClientConfig's
// table below: a list known only there would be rejected by a strict decode.
const Record& JsonRecord(const RawClientConfig*) {
  static const Record r("v1.rawClientConfig",
                        {
                            Field::InlineBase<RawClientConfig, ClientCommonConfig>(),
                            Field::Of<&RawClientConfig::Proxies>("proxies", kOmitEmpty),
                            Field::Of<&RawClientConfig::Visitors>("visitors", kOmitEmpty),
                        });
  return r;
}

// The texts, kinds and plugin family of proxies and of visitors.
template <class Interface>
struct Family;

// The general template has no definition, so using DecodeConfigurer with another interface does
// not compile until a specialization gives it these same five members.
template <>
struct Family<ProxyConfigurer> {
  static constexpr std::string_view kUnknown = "unknown proxy type: %s";
  // The record's error stays findable (a type mismatch is rewritten with its line later on).
  static constexpr std::string_view kUnmarshal = "unmarshal ProxyConfig error: %w";
  static constexpr std::string_view kPlugin = "unmarshal proxy plugin error: %v";
  static std::shared_ptr<ProxyConfigurer> New(std::string_view type) {
    return NewProxyConfigurerByType(type);
  }
  // The plugin is stored only when it decoded without error, replacing what the record's own read
  // left there.
  static base::Error DecodePlugin(std::string_view data, bool strict, ProxyConfigurer& record) {
    auto [plugin, err] = DecodeClientPluginOptionsJSON(data, strict);
    if (!err) record.GetBaseConfig()->Plugin = std::move(plugin);
    return err;
  }
};

template <>
struct Family<VisitorConfigurer> {
  static constexpr std::string_view kUnknown = "unknown visitor type: %s";
  static constexpr std::string_view kUnmarshal = "unmarshal VisitorConfig error: %w";
  static constexpr std::string_view kPlugin = "unmarshal visitor plugin error: %v";
  static std::shared_ptr<VisitorConfigurer> New(std::string_view type) {
    return NewVisitorConfigurerByType(type);
  }
  static base::Error DecodePlugin(std::string_view data, bool strict, VisitorConfigurer& record) {
    auto [plugin, err] = DecodeVisitorPluginOptionsJSON(data, strict);
    if (!err) record.GetBaseConfig()->Plugin = std::move(plugin);
    return err;
  }
};

// On any error the result is a null record, so a partly filled one never reaches the caller.
template <class Interface>
std::pair<std::shared_ptr<Interface>, base::Error> DecodeConfigurer(std::string_view data,
                                                                    bool strict) {
  using F = Family<Interface>;
  // Caught first, since a null has no type to choose a record by.
  if (IsJSONNull(data)) return {nullptr, base::NewError("type is required")};
  internal::TypedEnvelope envelope;
  // Takes only the type and the plugin's raw text; the other members are left to ReadJSON, which
  // knows the fields of the kind.
  if (base::Error err = util::jsonx::Unmarshal(data, &envelope)) return {nullptr, err};
  std::shared_ptr<Interface> record = F::New(envelope.Type);
  if (record == nullptr) return {nullptr, base::Errorf(F::kUnknown, envelope.Type)};
  // This pass reads the plugin leniently; the second pass below applies the caller's strictness
  // to the plugin object too.
  if (base::Error err = record->ReadJSON(data, strict)) {
    return {nullptr, base::Errorf(F::kUnmarshal, err)};
  }
  // With a null plugin there is nothing for the second pass, and the record is complete as read.
  if (IsJSONNull(envelope.Plugin.bytes())) return {record, {}};
  if (base::Error err = F::DecodePlugin(envelope.Plugin.bytes(), strict, *record)) {
    return {nullptr, base::Errorf(F::kPlugin, err)};
  }
  return {record, {}};
}

template <class Typed, class Interface>
base::Error ReadTyped(std::string_view raw, Typed& typed) {
  // Lenient, as UnmarshalJSON gets no strictness from its caller. On an error the function returns
  // before touching typed, which keeps its former type and record.
  auto [record, err] = DecodeConfigurer<Interface>(raw, false);
  if (err) return err;
  // Has to come before the move below, which leaves record null.
  typed.Type = record->GetBaseConfig()->Type;
  typed.Config = std::move(record);
  return {};
}

template <class Interface>
base::Error WriteTyped(const std::shared_ptr<Interface>& record, std::string& out) {
  // A wrapper without a record is written as null, but null cannot be read back: DecodeConfigurer
  // answers it with "type is required".
  if (record == nullptr) {
    out += "null";
    return {};
  }
  // The object is built apart from out, so a failed write appends nothing.
  std::string object;
  if (base::Error err = record->WriteJSON(&object)) return err;
  out += object;
  return {};
}

template <class Interface>
bool SameRecord(const std::shared_ptr<Interface>& a, const std::shared_ptr<Interface>& b) {
  // Two absent records are equal, an absent and a present one are not; Equals is reached only with
  // both present.
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equals(*b);
}

}  // namespace

const Record& JsonRecord(const ClientConfig*) {
  static const Record r("v1.ClientConfig",
                        {
                            Field::InlineBase<ClientConfig, ClientCommonConfig>(),
                            Field::Of<&ClientConfig::Proxies>("proxies", kOmitEmpty),
                            Field::Of<&ClientConfig::Visitors>("visitors", kOmitEmpty),
                        });
  return r;
}

// Type is compared as well because SameRecord calls two wrappers without records equal whatever
// their types.
bool TypedProxyConfig::operator==(const TypedProxyConfig& other) const {
  return Type == other.Type && SameRecord(Config, other.Config);
}

base::Error TypedProxyConfig::UnmarshalJSON(std::string_view raw) {
  return ReadTyped<TypedProxyConfig, ProxyConfigurer>(raw, *this);
}

base::Error TypedProxyConfig::MarshalJSON(std::string& out) const {
  return WriteTyped(Config, out);
}

bool TypedVisitorConfig::operator==(const TypedVisitorConfig& other) const {
  return Type == other.Type && SameRecord(Config, other.Config);
}

base::Error TypedVisitorConfig::UnmarshalJSON(std::string_view raw) {
  return ReadTyped<TypedVisitorConfig, VisitorConfigurer>(raw, *this);
}

base::Error TypedVisitorConfig::MarshalJSON(std::string& out) const {
  return WriteTyped(Config, out);
}

std::pair<std::shared_ptr<ProxyConfigurer>, base::Error> DecodeProxyConfigurerJSON(
    std::string_view data, bool strict) {
  return DecodeConfigurer<ProxyConfigurer>(data, strict);
}

std::pair<std::shared_ptr<VisitorConfigurer>, base::Error> DecodeVisitorConfigurerJSON(
    std::string_view data, bool strict) {
  return DecodeConfigurer<VisitorConfigurer>(data, strict);
}

// All or nothing: the first entry that fails ends the decoding, and the caller gets an empty
// configuration with the error.
std::pair<ClientConfig, base::Error> DecodeClientConfigJSON(std::string_view data, bool strict) {
  RawClientConfig raw;
  if (base::Error err = util::jsonx::UnmarshalWithOptions(data, &raw, strict)) return {{}, err};
  ClientConfig config;
  // Moves the common settings alone; the raw proxy and visitor texts in the derived part stay
  // intact for the loops below.
  static_cast<ClientCommonConfig&>(config) = std::move(static_cast<ClientCommonConfig&>(raw));
  for (size_t i = 0; i < raw.Proxies.size(); i++) {
    auto [record, err] = DecodeProxyConfigurerJSON(raw.Proxies[i].bytes(), strict);
    // Indexes count from 0, so a third proxy of type "ftp" gives "decode proxy at index 2: unknown
    // proxy type: ftp".
    if (err) return {{}, base::Errorf("decode proxy at index %d: %w", i, err)};
    // Braced initializers are evaluated from left to right, so the type is copied before the
    // record is moved away. Parentheses would not promise that order.
    config.Proxies.push_back({record->GetBaseConfig()->Type, std::move(record)});
  }
  for (size_t i = 0; i < raw.Visitors.size(); i++) {
    auto [record, err] = DecodeVisitorConfigurerJSON(raw.Visitors[i].bytes(), strict);
    if (err) return {{}, base::Errorf("decode visitor at index %d: %w", i, err)};
    config.Visitors.push_back({record->GetBaseConfig()->Type, std::move(record)});
  }
  return {std::move(config), {}};
}

}  // namespace qev::config::v1
