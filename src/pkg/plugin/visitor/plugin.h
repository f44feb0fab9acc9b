// Visitor plugins: what a visitor hands its local side to in place of (or beside) a local
// listener, and the process-wide registry that builds a plugin from its type name.
//
// A visitor whose record names a plugin creates it with `Create` when the visitor is built,
// calls `Start` when the visitor runs and `Close` when it closes. The plugin gives the visitor
// new local connections through `SendConnToVisitor` of its context; from then on the visitor
// owns them.
//
// The registry is filled by `Register` at program start, before any visitor is built, and only
// read afterwards, so it takes no lock: do not call `Register` once visitors may be running.
// A plugin must allow `Close` from any task, also while `Start`'s work runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "pkg/config/v1/plugin.h"

namespace qev::vnet {
class Controller;  // the virtual-network endpoint of one client
}

namespace qev::plugin::visitor {

// What a plugin is made with.
struct PluginContext {
  std::string Name;  // the visitor's name
  // The visitor's context, carrying its prefix logger; it ends with the control session.
  base::Context Ctx;
  std::shared_ptr<vnet::Controller> VnetController;  // none without a virtual network
  // Hands a connection to the visitor as a new local connection. Safe from any task; the
  // visitor closes a connection it cannot take.
  std::function<void(base::ConnPtr)> SendConnToVisitor;
  // The clock of the plugin's waits: the visitor manager's (nullptr: the real clock). It must
  // outlive the plugin's `Close`.
  base::Clock* Clock = nullptr;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Stops the plugin and releases its connections.
  virtual base::Error Close() = 0;
  // The type name the plugin is registered under.
  virtual std::string Name() const = 0;
  // Begins the plugin's work and returns at once.
  virtual void Start() = 0;
};
using PluginPtr = std::shared_ptr<Plugin>;

struct [[nodiscard]] CreateResult {
  PluginPtr plugin;
  base::Error err;
};

// Makes a plugin from its options record; each constructor accepts only the record of its type.
using CreatorFn = std::function<CreateResult(
    const PluginContext& ctx, const std::shared_ptr<config::v1::VisitorPluginOptions>& options)>;

// Adds `creator` under `name`. A name that is already present ends the program with "plugin
// [<name>] is already registered".
void Register(const std::string& name, CreatorFn creator);

// The plugin of type `type`, made by its constructor; "plugin [<type>] is not registered" for a
// type that is not in the registry.
CreateResult Create(std::string_view type, const PluginContext& ctx,
                    const std::shared_ptr<config::v1::VisitorPluginOptions>& options);

}  // namespace qev::plugin::visitor
