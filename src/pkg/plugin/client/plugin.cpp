/*
 * Keeps the process-wide table of plugin constructors and forwards registration and creation to
 * it.
 */
#include "pkg/plugin/client/plugin.h"

#include "pkg/plugin/registry.h"

namespace qev::plugin::client {
namespace {

Registry<CreatorFn>& Creators() {
  // Built on the first call and never deleted, so it works during static initialisation and still
  // exists while static objects are destroyed.
  static auto* creators = new Registry<CreatorFn>();
  return *creators;
}

}  // namespace

void Register(const std::string& name, CreatorFn creator) {
  Creators().Register(name, std::move(creator));
}

CreateResult Create(std::string_view type, const PluginContext& ctx,
                    const std::shared_ptr<config::v1::ClientPluginOptions>& options) {
  return Creators().Create(type, ctx, options);
}

}  // namespace qev::plugin::client
