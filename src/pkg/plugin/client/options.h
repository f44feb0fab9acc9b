// Internal to the plugins: the options record a constructor was given, as its own kind.
#pragma once

#include <memory>
#include <utility>

#include "base/error.h"
#include "pkg/config/v1/plugin.h"

namespace qev::plugin::client::internal {

// The options record of kind T, or an error for a record of another kind (or none).
template <class T>
std::pair<const T*, base::Error> OptionsAs(
    const std::shared_ptr<config::v1::ClientPluginOptions>& options) {
  const T* opts = dynamic_cast<const T*>(options.get());
  if (!opts) return {nullptr, base::NewError("invalid options type")};
  return {opts, {}};
}

}  // namespace qev::plugin::client::internal
