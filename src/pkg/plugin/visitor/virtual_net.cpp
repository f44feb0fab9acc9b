/*
 * Keeps a client route to one address in place by running cycles on a single task until the
 * plugin's context ends. `NewVirtualNetPlugin` checks the options and wraps the controller, and
 * `Start` launches `run`. Each pass of `run` makes a pipe, registers one end as the route, hands
 * the other to the visitor and sleeps until that end is closed or the context is cancelled. The
 * task and `Close` may both release the current controller end, so it is kept under `mu_`.
 */
#include "pkg/plugin/visitor/virtual_net.h"
#include "base/mutex.h"

#include "base/format.h"
#include "base/pipe.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/timer.h"
#include "pkg/util/net/conn.h"
#include "pkg/util/xlog/xlog.h"
#include "pkg/vnet/controller.h"

namespace qev::plugin::visitor {
namespace {

using namespace std::chrono_literals;

// The controller seen as a `clientRouteController`.
class controllerRoutes final : public clientRouteController {
 public:
  explicit controllerRoutes(std::shared_ptr<vnet::Controller> c) : c_(std::move(c)) {}
  void RegisterClientRoute(const base::Context& ctx, const std::string& name,
                           std::vector<vnet::IPNet> routes, base::ConnPtr conn) override {
    c_->RegisterClientRoute(ctx, name, std::move(routes), std::move(conn));
  }
  bool UnregisterClientRoute(const std::string& name, const base::ConnPtr& conn) override {
    return c_->UnregisterClientRoute(name, conn);
  }

 private:
  // Shared ownership: the controller lives at least as long as the plugin that routes through it.
  const std::shared_ptr<vnet::Controller> c_;
};

}  // namespace

// One cycle's close signal, and the reason of the close (none for a plain close), set before the
// signal fires.
struct VirtualNetPlugin::cycle {
  base::DoneSignal closed;
  base::Error reason;
};

// The steps double from 60 s up to 240 s, but the fourth is capped at 300 s instead of 480 s, so a
// count of 4 and a count of 40 give the same pause. `run` raises its counter before it calls this,
// so a first failure arrives as 1.
base::Duration virtualNetReconnectDelay(int consecutiveErrors) {
  if (consecutiveErrors <= 1) return 60s;
  if (consecutiveErrors == 2) return 120s;
  if (consecutiveErrors == 3) return 240s;
  return 300s;
}

CreateResult NewVirtualNetPlugin(const PluginContext& ctx,
                                 const std::shared_ptr<config::v1::VisitorPluginOptions>& options) {
  auto opts = std::dynamic_pointer_cast<config::v1::VirtualNetVisitorPluginOptions>(options);
  // A null `options` also leaves `opts` null, so both are tested: a record of another type is
  // refused here, while no record at all goes on to the missing-address error.
  if (options && !opts) {
    return {nullptr, base::NewError("virtual_net plugin: options of another plugin type")};
  }
  const std::string dest = opts ? opts->DestinationIP : "";
  if (dest.empty()) return {nullptr, base::NewError("destinationIP is required")};
  std::optional<base::IP> ip = base::ParseIP(dest);
  if (!ip) return {nullptr, base::Errorf("invalid destination IP address [%s]", dest)};
  // Stays null without a controller. Creation still succeeds then, and `Start` returns without
  // doing anything.
  std::shared_ptr<clientRouteController> routes;
  if (ctx.VnetController) routes = std::make_shared<controllerRoutes>(ctx.VnetController);
  // The plugin must be owned by a `shared_ptr`, because `Start` calls `shared_from_this`. The
  // private `Passkey` keeps other code from constructing it directly although the constructor is
  // public for `make_shared`.
  return {std::make_shared<VirtualNetPlugin>(VirtualNetPlugin::Passkey{}, ctx, std::move(routes),
                                             vnet::IPNet::Host(*ip)),
          {}};
}

// To be called once: a second call would find the name present, and `Register` ends the program
// for that.
void RegisterVirtualNetPlugin() {
  Register("virtual_net", NewVirtualNetPlugin);
}

VirtualNetPlugin::VirtualNetPlugin(Passkey, PluginContext ctx,
                                   std::shared_ptr<clientRouteController> routes, vnet::IPNet route)
    : pluginCtx_(std::move(ctx)), routeController_(std::move(routes)), routes_{route} {
  // A child of the visitor's context: it ends with the control session as well as through
  // `cancel_`, so the waits below need to watch one context only.
  std::tie(ctx_, cancel_) = base::WithCancel(pluginCtx_.Ctx);
}

// A running cycle task holds a reference to the plugin, so this never has a task to stop; it
// cancels the child context of a plugin that was dropped without `Close`.
VirtualNetPlugin::~VirtualNetPlugin() {
  cancel_();
}

void VirtualNetPlugin::Start() {
  if (!routeController_) return;
  {
    // Counted under the lock, so that a Close that has cancelled either sees it or prevents it.
    base::MutexLock lock(mu_);
    // A second start, or one after `Close` or the end of the session, starts no task.
    if (started_ || ctx_.Err()) return;
    started_ = true;
    loop_->Add(1);
  }
  util::xlog::FromContextSafe(ctx_)->Infof(
      "starting VirtualNetPlugin for visitor [%s], attempting to register routes for %s",
      pluginCtx_.Name, routes_.empty() ? "unknown" : routes_[0].String());
  // A refused start tells the group Done itself, and is reported: the visitor runs without it.
  (void)base::TryGo([self = shared_from_this()] { self->run(); },
                    base::TaskOptions{.group = loop_, .purpose = "virtual network plugin"});
}

void VirtualNetPlugin::run() {
  std::shared_ptr<util::xlog::Logger> xl = util::xlog::FromContextSafe(ctx_);
  const std::string& name = pluginCtx_.Name;
  for (;;) {
    // A new object for each pass, so that a late close of an earlier connection cannot fire the
    // signal of the current one.
    auto current = std::make_shared<cycle>();
    {
      base::MutexLock lock(mu_);
      closeSignal_ = current;
    }
    if (ctx_.Err()) {
      xl->Infof(
          "VirtualNetPlugin run loop for visitor [%s] stopping (context cancelled before pipe "
          "creation).",
          name);
      // The previous pass has let its controller end go, so `controllerConn_` is null here and the
      // call only drops `closeSignal_`.
      cleanupCurrentControllerConn();
      return;
    }
    auto [controllerEnd, visitorEnd] = base::NewPipe();
    xl->Infof("attempting to register client route for visitor [%s]", name);
    // On false both ends have been closed already, so there is nothing left to release.
    if (!registerControllerConn(controllerEnd, visitorEnd)) {
      xl->Infof(
          "VirtualNetPlugin run loop for visitor [%s] stopping (context cancelled before route "
          "registration).",
          name);
      return;
    }
    std::weak_ptr<cycle> weakCycle = current;
    base::ConnPtr wrapped = util::net::WrapCloseNotifyConn(visitorEnd, [weakCycle](base::Error e) {
      if (auto c = weakCycle.lock()) {
        // The order matters: the loop reads `reason` without a lock, and only after it has seen
        // the signal.
        c->reason = std::move(e);
        c->closed.Close();
      }
    });
    xl->Infof(
        "successfully registered client route for visitor [%s]. Starting connection handler "
        "with CloseNotifyConn.",
        name);
    pluginCtx_.SendConnToVisitor(wrapped);

    // `Select` returns the index of the case that was ready, so 1 is the cancellation.
    if (base::Select(base::DoneCase(current->closed), base::DoneCase(ctx_.Done())) == 1) {
      xl->Infof(
          "VirtualNetPlugin run loop stopping for visitor [%s] (context cancelled while waiting).",
          name);
      cleanupControllerConn(controllerEnd);
      return;
    }
    base::Duration pause;
    // Two errors followed by a plain close give pauses of 60 s, 120 s and 10 s, and the next error
    // starts at 60 s again.
    if (current->reason) {
      ++consecutiveErrors_;
      xl->Warnf("connection closed with error for visitor [%s] (consecutive errors: %d): %v", name,
                consecutiveErrors_, current->reason);
      pause = virtualNetReconnectDelay(consecutiveErrors_);
    } else {
      if (consecutiveErrors_ <= 0) {
        xl->Infof("connection closed normally for visitor [%s]", name);
      } else {
        xl->Infof("connection closed normally for visitor [%s], resetting error counter (was %d)",
                  name, consecutiveErrors_);
        consecutiveErrors_ = 0;
      }
      pause = 10s;
    }
    // Done before the pause, so that no route leads into the dead pipe while the loop waits.
    cleanupControllerConn(controllerEnd);
    xl->Infof("waiting %v before attempting reconnection for visitor [%s]...", pause, name);
    base::Timer timer = base::NewTimer(pause, pluginCtx_.Clock);
    const int woke = base::Select(base::DoneCase(ctx_.Done()), base::RecvCase(timer.C()));
    timer.Stop();
    // The cancellation is case 0 in this wait. The controller end is already released, so the loop
    // can simply return.
    if (woke == 0) {
      xl->Infof("VirtualNetPlugin reconnection delay interrupted for visitor [%s]", name);
      return;
    }
    xl->Infof("re-establishing virtual connection for visitor [%s]...", name);
  }
}

bool VirtualNetPlugin::registerControllerConn(const base::ConnPtr& controllerEnd,
                                              const base::ConnPtr& visitorEnd) {
  base::MutexLock lock(mu_);
  // The check and the registration share one hold of `mu_`. `Close` cancels before it takes the
  // lock, so either it finds the new end in `controllerConn_` or this call sees the cancellation
  // and registers nothing.
  if (ctx_.Err() || !routeController_) {
    (void)controllerEnd->Close();  // nothing to do if closing fails
    (void)visitorEnd->Close();     // nothing to do if closing fails
    return false;
  }
  controllerConn_ = controllerEnd;
  routeController_->RegisterClientRoute(ctx_, pluginCtx_.Name, routes_, controllerEnd);
  return true;
}

// The cycle task and `Close` may both pass the same end, so the steps must bear being run twice
// for it; the lock keeps the two runs apart.
void VirtualNetPlugin::cleanupControllerConn(const base::ConnPtr& end) {
  base::MutexLock lock(mu_);
  if (!end) {
    closeSignal_.reset();
    return;
  }
  std::shared_ptr<util::xlog::Logger> xl = util::xlog::FromContextSafe(ctx_);
  if (routeController_ && routeController_->UnregisterClientRoute(pluginCtx_.Name, end)) {
    xl->Infof("unregistered client route for visitor [%s]", pluginCtx_.Name);
  }
  xl->Debugf("cleaning up controllerConn for visitor [%s]", pluginCtx_.Name);
  (void)end->Close();  // nothing to do if closing fails
  if (end == controllerConn_) controllerConn_ = nullptr;
}

void VirtualNetPlugin::cleanupCurrentControllerConn() {
  base::ConnPtr end;
  {
    base::MutexLock lock(mu_);
    end = controllerConn_;
  }
  // Called with the lock dropped, since `cleanupControllerConn` takes `mu_` itself.
  cleanupControllerConn(end);
}

// Must not be called on the cycle task, for instance from inside `SendConnToVisitor`: it would
// wait for its own end.
base::Error VirtualNetPlugin::Close() {
  std::shared_ptr<util::xlog::Logger> xl = util::xlog::FromContextSafe(ctx_);
  xl->Infof("closing VirtualNetPlugin for visitor [%s]", pluginCtx_.Name);
  cancel_();
  cleanupCurrentControllerConn();
  xl->Infof("finished cleaning up connections during close for visitor [%s]", pluginCtx_.Name);
  // The cycle task notices the cancellation at its next wait; nothing of it runs on after Close.
  loop_->Wait();
  return {};
}

}  // namespace qev::plugin::visitor
