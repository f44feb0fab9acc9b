// A table of plugin constructors by type name: what the client plugins and the visitor plugins
// each keep one of, process-wide.
//
// A registry is filled at program start, before any plugin is made, and only read afterwards;
// it takes no lock, so `Register` must not run while another task may call `Create`.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace qev::plugin {

// Ends the program with "plugin [<name>] is already registered".
[[noreturn]] void DieRegisteredTwice(std::string_view name);
// "plugin [<type>] is not registered".
base::Error NotRegistered(std::string_view type);

// `Creator` is called with the arguments of `Create` and returns a result of two members, the
// plugin and an error.
template <class Creator>
class Registry {
 public:
  // Adds `creator` under `name`; a name that is already present ends the program.
  void Register(const std::string& name, Creator creator) {
    if (!creators_.emplace(name, std::move(creator)).second) DieRegisteredTwice(name);
  }

  // What the constructor of `type` makes of `args`; an error result for an unknown type.
  template <class... Args>
  auto Create(std::string_view type, Args&&... args) const {
    using Result = std::invoke_result_t<const Creator&, Args...>;
    auto it = creators_.find(type);
    if (it == creators_.end()) return Result{nullptr, NotRegistered(type)};
    return it->second(std::forward<Args>(args)...);
  }

 private:
  std::map<std::string, Creator, std::less<>> creators_;
};

}  // namespace qev::plugin
