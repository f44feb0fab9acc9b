// The "virtual_net" visitor plugin: it joins its visitor to the client's virtual network.
//
// Each cycle it makes an in-memory connection pair, registers one end with the controller
// (pkg/vnet) as the client route to one destination address, and hands the other end to the
// visitor as if a local user had connected; the visitor carries it to the remote proxy, whose
// "virtual_net" client plugin feeds the remote controller. When the visitor's end is closed, the
// route goes and the next cycle starts after a pause: 10 seconds after a plain close, 60, 120,
// 240 and then 300 seconds after closes with an error in a row. The pauses run on the context's
// clock.
//
// `Close` (from any task) ends the cycles at their next wait, releases the current controller end
// and waits for the cycle task. Without a controller the plugin does nothing. Lock order: the
// plugin's lock before the controller's route-table lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/sync.h"
#include "pkg/plugin/visitor/plugin.h"
#include "pkg/vnet/packet.h"

namespace qev::plugin::visitor {

// What the plugin needs of the controller.
class clientRouteController {
 public:
  virtual ~clientRouteController() = default;
  virtual void RegisterClientRoute(const base::Context& ctx, const std::string& name,
                                   std::vector<vnet::IPNet> routes, base::ConnPtr conn) = 0;
  virtual bool UnregisterClientRoute(const std::string& name, const base::ConnPtr& conn) = 0;
};

// The pause before the next cycle after `consecutiveErrors` failed cycles in a row.
base::Duration virtualNetReconnectDelay(int consecutiveErrors);

class VirtualNetPlugin final : public Plugin,
                               public std::enable_shared_from_this<VirtualNetPlugin> {
  struct Passkey {};

 public:
  VirtualNetPlugin(Passkey, PluginContext ctx, std::shared_ptr<clientRouteController> routes,
                   vnet::IPNet route);
  ~VirtualNetPlugin() override;

  base::Error Close() override;
  std::string Name() const override { return "virtual_net"; }
  void Start() override;

 private:
  friend CreateResult NewVirtualNetPlugin(const PluginContext&,
                                          const std::shared_ptr<config::v1::VisitorPluginOptions>&);
  struct cycle;
  void run();
  bool registerControllerConn(const base::ConnPtr& controllerEnd, const base::ConnPtr& visitorEnd);
  void cleanupControllerConn(const base::ConnPtr& end);
  void cleanupCurrentControllerConn();

  const PluginContext pluginCtx_;
  const std::shared_ptr<clientRouteController> routeController_;  // none without a controller
  const std::vector<vnet::IPNet> routes_;                         // the one destination
  base::Context ctx_;
  base::CancelFunc cancel_;

  base::Mutex mu_;
  base::ConnPtr controllerConn_ GUARDED_BY(mu_);
  std::shared_ptr<cycle> closeSignal_ GUARDED_BY(mu_);  // none between cycles
  int consecutiveErrors_ = 0;                           // the cycle task's alone
  // The cycle task: told Done once it has ended and let go of the plugin.
  const std::shared_ptr<base::WaitGroup> loop_ = std::make_shared<base::WaitGroup>();
  bool started_ GUARDED_BY(mu_) = false;
};

// The creator registered under "virtual_net": "destinationIP is required", "invalid destination
// IP address [%s]".
CreateResult NewVirtualNetPlugin(const PluginContext& ctx,
                                 const std::shared_ptr<config::v1::VisitorPluginOptions>& options);

// Registers "virtual_net" in the visitor plugin registry.
void RegisterVirtualNetPlugin();

}  // namespace qev::plugin::visitor
