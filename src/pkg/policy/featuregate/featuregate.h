// Feature gates: named switches with a default, an optional lock to that default and a maturity
// stage, set by a user from a table of names and booleans.
//
// The only known feature is `VirtualNet` (off by default, stage "ALPHA"). A gate made by
// `NewFeatureGate` starts with the known features and nothing set.
//
// Thread safety: any number of tasks may read a gate (`Enabled`, `KnownFeatures`, `String`) while
// one writes (`SetFromMap`, `Add`): readers never wait for a write in progress (they only copy a
// reference to the current tables) and see the tables as they were before or after a write,
// never half-changed; writers are serialised. A write is all or nothing.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace qev::policy::featuregate {

using Feature = std::string;
using FeatureStage = std::string;

inline constexpr std::string_view Alpha = "ALPHA";
inline constexpr std::string_view VirtualNet = "VirtualNet";

struct FeatureSpec {
  bool Default = false;        // the state when nobody set it
  bool LockToDefault = false;  // the state may not differ from Default
  FeatureStage Stage;          // empty: a feature without a stage, not listed as known
  bool operator==(const FeatureSpec&) const = default;
};

// "{Default LockToDefault Stage}", such as {false false ALPHA}.
void QevFormat(base::FormatSink& sink, const FeatureSpec& feature, const base::FormatSpec& format);

class MutableFeatureGate {
 public:
  virtual ~MutableFeatureGate() = default;
  // Adds features; one already known with another FeatureSpec fails the whole call ("feature gate
  // %q with different spec already exists: %v", with the one already known).
  virtual base::Error Add(const std::map<Feature, FeatureSpec>& features) = 0;
  // The state set for `name`, else its default; false for an unknown name.
  virtual bool Enabled(std::string_view name) const = 0;
  // "Name=true|false (STAGE - default=false)" for each known feature with a stage, sorted.
  virtual std::vector<std::string> KnownFeatures() const = 0;
  // Sets the states; an unknown name ("unrecognized feature gate: %s") or a state that differs
  // from a locked default ("cannot set feature gate %v to %v, feature is locked to %v") fails
  // the whole call. Names are compared exactly.
  virtual base::Error SetFromMap(const std::map<std::string, bool>& settings) = 0;
  // "Name=true" for each feature set, sorted and joined by ","; empty when none is set.
  virtual std::string String() const = 0;
};

std::unique_ptr<MutableFeatureGate> NewFeatureGate();

}  // namespace qev::policy::featuregate
