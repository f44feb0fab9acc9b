/*
 * Keeps a session's proxies in a table under one reader-writer lock and passes calls on to their
 * wrappers. `UpdateAll` works in two passes, first stopping what is gone or changed, then starting
 * what the table lacks. Messages from the wrappers come back through `HandleEvent` and leave by
 * the session's transporter. A stopped wrapper moves to `retired_`, where it stays until a later
 * `UpdateAll` finds it idle or `CloseWorkConns` takes it.
 */
#include "client/proxy/manager.h"
#include "base/mutex.h"

#include <mutex>
#include <utility>

#include "base/format.h"
#include "pkg/plugin/client/builtin.h"

namespace qev::client::proxy {

ManagerPtr NewManager(const base::Context& ctx, SessionOptions options) {
  plugin::client::RegisterBuiltinPlugins();
  // The manager must be owned by a shared pointer: `UpdateAll` uses `weak_from_this`, which is
  // empty otherwise, and every wrapper event would then be answered with `kEOF`.
  return std::make_shared<Manager>(Manager::Passkey{}, ctx, std::move(options));
}

}  // namespace qev::client::proxy

namespace qev::client {

ProxyManagerPtr NewProxyManager(ProxyManagerOptions options) {
  return proxy::NewManager(
      options.ctx, proxy::SessionOptions{.clientCfg = std::move(options.common),
                                         .encryptionKey = std::move(options.encryptionKey),
                                         .vnetController = std::move(options.vnet),
                                         .msgTransporter = std::move(options.transporter),
                                         .udpPacketCodec = std::move(options.udpPacketCodec),
                                         .clock = options.clock});
}

}  // namespace qev::client

namespace qev::client::proxy {

Manager::Manager(Passkey, const base::Context& ctx, SessionOptions options)
    : options_(std::move(options)), ctx_(ctx), xl_(util::xlog::FromContextSafe(ctx)) {}

void Manager::UpdateAll(const std::vector<ProxyConfigurerPtr>& proxyCfgs) {
  // Later records overwrite earlier ones: for a1, b, a2, where a1 and a2 share a name, that name
  // maps to a2 and the second pass skips a1.
  std::map<std::string, ProxyConfigurerPtr> byName;
  for (const auto& cfg : proxyCfgs) byName[cfg->GetBaseConfig()->Name] = cfg;

  base::WriterLock lock(mu_);
  // Wrappers stopped earlier whose last work connection has ended need no more waiting for.
  std::erase_if(retired_, [](const WrapperPtr& w) { return w->ServingWorkConns() == 0; });
  std::vector<std::string> removed;
  std::vector<WrapperPtr> stopped;
  for (auto it = proxies_.begin(); it != proxies_.end();) {
    auto next = byName.find(it->first);
    // Compares contents, so a reloaded but equal record leaves its wrapper untouched. With a and b
    // running and a new list of a, a changed b and c, only b is stopped, and b and c are started.
    if (next != byName.end() && it->second->GetStatus().Cfg->Equals(*next->second)) {
      ++it;
      continue;
    }
    // Stopping in this pass and starting in the next withdraws a changed proxy before its name is
    // registered again.
    it->second->Stop();
    removed.push_back(it->first);
    stopped.push_back(it->second);
    retired_.push_back(it->second);
    it = proxies_.erase(it);
  }
  if (!removed.empty()) xl_->Infof("proxy removed: %s", removed);

  std::vector<std::string> added;
  // The wrappers are owned by the manager, so a strong pointer in their event handler would form a
  // cycle and keep both alive.
  std::weak_ptr<Manager> weak = weak_from_this();
  for (const auto& cfg : proxyCfgs) {
    const std::string& name = cfg->GetBaseConfig()->Name;
    // Of two records with one name, the later is the one kept in byName.
    if (proxies_.count(name) != 0 || byName[name] != cfg) continue;
    WrapperPtr w = NewWrapper(ctx_, cfg, options_, [weak](const event::Payload& payload) {
      auto self = weak.lock();
      return self ? self->HandleEvent(payload) : base::kEOF;
    });
    // Set before `Start`, so the wrapper has the callback before it can serve a connection.
    if (inWorkConnCallback_) w->SetInWorkConnCallback(inWorkConnCallback_);
    proxies_[name] = w;
    w->Start();
    added.push_back(name);
  }
  if (!added.empty()) xl_->Infof("proxy added: %s", added);
  // Released before the wait, so lookups and status reads go on while the stopped wrappers wind
  // down.
  lock.Unlock();
  WaitStopped(stopped);
}

void Manager::WaitStopped(const std::vector<WrapperPtr>& stopped) {
  // A stopped wrapper's status loop and monitor use the session's clock and logger: they end
  // before the manager lets go, so that nothing of a closed session runs on.
  for (const WrapperPtr& w : stopped) w->Wait();
}

base::Error Manager::StartProxy(const std::string& name, const std::string& remoteAddr,
                                const std::string& respErr) {
  // The copied pointer keeps the wrapper alive after the lock is released, even if `UpdateAll`
  // removes it meanwhile; the call may then reach a wrapper already stopped.
  WrapperPtr w;
  {
    base::ReaderLock lock(mu_);
    auto it = proxies_.find(name);
    if (it != proxies_.end()) w = it->second;
  }
  if (!w) return base::Errorf("proxy [%s] not found", name);
  return w->SetRunningStatus(remoteAddr, respErr);
}

void Manager::HandleWorkConn(const std::string& name, base::ConnPtr workConn,
                             const msg::StartWorkConn& m, base::Ticket ticket) {
  WrapperPtr w;
  {
    base::ReaderLock lock(mu_);
    auto it = proxies_.find(name);
    if (it != proxies_.end()) w = it->second;
  }
  if (!w) {
    (void)workConn->Close();  // nothing to do if closing fails
    return;
  }
  w->InWorkConn(std::move(workConn), m, std::move(ticket));
}

// Takes no manager lock, and must not: a wrapper's stop sends its message while `UpdateAll` or
// `Close` holds the write lock, so locking here would deadlock.
base::Error Manager::HandleEvent(const event::Payload& payload) {
  if (auto* start = dynamic_cast<const event::StartProxyPayload*>(&payload)) {
    return options_.msgTransporter->Send(start->NewProxyMsg);
  }
  if (auto* close = dynamic_cast<const event::CloseProxyPayload*>(&payload)) {
    return options_.msgTransporter->Send(close->CloseProxyMsg);
  }
  return event::ErrPayloadType;
}

std::vector<WorkingStatus> Manager::GetAllProxyStatus() const {
  base::ReaderLock lock(mu_);
  std::vector<WorkingStatus> out;
  out.reserve(proxies_.size());
  for (const auto& [name, w] : proxies_) out.push_back(w->GetStatus());
  return out;
}

std::optional<WorkingStatus> Manager::GetProxyStatus(const std::string& name) const {
  base::ReaderLock lock(mu_);
  auto it = proxies_.find(name);
  if (it == proxies_.end()) return std::nullopt;
  return it->second->GetStatus();
}

void Manager::SetInWorkConnCallback(WorkConnCallback cb) {
  base::WriterLock lock(mu_);
  inWorkConnCallback_ = std::move(cb);
}

std::function<void()> Manager::PreparePluginReload() {
  // The shared pointers keep wrapper and plugin alive until the returned function is dropped. As
  // the old plugin cannot be freed before then, a new instance cannot take its address and pass
  // for it in the comparison below.
  std::vector<std::pair<WrapperPtr, plugin::client::PluginPtr>> noted;
  {
    base::ReaderLock lock(mu_);
    for (const auto& [name, w] : proxies_) {
      if (auto plugin = w->RunningReloadablePlugin()) noted.emplace_back(w, std::move(plugin));
    }
  }
  return [noted = std::move(noted)] {
    for (const auto& [w, plugin] : noted) {
      if (w->RunningReloadablePlugin() != plugin) continue;  // left "running" or changed plugin
      auto* reloadable = dynamic_cast<plugin::client::Reloadable*>(plugin.get());
      // A failed reload is only logged, so the remaining plugins still get their turn.
      if (base::Error err = reloadable->Reload()) {
        w->xl()->Warnf("reload plugin %s: %v", plugin->Name(), err);
      }
    }
  };
}

void Manager::Close() {
  std::vector<WrapperPtr> stopped;
  {
    base::WriterLock lock(mu_);
    for (const auto& [name, w] : proxies_) {
      w->Stop();
      stopped.push_back(w);
      // Work connections are not closed here; the wrapper is kept so that `CloseWorkConns` can
      // reach them.
      retired_.push_back(w);
    }
    proxies_.clear();
  }
  WaitStopped(stopped);
}

void Manager::CloseWorkConns() {
  std::vector<WrapperPtr> retired;
  {
    base::WriterLock lock(mu_);
    // Takes the whole list, so the closing and waiting happen without the lock and a second call
    // finds nothing. Wrappers still in `proxies_` are not reached, hence `Close` must come first.
    retired.swap(retired_);
  }
  // Each proxy is closed by now, which ends the work of kinds that serve more than their
  // connection; closing the connections ends the copies, so no wait hangs on a stuck one.
  for (const WrapperPtr& w : retired) w->CloseWorkConns();
}

}  // namespace qev::client::proxy
