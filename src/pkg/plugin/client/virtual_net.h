// The "virtual_net" client plugin: a proxy with it hands each of its work connections to the
// client's virtual-network controller (pkg/vnet) as a server stream. Packets arriving on the
// stream go into the local TUN device; answers to their senders go back on it. The stream is the
// work connection after the proxy's own layers, so frames travel inside its encryption and
// compression.
//
// The plugin tracks the streams it serves and closes them all on `Close`; a stream leaves the
// set when the controller's read of it ends, and one handed over after `Close` is closed at once.
// Without a controller (the client has no virtual network) every work connection is closed, with
// one warning. Safe from any number of tasks.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/conn_tracker.h"
#include "base/mutex.h"
#include "pkg/plugin/client/plugin.h"

namespace qev::plugin::client {

class VirtualNetPlugin final : public Plugin,
                               public std::enable_shared_from_this<VirtualNetPlugin> {
 public:
  explicit VirtualNetPlugin(PluginContext ctx) : pluginCtx_(std::move(ctx)) {}

  // Closes every tracked stream; their read loops then find them forgotten.
  base::Error Close() override;
  void Handle(const base::Context& ctx, ConnectionInfo info) override;
  std::string Name() const override { return "virtual_net"; }
  // Forgets `conn`.
  void RemoveConn(const base::ConnPtr& conn);

 private:
  const PluginContext pluginCtx_;
  base::ConnTracker conns_;
  std::once_flag noControllerWarning_;
};

// The creator registered under "virtual_net"; it accepts only `VirtualNetPluginOptions`.
CreateResult NewVirtualNetPlugin(const PluginContext& ctx,
                                 const std::shared_ptr<config::v1::ClientPluginOptions>& options);

}  // namespace qev::plugin::client
