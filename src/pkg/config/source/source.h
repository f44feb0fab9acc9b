// Configuration sources: the proxy and visitor records from which the tunnel client builds its
// proxies and visitors.
//
// A source hands out copies of its enabled records through `Load`; callers own the copies.
// `ConfigSource` holds the records of the configuration and is replaced as a whole; the run-time
// store (`StoreSource`, store.h) holds records added, updated and removed one at a time. The
// `Aggregator` joins the config source and an optional store source by name (a store record
// replaces the config record of its name) and returns each list sorted by name.
//
// Ownership: `ReplaceAll` takes the caller's records themselves (the pointers, not copies); the
// caller hands them over and does not change them afterwards.
// Thread safety: every operation may be called from any number of tasks at once. A source's
// reader/writer lock makes `Load` and `ReplaceAll` atomic with respect to each other; the
// aggregator's lock guards only its two references and is released before the sources load, so
// it is never held together with a source's lock.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "pkg/config/load.h"

namespace qev::config::source {

class Source {
 public:
  virtual ~Source() = default;
  // Copies of the enabled proxy and visitor records, in no particular order.
  virtual std::tuple<ProxyList, VisitorList, base::Error> Load() const = 0;
};

// The part that every source shares: records by name, behind a reader/writer lock.
class BaseSource : public Source {
 public:
  std::tuple<ProxyList, VisitorList, base::Error> Load() const override;

 protected:
  using ProxyMap = std::map<std::string, std::shared_ptr<v1::ProxyConfigurer>>;
  using VisitorMap = std::map<std::string, std::shared_ptr<v1::VisitorConfigurer>>;

  // The record's name, or "proxy cannot be nil" / "proxy name cannot be empty".
  static std::pair<std::string, base::Error> ValidateProxyName(
      const std::shared_ptr<v1::ProxyConfigurer>& proxy);
  // The record's name, or "visitor cannot be nil" / "visitor name cannot be empty".
  static std::pair<std::string, base::Error> ValidateVisitorName(
      const std::shared_ptr<v1::VisitorConfigurer>& visitor);
  // Copies of both lists; a missing record fails the whole call.
  static std::tuple<ProxyList, VisitorList, base::Error> CloneConfigurers(
      const ProxyList& proxies, const VisitorList& visitors);

  mutable base::SharedMutex mu_;
  ProxyMap proxies_ GUARDED_BY(mu_);  // never a missing record or an empty name
  VisitorMap visitors_ GUARDED_BY(mu_);
};

class ConfigSource final : public BaseSource {
 public:
  // Replaces every record at once, each under its name (a later one of a name replaces an
  // earlier one). A missing record or an empty name fails, leaving the records of before.
  base::Error ReplaceAll(const ProxyList& proxies, const VisitorList& visitors);
};

std::shared_ptr<ConfigSource> NewConfigSource();

class StoreSource;

class Aggregator {
 public:
  // Usually made by NewAggregator, which always gives it a config source.
  explicit Aggregator(std::shared_ptr<source::ConfigSource> config) : config_(std::move(config)) {}
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // Attaches the run-time store, whose records then replace config records of their names.
  void SetStoreSource(std::shared_ptr<source::StoreSource> store);
  std::shared_ptr<source::ConfigSource> ConfigSource() const;
  std::shared_ptr<source::StoreSource> StoreSource() const;

  // The merged enabled records, each list sorted by name in byte order. Fails with "no sources
  // configured" when no source is attached and with "load source: %w" when a source fails; no
  // partial result.
  std::tuple<ProxyList, VisitorList, base::Error> Load() const;

 private:
  mutable base::SharedMutex mu_;
  std::shared_ptr<source::ConfigSource> config_ GUARDED_BY(mu_);
  std::shared_ptr<source::StoreSource> store_ GUARDED_BY(mu_);
};

// An aggregator over `config`, or over a new empty config source when none is given.
std::shared_ptr<Aggregator> NewAggregator(std::shared_ptr<ConfigSource> config = nullptr);

}  // namespace qev::config::source
