#include "pkg/plugin/client/virtual_net.h"
#include "base/mutex.h"

#include "base/format.h"
#include "pkg/util/xlog/xlog.h"
#include "pkg/vnet/controller.h"

namespace qev::plugin::client {

CreateResult NewVirtualNetPlugin(const PluginContext& ctx,
                                 const std::shared_ptr<config::v1::ClientPluginOptions>& options) {
  if (options && !std::dynamic_pointer_cast<config::v1::VirtualNetPluginOptions>(options)) {
    return {nullptr, base::NewError("virtual_net plugin: options of another plugin type")};
  }
  return {std::make_shared<VirtualNetPlugin>(ctx), {}};
}

void VirtualNetPlugin::Handle(const base::Context& ctx, ConnectionInfo info) {
  if (!pluginCtx_.VnetController) {
    // The plugin owns what it is handed: with no virtual network to serve, it closes it.
    std::call_once(noControllerWarning_, [&] {
      util::xlog::FromContextSafe(ctx)->Warnf(
          "virtual_net plugin has no virtual network (virtualNet.address is not set): closing "
          "its work connections");
    });
    (void)info.Conn->Close();  // nothing to do if closing fails
    return;
  }
  if (!conns_.Track(info.Conn)) {
    (void)info.Conn->Close();  // nothing to do if closing fails
    return;
  }
  std::weak_ptr<VirtualNetPlugin> weak = weak_from_this();
  pluginCtx_.VnetController->StartServerConnReadLoop(ctx, info.Conn, [weak, conn = info.Conn] {
    if (auto self = weak.lock()) self->RemoveConn(conn);
  });
}

void VirtualNetPlugin::RemoveConn(const base::ConnPtr& conn) {
  conns_.Untrack(conn);
}

base::Error VirtualNetPlugin::Close() {
  conns_.CloseAll();
  return {};
}

}  // namespace qev::plugin::client
