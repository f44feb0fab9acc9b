/*
 * Keeps proxy and visitor records in two maps and writes both to one JSON file after each change.
 * Add, Update and Remove take the write lock and pass one map to a shared template, which changes
 * it and then saves; if the save fails, the undo closure supplied by that template puts the map
 * back. Loading runs the other way, from file text to undecoded records to local maps, and only
 * then into the members. The entry templates and the methods ending in Unlocked take no lock
 * themselves and rely on the caller holding mu_.
 */
#include "pkg/config/source/store.h"
#include "base/mutex.h"

#include <map>
#include <mutex>

#include "base/conn.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json/json.h"
#include "pkg/config/file.h"
#include "pkg/config/v1/typed.h"
#include "pkg/util/jsonx/jsonx.h"

namespace qev::config::source {

using base::json::Field;
using base::json::kOmitEmpty;
using base::json::Record;

namespace {

// The store file as written.
struct storeData {
  std::vector<v1::TypedProxyConfig> Proxies;
  std::vector<v1::TypedVisitorConfig> Visitors;
};

// The pointer argument has no name because it only selects the overload for the type. The field
// table is a function-local static, so it is built once, on first use, even when several threads
// get here together.
const Record& JsonRecord(const storeData*) {
  static const Record r("source.storeData",
                        {
                            Field::Of<&storeData::Proxies>("proxies", kOmitEmpty),
                            Field::Of<&storeData::Visitors>("visitors", kOmitEmpty),
                        });
  return r;
}

// The store file as read: the records undecoded, each then read strictly by its type.
struct rawStoreData {
  // Raw messages let the object be parsed without knowing the record types, so a later decoding
  // error can name the kind and index of the record at fault.
  std::vector<util::jsonx::RawMessage> Proxies;
  std::vector<util::jsonx::RawMessage> Visitors;
};

const Record& JsonRecord(const rawStoreData*) {
  static const Record r("source.rawStoreData",
                        {
                            Field::Of<&rawStoreData::Proxies>("proxies", kOmitEmpty),
                            Field::Of<&rawStoreData::Visitors>("visitors", kOmitEmpty),
                        });
  return r;
}

// Decodes every record of `raw` into `out` by name, refusing a missing name and a repeated one.
template <class Map, class Decode>
base::Error DecodeEntries(const std::vector<util::jsonx::RawMessage>& raw, std::string_view kind,
                          Decode decode, Map* out) {
  for (size_t i = 0; i < raw.size(); i++) {
    // The flag asks for strict decoding: an unknown member inside a record fails here, which the
    // strict pass over the outer object cannot notice because the records are still raw there.
    auto [record, err] = decode(raw[i].bytes(), true);
    if (err) return base::Errorf("decode %s at index %d: %w", kind, i, err);
    const std::string& name = record->GetBaseConfig()->Name;
    if (name.empty()) return base::Errorf("%s at index %d has no name", kind, i);
    if (!out->emplace(name, std::move(record)).second) {
      return base::Errorf("%s name %q is stored twice", kind, name);
    }
  }
  return {};
}

// The text of each step of a save, around the system's error.
constexpr std::string_view StepText(base::ReplaceStep step) {
  // Each text carries one %w, which the caller fills with the system's error, so that error stays
  // wrapped and can still be matched. There is no default label; the return after the switch
  // covers a value outside the listed steps.
  switch (step) {
    case base::ReplaceStep::kCreateDir:
      return "failed to create directory: %w";
    case base::ReplaceStep::kCreateTemp:
      return "failed to create temp file: %w";
    case base::ReplaceStep::kWrite:
      return "failed to write temp file: %w";
    case base::ReplaceStep::kSync:
      return "failed to sync temp file: %w";
    case base::ReplaceStep::kClose:
      return "failed to close temp file: %w";
    case base::ReplaceStep::kRename:
      return "failed to rename temp file: %w";
  }
  return "%w";
}

}  // namespace

const Record& JsonRecord(const StoreSourceConfig*) {
  static const Record r("source.StoreSourceConfig", {Field::Of<&StoreSourceConfig::Path>("path")});
  return r;
}

std::pair<std::shared_ptr<StoreSource>, base::Error> StoreSource::NewStoreSource(
    StoreSourceConfig config) {
  // make_shared needs a public constructor, and the private Passkey type keeps outside code from
  // naming the key it takes. A store whose load fails is dropped here and not returned half
  // filled.
  auto store = std::make_shared<StoreSource>(Passkey{}, std::move(config));
  if (base::Error err = store->loadFromFile()) return {nullptr, err};
  return {std::move(store), {}};
}

base::Error StoreSource::loadFromFile() {
  base::WriterLock lock(mu_);
  return loadFromFileUnlocked();
}

base::Error StoreSource::loadFromFileUnlocked() {
  base::ReadFileResult file = ReadConfigFile(config_.Path);
  if (file.err) {
    // Only a missing file counts as an empty store. Any other read error must fail, or the next
    // save would replace a file whose records were not read.
    if (base::Is(file.err, base::kErrNotFound)) {
      proxies_.clear();
      visitors_.clear();
      return {};
    }
    return base::Errorf("failed to load store file %s: %w", config_.Path, file.err);
  }
  rawStoreData raw;
  // Plain reading refuses anything after the object, strict reading any unknown member.
  base::Error err = util::jsonx::Unmarshal(file.data, &raw);
  if (!err) err = util::jsonx::UnmarshalWithOptions(file.data, &raw, true);
  // Records are collected in local maps so that an error in the last visitor still leaves both
  // members as they were. Each step runs only while err is empty, so the first error is the one
  // reported.
  ProxyMap proxies;
  VisitorMap visitors;
  if (!err) err = DecodeEntries(raw.Proxies, "proxy", v1::DecodeProxyConfigurerJSON, &proxies);
  if (!err) {
    err = DecodeEntries(raw.Visitors, "visitor", v1::DecodeVisitorConfigurerJSON, &visitors);
  }
  if (err) return base::Errorf("failed to load store file %s: %w", config_.Path, err);
  proxies_ = std::move(proxies);
  visitors_ = std::move(visitors);
  return {};
}

base::Error StoreSource::saveToFileUnlocked() const {
  storeData data;
  // Walking the maps writes the records in name order, so the same set of records gives the same
  // text whatever order they were added in. The entries share the stored records and do not copy
  // them.
  for (const auto& [name, p] : proxies_) data.Proxies.push_back({p->GetBaseConfig()->Type, p});
  for (const auto& [name, v] : visitors_) data.Visitors.push_back({v->GetBaseConfig()->Type, v});
  std::string text;
  if (base::Error err = base::json::MarshalIndent(data, &text, "", "  ")) {
    return base::Errorf("failed to marshal JSON: %w", err);
  }
  // The temporary name is fixed, so two saves at once would write to the same file. The change
  // methods prevent this by holding the write lock until the save returns.
  base::ReplaceResult saved =
      base::WriteFileReplacing(config_.Path, text, {.temp_path = config_.Path + ".tmp"});
  if (saved.err) return base::Errorf(StepText(saved.step), saved.err);
  return {};
}

// Expects the change to be in the map already, since the save writes the maps as they stand. The
// undo runs before the caller releases the write lock, so no reader can see a change that is then
// taken back.
template <class Undo>
base::Error StoreSource::persistOrRollbackUnlocked(Undo undo) {
  base::Error err = saveToFileUnlocked();
  if (!err) return {};
  undo();
  return base::Errorf("failed to persist: %w", err);
}

// The name is looked up before anything changes, so a duplicate returns without a save. The undo
// can simply erase, because that check proved the name was free.
template <class Map>
base::Error StoreSource::addStoreEntry(Map& entries, std::string_view kind, const std::string& name,
                                       typename Map::mapped_type record) {
  if (entries.count(name) != 0) return base::Errorf("%w: %s %q", ErrEntryExists, kind, name);
  entries[name] = std::move(record);
  return persistOrRollbackUnlocked([&] { entries.erase(name); });
}

template <class Map>
base::Error StoreSource::updateStoreEntry(Map& entries, std::string_view kind,
                                          const std::string& name,
                                          typename Map::mapped_type record) {
  auto it = entries.find(name);
  if (it == entries.end()) return base::Errorf("%w: %s %q", ErrEntryNotFound, kind, name);
  // The exchange keeps the old pointer for the undo, which puts back the very same record. Readers
  // that already hold the old one are not affected, as only the map's pointer changes.
  typename Map::mapped_type old = std::exchange(it->second, std::move(record));
  return persistOrRollbackUnlocked([&] { entries[name] = std::move(old); });
}

template <class Map>
base::Error StoreSource::removeStoreEntry(Map& entries, std::string_view kind,
                                          std::string_view name) {
  if (name.empty()) return base::Errorf("%s name cannot be empty", kind);
  auto it = entries.find(std::string(name));
  if (it == entries.end()) return base::Errorf("%w: %s %q", ErrEntryNotFound, kind, name);
  // The pointer is moved out first because erase destroys the map slot. The iterator is invalid
  // after that, so the undo inserts again by name.
  typename Map::mapped_type old = std::move(it->second);
  entries.erase(it);
  return persistOrRollbackUnlocked([&] { entries[std::string(name)] = std::move(old); });
}

base::Error StoreSource::AddProxy(std::shared_ptr<v1::ProxyConfigurer> proxy) {
  // Validation looks only at the caller's record, so it needs no lock. The returned name is a
  // string of its own and stays usable after the record is moved into the map.
  auto [name, err] = ValidateProxyName(proxy);
  if (err) return err;
  base::WriterLock lock(mu_);
  return addStoreEntry(proxies_, "proxy", name, std::move(proxy));
}

base::Error StoreSource::UpdateProxy(std::shared_ptr<v1::ProxyConfigurer> proxy) {
  auto [name, err] = ValidateProxyName(proxy);
  if (err) return err;
  base::WriterLock lock(mu_);
  return updateStoreEntry(proxies_, "proxy", name, std::move(proxy));
}

base::Error StoreSource::RemoveProxy(std::string_view name) {
  base::WriterLock lock(mu_);
  return removeStoreEntry(proxies_, "proxy", name);
}

// The pointer is copied under the read lock and shares ownership, so the record stays alive for
// the caller even if it is updated or removed right afterwards.
std::shared_ptr<const v1::ProxyConfigurer> StoreSource::GetProxy(std::string_view name) const {
  base::ReaderLock lock(mu_);
  auto it = proxies_.find(std::string(name));
  return it == proxies_.end() ? nullptr : it->second;
}

StoredProxies StoreSource::GetAllProxies() const {
  base::ReaderLock lock(mu_);
  StoredProxies out;
  for (const auto& [name, p] : proxies_) out.push_back(p);
  return out;
}

base::Error StoreSource::AddVisitor(std::shared_ptr<v1::VisitorConfigurer> visitor) {
  auto [name, err] = ValidateVisitorName(visitor);
  if (err) return err;
  base::WriterLock lock(mu_);
  return addStoreEntry(visitors_, "visitor", name, std::move(visitor));
}

base::Error StoreSource::UpdateVisitor(std::shared_ptr<v1::VisitorConfigurer> visitor) {
  auto [name, err] = ValidateVisitorName(visitor);
  if (err) return err;
  base::WriterLock lock(mu_);
  return updateStoreEntry(visitors_, "visitor", name, std::move(visitor));
}

base::Error StoreSource::RemoveVisitor(std::string_view name) {
  base::WriterLock lock(mu_);
  return removeStoreEntry(visitors_, "visitor", name);
}

std::shared_ptr<const v1::VisitorConfigurer> StoreSource::GetVisitor(std::string_view name) const {
  base::ReaderLock lock(mu_);
  auto it = visitors_.find(std::string(name));
  return it == visitors_.end() ? nullptr : it->second;
}

// Copies pointers, not records, in the map's name order. The list is a snapshot: later additions
// and removals do not show in it.
StoredVisitors StoreSource::GetAllVisitors() const {
  base::ReaderLock lock(mu_);
  StoredVisitors out;
  for (const auto& [name, v] : visitors_) out.push_back(v);
  return out;
}

}  // namespace qev::config::source
