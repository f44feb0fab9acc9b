// Client plugins: what serves a proxy's work connections in place of its local service, and the
// process-wide registry that builds a plugin from its type name.
//
// A proxy whose record names a plugin creates it with `Create` when the relay server accepts the
// proxy, hands it every work connection with `Handle`, and calls `Close` when the proxy closes.
// From the call of `Handle` on, the plugin owns the connections in the `ConnectionInfo` it got
// and must see that they are closed. Plugins that can take new settings while running also
// implement `Reloadable`; the proxy side finds them with a dynamic cast.
//
// The registry is filled by `Register` at program start, before any proxy starts, and only read
// afterwards, so it takes no lock: do not call `Register` once proxies may be running. A plugin
// must allow `Handle` from several tasks at once and `Close` from any task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/addr.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "pkg/config/v1/plugin.h"
#include "platform/proxyproto/proxyproto.h"

namespace qev::vnet {
class Controller;  // the virtual-network endpoint of one client
}

namespace qev::plugin::client {

// One work connection handed to a plugin.
struct ConnectionInfo {
  // The work connection after the proxy's own layers (limit, encryption, compression): the
  // public client's bytes are read and written here.
  base::ConnPtr Conn;
  // The raw work connection, for its addresses and deadlines only.
  base::ConnPtr UnderlyingConn;
  // A header to send to the local side before the data, when the proxy asks for one and the
  // public client's address is known.
  std::optional<platform::proxyproto::Header> ProxyProtocolHeader;
  // The public client's address and the address it connected to, when the relay reported them.
  std::optional<base::TCPAddr> SrcAddr;
  std::optional<base::TCPAddr> DstAddr;
};

// What a plugin is made with.
struct PluginContext {
  std::string Name;                                  // the name of the proxy that owns the plugin
  std::shared_ptr<vnet::Controller> VnetController;  // none without a virtual network
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Releases what the plugin holds (servers, listeners, tracked connections).
  virtual base::Error Close() = 0;
  // Takes over one work connection. `ctx` is the proxy's context with its prefix logger.
  virtual void Handle(const base::Context& ctx, ConnectionInfo info) = 0;
  // The type name the plugin is registered under.
  virtual std::string Name() const = 0;
};
using PluginPtr = std::shared_ptr<Plugin>;

// The extra operations of a plugin whose settings can be reloaded while it runs.
class Reloadable {
 public:
  virtual ~Reloadable() = default;
  virtual base::Error Reload() = 0;
  // The error of the last reload, or none.
  virtual base::Error ReloadError() const = 0;
};

struct [[nodiscard]] CreateResult {
  PluginPtr plugin;
  base::Error err;
};

// Makes a plugin from its options record; each constructor accepts only the record of its type.
using CreatorFn = std::function<CreateResult(
    const PluginContext& ctx, const std::shared_ptr<config::v1::ClientPluginOptions>& options)>;

// Adds `creator` under `name`. A name that is already present ends the program with "plugin
// [<name>] is already registered".
void Register(const std::string& name, CreatorFn creator);

// The plugin of type `type`, made by its constructor; "plugin [<type>] is not registered" for a
// type that is not in the registry.
CreateResult Create(std::string_view type, const PluginContext& ctx,
                    const std::shared_ptr<config::v1::ClientPluginOptions>& options);

}  // namespace qev::plugin::client
