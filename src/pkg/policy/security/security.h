// Unsafe features: the names of features that a caller of the tunnel client allows although
// they let the configuration run something on this machine. The only name in use is
// "TokenSourceExec" (token sources that run a command). A set is built before the client starts
// and only read afterwards; concurrent reads are safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qev::policy::security {

inline constexpr std::string_view TokenSourceExec = "TokenSourceExec";

class UnsafeFeatures {
 public:
  UnsafeFeatures() = default;
  // A set that allows the given names.
  explicit UnsafeFeatures(const std::vector<std::string>& allowed) {
    for (const std::string& name : allowed) features_[name] = true;
  }
  bool IsEnabled(std::string_view name) const {
    auto it = features_.find(name);
    return it != features_.end() && it->second;
  }

 private:
  std::map<std::string, bool, std::less<>> features_;
};

// An empty set (allows nothing), or one that allows `allowed`.
inline UnsafeFeatures NewUnsafeFeatures(const std::vector<std::string>& allowed = {}) {
  return UnsafeFeatures(allowed);
}

// Whether `features` is present and allows `name`.
inline bool IsEnabled(const UnsafeFeatures* features, std::string_view name) {
  return features != nullptr && features->IsEnabled(name);
}

}  // namespace qev::policy::security
