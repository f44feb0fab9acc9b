/*
 * Answers feature queries from two tables, the known features with their specs and the states set
 * explicitly, where a set state wins over the spec's default. `Add` extends the first table and
 * `SetFromMap` the second. Both check their input while filling a local copy and publish it at the
 * end, so an error return simply drops the copy. A writer holds `mu_` for its whole call and takes
 * `tables_mu_` briefly inside it, never the other way round.
 */
#include "pkg/policy/featuregate/featuregate.h"
#include "base/mutex.h"

#include <mutex>

#include "base/strings.h"

namespace qev::policy::featuregate {
namespace {

using KnownMap = std::map<Feature, FeatureSpec, std::less<>>;
using EnabledMap = std::map<Feature, bool, std::less<>>;

const KnownMap& DefaultFeatures() {
  // Built once, on first use. Each gate copies it, so an `Add` on one gate does not show in
  // another.
  static const KnownMap features = {
      {std::string(VirtualNet), FeatureSpec{false, false, std::string(Alpha)}},
  };
  return features;
}

// Tables are published whole and never changed afterwards: writers build a changed copy under
// `mu_` and then swap the references; readers only copy the references.
class FeatureGate final : public MutableFeatureGate {
 public:
  FeatureGate()
      : known_(std::make_shared<const KnownMap>(DefaultFeatures())),
        enabled_(std::make_shared<const EnabledMap>()) {}

  base::Error Add(const std::map<Feature, FeatureSpec>& features) override {
    // Held from the copy to the publish. Otherwise two writers could start from the same table,
    // and the second publish would lose the changes of the first.
    base::MutexLock lock(mu_);
    KnownMap known = *KnownTable();
    for (const auto& [name, feature] : features) {
      auto it = known.find(name);
      if (it == known.end()) {
        known.emplace(name, feature);
      } else if (!(it->second == feature)) {
        return base::Errorf("feature gate %q with different spec already exists: %v", name,
                            it->second);
      }
    }
    Publish(std::make_shared<const KnownMap>(std::move(known)), EnabledTable());
    return {};
  }

  bool Enabled(std::string_view name) const override {
    auto enabled = EnabledTable();
    // Presence decides, not the value: an explicit false must win over a default of true.
    if (auto it = enabled->find(name); it != enabled->end()) return it->second;
    auto known = KnownTable();
    if (auto it = known->find(name); it != known->end()) return it->second.Default;
    return false;
  }

  std::vector<std::string> KnownFeatures() const override {
    std::vector<std::string> out;
    std::shared_ptr<const KnownMap> known = KnownTable();  // kept alive while it is read
    for (const auto& [name, feature] : *known) {
      if (feature.Stage.empty()) continue;
      out.push_back(
          base::Sprintf("%s=true|false (%s - default=%t)", name, feature.Stage, feature.Default));
    }
    return out;  // the map keeps the names in byte order
  }

  base::Error SetFromMap(const std::map<std::string, bool>& settings) override {
    base::MutexLock lock(mu_);
    std::shared_ptr<const KnownMap> known = KnownTable();
    // Starts from the current states, so features that `settings` does not name keep theirs.
    EnabledMap enabled = *EnabledTable();
    for (const auto& [name, value] : settings) {
      auto it = known->find(name);
      if (it == known->end()) return base::Errorf("unrecognized feature gate: %s", name);
      // A locked feature may still be set to its own default. With a default of false, false is
      // accepted and then listed by `String`, while true is refused.
      if (it->second.LockToDefault && it->second.Default != value) {
        return base::Errorf("cannot set feature gate %v to %v, feature is locked to %v", name,
                            value, it->second.Default);
      }
      enabled[name] = value;
    }
    Publish(std::move(known), std::make_shared<const EnabledMap>(std::move(enabled)));
    return {};
  }

  std::string String() const override {
    std::vector<std::string> pairs;
    std::shared_ptr<const EnabledMap> enabled = EnabledTable();  // kept alive while it is read
    for (const auto& [name, value] : *enabled) {
      pairs.push_back(base::Sprintf("%s=%t", name, value));
    }
    return base::Join(pairs, ",");
  }

 private:
  // The returned reference keeps its table alive even if a writer publishes a new one right after
  // the lock is released.
  std::shared_ptr<const KnownMap> KnownTable() const {
    base::MutexLock lock(tables_mu_);
    return known_;
  }
  std::shared_ptr<const EnabledMap> EnabledTable() const {
    base::MutexLock lock(tables_mu_);
    return enabled_;
  }
  // Both references change under one hold of the lock. The caller must hold `mu_`, so that the
  // tables it started from are still the current ones.
  void Publish(std::shared_ptr<const KnownMap> known, std::shared_ptr<const EnabledMap> enabled) {
    base::MutexLock lock(tables_mu_);
    known_ = std::move(known);
    enabled_ = std::move(enabled);
  }

  base::Mutex mu_ ACQUIRED_BEFORE(tables_mu_);  // serialises writers
  mutable base::Mutex tables_mu_;               // held only to copy or swap the two references
  std::shared_ptr<const KnownMap> known_ GUARDED_BY(tables_mu_);
  std::shared_ptr<const EnabledMap> enabled_ GUARDED_BY(tables_mu_);  // the states set explicitly
};

}  // namespace

void QevFormat(base::FormatSink& sink, const FeatureSpec& feature, const base::FormatSpec& format) {
  // The order here is the order printed, as in the {false false ALPHA} of the error from `Add`.
  sink.Record(format, {{"Default", feature.Default},
                       {"LockToDefault", feature.LockToDefault},
                       {"Stage", feature.Stage}});
}

std::unique_ptr<MutableFeatureGate> NewFeatureGate() {
  return std::make_unique<FeatureGate>();
}

}  // namespace qev::policy::featuregate
