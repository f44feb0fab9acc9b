/*
 * Translates proxy and visitor configurers to and from the JSON definitions of the admin API,
 * which hold a name, a type and a block keyed by type. Incoming text goes through `UnmarshalJSON`,
 * then `Validate`, then `ToConfigurer`; outgoing configurers go through `FromConfigurer` and
 * `MarshalJSON`. `Validate` has to come before `ToConfigurer`, which checks neither the number of
 * blocks nor their match with the type. One template serves both families, with the differences
 * held in `ProxyKinds` and `VisitorKinds`.
 */
#include "client/http/model/model.h"

#include <algorithm>
#include <typeinfo>

#include "base/format.h"
#include "base/json/reader.h"
#include "base/strings.h"

namespace qev::client::http::model {

namespace json = base::json;

// The pointer only selects the overload and is never read. The table is built on the first call,
// and C++ makes that initialization thread-safe.
const json::Record& JsonRecord(const ProxyStatusResp*) {
  static const json::Record record(
      "model.ProxyStatusResp",
      {
          json::Field::Of<&ProxyStatusResp::Name>("name"),
          json::Field::Of<&ProxyStatusResp::Type>("type"),
          json::Field::Of<&ProxyStatusResp::Status>("status"),
          json::Field::Of<&ProxyStatusResp::Err>("err"),
          json::Field::Of<&ProxyStatusResp::LocalAddr>("local_addr"),
          json::Field::Of<&ProxyStatusResp::Plugin>("plugin"),
          json::Field::Of<&ProxyStatusResp::RemoteAddr>("remote_addr"),
          json::Field::Of<&ProxyStatusResp::Source>("source", json::kOmitEmpty),
      });
  return record;
}

const json::Record& JsonRecord(const ProxyListResp*) {
  static const json::Record record("model.ProxyListResp",
                                   {json::Field::Of<&ProxyListResp::Proxies>("proxies")});
  return record;
}

const json::Record& JsonRecord(const VisitorListResp*) {
  static const json::Record record("model.VisitorListResp",
                                   {json::Field::Of<&VisitorListResp::Visitors>("visitors")});
  return record;
}

namespace internal {

std::shared_ptr<ProxyKinds::Configurer> ProxyKinds::New(std::string_view type) {
  return config::v1::NewProxyConfigurerByType(type);
}

std::shared_ptr<VisitorKinds::Configurer> VisitorKinds::New(std::string_view type) {
  return config::v1::NewVisitorConfigurerByType(type);
}

template <class Kinds>
bool isKind(std::string_view type) {
  return std::find(Kinds::kOrder.begin(), Kinds::kOrder.end(), type) != Kinds::kOrder.end();
}

// Trimming serves only the emptiness test: " a " passes and keeps its spaces. The URL name is
// compared exactly, and skipped when empty. The count must be checked before `Blocks.begin()` is
// read, as the map may be empty.
template <class Kinds>
base::Error Definition<Kinds>::Validate(std::string_view pathName, bool checkName) const {
  const std::string_view word = Kinds::kWord;
  if (base::TrimSpace(Name).empty()) return base::Errorf("%s name is required", word);
  if (!isKind<Kinds>(Type)) return base::Errorf("invalid %s type: %s", word, Type);
  if (checkName && !pathName.empty() && pathName != Name) {
    return base::Errorf("%s name in URL must match name in body", word);
  }
  if (Blocks.size() != 1) return base::Errorf("exactly one %s type block is required", word);
  const std::string& key = Blocks.begin()->first;
  if (key != Type) return base::Errorf("%s type block %q does not match type %q", word, key, Type);
  return {};
}

// Takes the first block in `kPrecedence` and overwrites its name and type with those of the
// definition, so a block named "other" inside definition "n" becomes "n". The result shares the
// object with `Blocks`, so these writes show there too.
template <class Kinds>
std::pair<std::shared_ptr<typename Kinds::Configurer>, base::Error>
Definition<Kinds>::ToConfigurer() const {
  for (std::string_view key : Kinds::kPrecedence) {
    auto it = Blocks.find(std::string(key));
    if (it == Blocks.end()) continue;
    auto* base = it->second->GetBaseConfig();
    base->Name = Name;
    base->Type = Type;
    return {it->second, {}};
  }
  return {nullptr, base::Errorf("exactly one %s type block is required", Kinds::kWord)};
}

// Finds the block key by comparing the exact dynamic type with a fresh sample of each kind; a
// class derived from a known one doesn't match. The block is the caller's own object with const
// cast away, so it must not be changed through the definition.
template <class Kinds>
std::pair<Definition<Kinds>, base::Error> Definition<Kinds>::FromConfigurer(
    const std::shared_ptr<const Configurer>& cfg) {
  Definition def;
  if (!cfg) return {def, base::Errorf("%s config is nil", Kinds::kWord)};
  for (std::string_view key : Kinds::kOrder) {
    std::shared_ptr<Configurer> sample = Kinds::New(key);
    if (!sample || typeid(*sample) != typeid(*cfg)) continue;
    def.Name = cfg->GetBaseConfig()->Name;
    def.Type = cfg->GetBaseConfig()->Type;
    def.Blocks[std::string(key)] = std::const_pointer_cast<Configurer>(cfg);
    return {def, {}};
  }
  return {def, base::Errorf("unsupported %s configurer type %s", Kinds::kWord,
                            std::string(typeid(*cfg).name()))};
}

// Merges into what the definition already holds; a top-level null changes nothing. Keys match in
// any case and unknown ones are skipped. After an error, members read earlier stay set.
template <class Kinds>
base::Error Definition<Kinds>::UnmarshalJSON(std::string_view raw) {
  json::Reader r(raw);
  if (r.Peek() == json::Token::kNull) return {};
  if (!r.BeginObject()) return r.error();
  std::string_view key;
  std::string scratch;
  while (r.NextMember(&key, &scratch)) {
    std::string lower = base::ToLowerASCII(key);
    std::string_view value;
    if (!r.Skip(&value)) break;
    if (lower == "name" || lower == "type") {
      std::string* target = lower == "name" ? &Name : &Type;
      if (value == "null") continue;
      if (base::Error err = json::Unmarshal(value, target)) {
        return base::Errorf("field %q: %w", lower, err);
      }
    } else if (isKind<Kinds>(lower)) {
      // A null block removes an earlier one of the same kind, so {"tcp":{},"tcp":null} leaves no
      // block. A repeated object replaces the earlier one instead of merging with it.
      if (value == "null") {
        Blocks.erase(lower);
        continue;
      }
      std::shared_ptr<Configurer> record = Kinds::New(lower);
      if (base::Error err = record->ReadJSON(value, false)) {
        return base::Errorf("block %q: %w", lower, err);
      }
      Blocks[lower] = std::move(record);
    }
  }
  // The loop ends both at the closing brace and on malformed input; only this check tells them
  // apart.
  if (r.failed()) return r.error();
  return {};
}

template <class Kinds>
base::Error Definition<Kinds>::MarshalJSON(std::string& out) const {
  std::string text;
  out += "{\"name\":";
  if (base::Error err = json::Marshal(Name, &text)) return err;
  out += text;
  out += ",\"type\":";
  if (base::Error err = json::Marshal(Type, &text)) return err;
  out += text;
  for (std::string_view key : Kinds::kOrder) {
    auto it = Blocks.find(std::string(key));
    if (it == Blocks.end() || !it->second) continue;
    out += ",\"";
    out += key;
    out += "\":";
    // `text` still holds the encoded type or the previous block here.
    text.clear();
    if (base::Error err = it->second->WriteJSON(&text)) return err;
    out += text;
  }
  out += '}';
  return {};
}

// The member templates are defined in this source file, so a further kind needs its own
// instantiation here to link.
template struct Definition<ProxyKinds>;
template struct Definition<VisitorKinds>;

}  // namespace internal

std::pair<ProxyDefinition, base::Error> ProxyDefinitionFromConfigurer(
    const std::shared_ptr<const config::v1::ProxyConfigurer>& cfg) {
  return ProxyDefinition::FromConfigurer(cfg);
}

std::pair<VisitorDefinition, base::Error> VisitorDefinitionFromConfigurer(
    const std::shared_ptr<const config::v1::VisitorConfigurer>& cfg) {
  return VisitorDefinition::FromConfigurer(cfg);
}

}  // namespace qev::client::http::model
