// The proxy manager of one control session: the session's proxies by name, each in its
// `Wrapper`, brought in line with the configuration by `UpdateAll`; the server's answers and
// work connections routed to the right wrapper; the wrappers' registration and withdrawal
// messages sent to the relay server through the session's message transporter; and status
// copies for the admin API.
//
// A changed record (any field, nested ones included) stops the old wrapper, which withdraws the
// proxy, and starts a new one; an unchanged record keeps its wrapper, phase and work
// connections. The work connections of a stopped wrapper run on until they end. `Close` stops
// every wrapper, closes every work connection of the session (those of wrappers stopped earlier
// too) and empties the table; a later `UpdateAll` fills it again.
//
// It is the control session's proxy manager: the session holds it as a `client::ProxyManager`,
// which `client::NewProxyManager` below makes for each session.
//
// Locks: the manager's lock comes before a wrapper's. `UpdateAll` and `Close` stop wrappers under
// the manager's write lock, and a wrapper's stop sends `CloseProxy`, which may wait while the
// send queue is full; `StartProxy` and `HandleWorkConn` release the manager's lock before they
// call into a wrapper. `UpdateAll` and `Close` return once the status loops and health monitors
// of the wrappers they stopped have ended, and `Close` once every work-connection task has
// ended too (waited for without the lock), so that nothing of a closed session runs on its
// clock. Every operation may be called from any task.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/admission.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "client/event/event.h"
#include "client/proxy/proxy.h"
#include "client/proxy/wrapper.h"

namespace qev::client {

// Takes a work connection before the proxy does: false means the callback kept the connection.
using HandleWorkConnFunc = proxy::WorkConnCallback;

class ProxyManager {
 public:
  virtual ~ProxyManager() = default;
  // Makes the running proxies those of `proxies`: new and changed ones are registered, missing
  // and changed ones withdrawn.
  virtual void UpdateAll(const std::vector<proxy::ProxyConfigurerPtr>& proxies) = 0;
  // The relay's answer to a registration; an error when the proxy is unknown or was refused.
  virtual base::Error StartProxy(const std::string& name, const std::string& remoteAddr,
                                 const std::string& errText) = 0;
  // Takes over a work connection for the proxy `name` (closing it when no such proxy runs).
  // `ticket` is the connection's place under the session's bound, kept until it ends.
  virtual void HandleWorkConn(const std::string& name, base::ConnPtr conn,
                              const msg::StartWorkConn& m, base::Ticket ticket = {}) = 0;
  // Withdraws every proxy; the work connections being served go on.
  virtual void Close() = 0;
  // Closes the work connections of every proxy, withdrawn ones included, and waits until the
  // tasks serving them have ended; call it after Close, once the session's drain is over.
  virtual void CloseWorkConns() = 0;
  virtual void SetInWorkConnCallback(HandleWorkConnFunc cb) = 0;
  // A status copy of every proxy, in no particular order.
  virtual std::vector<proxy::WorkingStatus> GetAllProxyStatus() const = 0;
  // The status copy of the proxy `name`, or none.
  virtual std::optional<proxy::WorkingStatus> GetProxyStatus(const std::string& name) const = 0;
  // Notes the running proxies whose plugins can reload; the function returned reloads those that
  // still run the same plugin instance.
  virtual std::function<void()> PreparePluginReload() = 0;
};
using ProxyManagerPtr = std::shared_ptr<ProxyManager>;

struct ProxyManagerOptions {
  base::Context ctx;
  std::shared_ptr<const config::v1::ClientCommonConfig> common;
  std::shared_ptr<transport::MessageTransporter> transporter;
  proxy::VnetControllerPtr vnet;  // the service's virtual-network controller, or none
  std::string encryptionKey;      // the token's bytes
  std::string udpPacketCodec;
  base::Clock* clock = nullptr;  // nullptr: the real clock
};
ProxyManagerPtr NewProxyManager(ProxyManagerOptions options);

}  // namespace qev::client

namespace qev::client::proxy {

class Manager final : public client::ProxyManager, public std::enable_shared_from_this<Manager> {
 public:
  struct Passkey {};
  Manager(Passkey, const base::Context& ctx, SessionOptions options);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Brings the table in line with `proxyCfgs` (of two records with one name, the later wins).
  void UpdateAll(const std::vector<ProxyConfigurerPtr>& proxyCfgs) override;
  // Applies the server's `NewProxyResp` for `name` (without the user prefix): the wrapper's
  // SetRunningStatus, or "proxy [<name>] not found".
  base::Error StartProxy(const std::string& name, const std::string& remoteAddr,
                         const std::string& respErr) override;
  // Hands the work connection to the proxy `name`; closes it when there is none.
  void HandleWorkConn(const std::string& name, base::ConnPtr workConn, const msg::StartWorkConn& m,
                      base::Ticket ticket = {}) override;
  // Sends the payload's message; event::ErrPayloadType for an unknown payload.
  base::Error HandleEvent(const event::Payload& payload);
  std::vector<WorkingStatus> GetAllProxyStatus() const override;
  std::optional<WorkingStatus> GetProxyStatus(const std::string& name) const override;
  // Reaches the wrappers made by later UpdateAll calls only.
  void SetInWorkConnCallback(WorkConnCallback cb) override;
  // Notes the running proxies whose plugins can reload; the function returned reloads those that
  // still run the same plugin instance.
  std::function<void()> PreparePluginReload() override;
  void Close() override;
  void CloseWorkConns() override;

 private:
  // Waits until the status loops and monitors of `stopped` have ended; without the lock.
  static void WaitStopped(const std::vector<WrapperPtr>& stopped);

  std::map<std::string, WrapperPtr> proxies_ GUARDED_BY(mu_);  // by name without the user prefix
  // Wrappers stopped by UpdateAll or Close whose work connections may still be served;
  // CloseWorkConns ends them.
  std::vector<WrapperPtr> retired_ GUARDED_BY(mu_);
  WorkConnCallback inWorkConnCallback_ GUARDED_BY(mu_);
  mutable base::SharedMutex mu_;
  SessionOptions options_;
  base::Context ctx_;
  std::shared_ptr<util::xlog::Logger> xl_;
};
using ManagerPtr = std::shared_ptr<Manager>;

// A manager with an empty table. `ctx` is the control session's (its prefix logger carries the
// run id); `options` are shared by every proxy of the session.
ManagerPtr NewManager(const base::Context& ctx, SessionOptions options);

}  // namespace qev::client::proxy
