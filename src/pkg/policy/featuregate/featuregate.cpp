#include "pkg/policy/featuregate/featuregate.h"

#include <atomic>
#include <mutex>

#include "base/strings.h"

namespace qev::policy::featuregate {
namespace {

using KnownMap = std::map<Feature, FeatureSpec, std::less<>>;
using EnabledMap = std::map<Feature, bool, std::less<>>;

const KnownMap& DefaultFeatures() {
  static const KnownMap features = {
      {std::string(VirtualNet), FeatureSpec{false, false, std::string(Alpha)}},
  };
  return features;
}

// Tables are published whole and never changed afterwards: writers build a changed copy.
class FeatureGate final : public MutableFeatureGate {
 public:
  FeatureGate()
      : known_(std::make_shared<const KnownMap>(DefaultFeatures())),
        enabled_(std::make_shared<const EnabledMap>()) {}

  base::Error Add(const std::map<Feature, FeatureSpec>& features) override {
    std::lock_guard lock(mu_);
    KnownMap known = *known_.load();
    for (const auto& [name, spec] : features) {
      auto it = known.find(name);
      if (it == known.end()) {
        known.emplace(name, spec);
      } else if (!(it->second == spec)) {
        return base::Errorf("feature gate %q with different spec already exists: %v", name,
                            it->second);
      }
    }
    known_.store(std::make_shared<const KnownMap>(std::move(known)));
    return {};
  }

  bool Enabled(std::string_view name) const override {
    auto enabled = enabled_.load();
    if (auto it = enabled->find(name); it != enabled->end()) return it->second;
    auto known = known_.load();
    if (auto it = known->find(name); it != known->end()) return it->second.Default;
    return false;
  }

  std::vector<std::string> KnownFeatures() const override {
    std::vector<std::string> out;
    for (const auto& [name, spec] : *known_.load()) {
      if (spec.Stage.empty()) continue;
      out.push_back(
          base::Sprintf("%s=true|false (%s - default=%t)", name, spec.Stage, spec.Default));
    }
    return out;  // the map keeps the names in byte order
  }

  base::Error SetFromMap(const std::map<std::string, bool>& settings) override {
    std::lock_guard lock(mu_);
    KnownMap known = *known_.load();
    EnabledMap enabled = *enabled_.load();
    for (const auto& [name, value] : settings) {
      auto it = known.find(name);
      if (it == known.end()) return base::Errorf("unrecognized feature gate: %s", name);
      if (it->second.LockToDefault && it->second.Default != value) {
        return base::Errorf("cannot set feature gate %v to %v, feature is locked to %v", name,
                            value, it->second.Default);
      }
      enabled[name] = value;
    }
    known_.store(std::make_shared<const KnownMap>(std::move(known)));
    enabled_.store(std::make_shared<const EnabledMap>(std::move(enabled)));
    return {};
  }

  std::string String() const override {
    std::vector<std::string> pairs;
    for (const auto& [name, value] : *enabled_.load()) {
      pairs.push_back(base::Sprintf("%s=%t", name, value));
    }
    return base::Join(pairs, ",");
  }

 private:
  std::mutex mu_;  // taken by writers only
  std::atomic<std::shared_ptr<const KnownMap>> known_;
  std::atomic<std::shared_ptr<const EnabledMap>> enabled_;  // the states set explicitly
};

}  // namespace

void QevFormat(base::FormatSink& sink, const FeatureSpec& spec, const base::FormatSpec& format) {
  sink.Record(
      format,
      {{"Default", spec.Default}, {"LockToDefault", spec.LockToDefault}, {"Stage", spec.Stage}});
}

std::unique_ptr<MutableFeatureGate> NewFeatureGate() {
  return std::make_unique<FeatureGate>();
}

}  // namespace qev::policy::featuregate
