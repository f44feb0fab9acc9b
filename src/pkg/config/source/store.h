// The run-time store: proxy and visitor records added, updated and removed one at a time while
// the tunnel client runs (by the admin API), kept in a JSON file so that they survive a restart.
//
// Every change is made in memory and then the whole store is saved: written to the store path
// with ".tmp" appended, flushed, and renamed over the store file. When saving fails the change is
// undone in memory, so the file and the store always agree. The file is one JSON object with the
// arrays "proxies" and "visitors" (each left out when empty) of flat typed records, indented by
// two blanks, with no final line feed; every stored record is saved, enabled or not.
//
// Loading (NewStoreSource): a missing file is an empty store; a file that cannot be read, is no
// regular file of at most 16 MiB (as configuration files: files::ReadConfigFile), is not
// that JSON object (read strictly: a member without a field fails), holds an unknown type, a
// record without a name or a name twice fails with an error naming the file, and no store is made,
// so that a later save cannot overwrite records that were not read. Records are kept as stored,
// not completed (as the admin API stores them; the client completes what it loads).
//
// Ownership: records given to Add* and Update* are taken in themselves (the caller does not change
// them afterwards). Get* hand out the stored records shared and read-only: the store never changes
// a record in place (an update stores a new one), so a reader's record stays as it was. `Load`
// hands out copies of the enabled records, which the caller owns.
// Thread safety: any operation from any number of tasks. Each change holds the store's write lock
// from its lookup to the end of its save or undo, so saves never overlap; readers wait meanwhile.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "pkg/config/source/source.h"

namespace qev::config::source {

// Matched by the admin API through any wrapping.
inline const base::Error ErrEntryExists = base::NewError("already exists");
inline const base::Error ErrEntryNotFound = base::NewError("not found");

struct StoreSourceConfig {
  std::string Path;  // the store file
  bool operator==(const StoreSourceConfig&) const = default;
};
const base::json::Record& JsonRecord(const StoreSourceConfig*);

using StoredProxies = std::vector<std::shared_ptr<const v1::ProxyConfigurer>>;
using StoredVisitors = std::vector<std::shared_ptr<const v1::VisitorConfigurer>>;

class StoreSource final : public BaseSource {
  struct Passkey {};

 public:
  // A store filled from the file at `config.Path` (see Loading above).
  static std::pair<std::shared_ptr<StoreSource>, base::Error> NewStoreSource(
      StoreSourceConfig config);
  StoreSource(Passkey, StoreSourceConfig config) : config_(std::move(config)) {}
  StoreSource(const StoreSource&) = delete;
  StoreSource& operator=(const StoreSource&) = delete;

  // Fail with the name errors of the sources, with "already exists: proxy %q" (ErrEntryExists)
  // for a stored name, or with "failed to persist: %w" after undoing the change when the save
  // fails.
  base::Error AddProxy(std::shared_ptr<v1::ProxyConfigurer> proxy);
  // Fails with "not found: proxy %q" (ErrEntryNotFound) for a name that is not stored.
  base::Error UpdateProxy(std::shared_ptr<v1::ProxyConfigurer> proxy);
  // Fails with "proxy name cannot be empty", the not-found error or the persist error.
  base::Error RemoveProxy(std::string_view name);
  // The stored record, or nullptr.
  std::shared_ptr<const v1::ProxyConfigurer> GetProxy(std::string_view name) const;
  // Every stored record, enabled or not, in name order.
  StoredProxies GetAllProxies() const;

  // The same for visitors, with the kind word "visitor".
  base::Error AddVisitor(std::shared_ptr<v1::VisitorConfigurer> visitor);
  base::Error UpdateVisitor(std::shared_ptr<v1::VisitorConfigurer> visitor);
  base::Error RemoveVisitor(std::string_view name);
  std::shared_ptr<const v1::VisitorConfigurer> GetVisitor(std::string_view name) const;
  StoredVisitors GetAllVisitors() const;

  const StoreSourceConfig& Config() const { return config_; }

 private:
  // The file's records in place of those in memory; a failure changes nothing.
  base::Error loadFromFile();
  base::Error loadFromFileUnlocked() REQUIRES(mu_);
  // Change `entries` (proxies_ or visitors_) and save, with the write lock held by the caller.
  template <class Map>
  base::Error addStoreEntry(Map& entries, std::string_view kind, const std::string& name,
                            typename Map::mapped_type record) REQUIRES(mu_);
  template <class Map>
  base::Error updateStoreEntry(Map& entries, std::string_view kind, const std::string& name,
                               typename Map::mapped_type record) REQUIRES(mu_);
  template <class Map>
  base::Error removeStoreEntry(Map& entries, std::string_view kind, std::string_view name)
      REQUIRES(mu_);
  // Saves; on failure runs `undo` first and returns "failed to persist: %w". Needs the write lock.
  template <class Undo>
  base::Error persistOrRollbackUnlocked(Undo undo) REQUIRES(mu_);
  base::Error saveToFileUnlocked() const REQUIRES_SHARED(mu_);

  const StoreSourceConfig config_;
};

}  // namespace qev::config::source
