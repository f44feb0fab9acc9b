/*
 * Maps type names to visitor plugin constructors in one process-wide table. It takes no lock, so
 * Register must not run alongside Create.
 */
#include "pkg/plugin/visitor/plugin.h"

#include <stdio.h>
#include <stdlib.h>

#include <map>

#include "base/format.h"

namespace qev::plugin::visitor {
namespace {

std::map<std::string, CreatorFn, std::less<>>& Creators() {
  // Made on first use and never deleted, so it is usable during static initialization and at exit.
  static auto* creators = new std::map<std::string, CreatorFn, std::less<>>();
  return *creators;
}

}  // namespace

void Register(const std::string& name, CreatorFn creator) {
  // emplace leaves an existing entry untouched and reports it through added.
  auto [it, added] = Creators().emplace(name, std::move(creator));
  if (!added) {
    fprintf(stderr, "%s\n", base::Sprintf("plugin [%s] is already registered", name).c_str());
    abort();
  }
}

CreateResult Create(std::string_view type, const PluginContext& ctx,
                    const std::shared_ptr<config::v1::VisitorPluginOptions>& options) {
  auto it = Creators().find(type);
  if (it == Creators().end()) return {nullptr, base::Errorf("plugin [%s] is not registered", type)};
  return it->second(ctx, options);
}

}  // namespace qev::plugin::visitor
