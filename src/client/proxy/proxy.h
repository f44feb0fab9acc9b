// Proxies: the client side of one published service. The relay server accepts public
// connections for a proxy and, for each, the control session opens a work connection that the
// proxy manager and the proxy's wrapper hand to the proxy.
//
// `BaseProxy` is what every proxy kind shares: the proxy's record and the client settings, the
// key of work-connection encryption, the bandwidth limiter, the plugin, and the handling of one
// TCP work connection (limit, encryption and compression of the stream, then the plugin or a
// fresh connection to the local service with an optional PROXY protocol header, joined with the
// work connection until both directions end). The kinds tcp, http, https, stcp and tcpmux are
// `GeneralTCPProxy`, which adds nothing; udp and sudp (udp.h) and xtcp (xtcp.h, which punches a
// peer-to-peer tunnel for each work connection) build on `BaseProxy`.
// `NewProxy` picks the kind from the record's concrete type through a factory table that is
// filled at program start and only read afterwards.
//
// Ownership: a proxy keeps its record, limiter and plugin alive; each work-connection task holds
// the proxy (and so all of that) while it runs, so removing a proxy never leaves a task using
// freed state. `Close` closes the plugin; joined work connections are not tracked and run until
// their join ends. A proxy keeps one plugin for its life: `Run` creates it only when there is
// none, so registering again (after "check failed" or "start error") reuses it.
//
// Thread-safety: every operation may be called from any task; `InWorkConn` from many at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <typeindex>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "pkg/config/v1/common.h"
#include "pkg/config/v1/proxy.h"
#include "pkg/msg/msg.h"
#include "pkg/plugin/client/plugin.h"
#include "pkg/transport/transporter.h"
#include "pkg/util/limit/limit.h"
#include "pkg/util/xlog/xlog.h"

namespace qev::client::proxy {

using ClientCommonConfigPtr = std::shared_ptr<const config::v1::ClientCommonConfig>;
using ProxyConfigurerPtr = std::shared_ptr<config::v1::ProxyConfigurer>;
using VnetControllerPtr = std::shared_ptr<vnet::Controller>;

// Offered every work connection before the proxy handles it: true lets the proxy go on, false
// means the callback has taken the connection.
using WorkConnCallback = std::function<bool(const config::v1::ProxyBaseConfig& cfg,
                                            base::ConnPtr conn, const msg::StartWorkConn& m)>;

class Proxy {
 public:
  virtual ~Proxy() = default;
  virtual void Close() = 0;
  // Serves one work connection on the calling task.
  virtual void InWorkConn(base::ConnPtr conn, const msg::StartWorkConn& m) = 0;
  // Prepares the proxy each time the relay server accepts its registration.
  virtual base::Error Run() = 0;
  virtual void SetInWorkConnCallback(WorkConnCallback cb) = 0;
  // The proxy's plugin, or none.
  virtual plugin::client::PluginPtr GetPlugin() const = 0;
};
using ProxyPtr = std::shared_ptr<Proxy>;

// What every proxy of one control session is made with.
struct SessionOptions {
  ClientCommonConfigPtr clientCfg;
  std::string encryptionKey;  // the login token's bytes
  VnetControllerPtr vnetController;
  std::shared_ptr<transport::MessageTransporter> msgTransporter;
  std::string udpPacketCodec;    // "" or "binary-v1"
  base::Clock* clock = nullptr;  // nullptr: the real clock; must outlive the proxy
};

// A stream made for one work connection, and what gives its compressors back (or nothing).
struct [[nodiscard]] WrappedConn {
  base::ConnPtr stream;
  std::function<void()> recycle;
  base::Error err;
};

class BaseProxy : public Proxy, public std::enable_shared_from_this<BaseProxy> {
 public:
  struct Passkey {};
  BaseProxy(Passkey, const base::Context& ctx, ProxyConfigurerPtr cfg,
            const SessionOptions& options);
  BaseProxy(const BaseProxy&) = delete;
  BaseProxy& operator=(const BaseProxy&) = delete;

  void Close() override;
  void InWorkConn(base::ConnPtr conn, const msg::StartWorkConn& m) override;
  base::Error Run() override;
  void SetInWorkConnCallback(WorkConnCallback cb) override;
  plugin::client::PluginPtr GetPlugin() const override;

  // Serves one TCP work connection to its end on the calling task, with `key` for encryption.
  void HandleTCPWorkConnection(base::ConnPtr workConn, msg::StartWorkConn m,
                               const std::string& key);
  // The work connection under the proxy's limit, encryption and compression, innermost first.
  // When encryption cannot be set up, the work connection is closed and the error returned.
  WrappedConn wrapWorkConn(base::ConnPtr workConn, const std::string& key);

  const config::v1::ProxyBaseConfig& baseCfg() const { return *cfg_->GetBaseConfig(); }
  const ProxyConfigurerPtr& cfg() const { return cfg_; }
  const config::v1::ClientCommonConfig& clientCfg() const { return *clientCfg_; }
  const std::string& encryptionKey() const { return encryptionKey_; }
  const std::shared_ptr<transport::MessageTransporter>& msgTransporter() const {
    return msgTransporter_;
  }
  const util::limit::LimiterPtr& limiter() const { return limiter_; }
  const std::shared_ptr<util::xlog::Logger>& xl() const { return xl_; }
  const base::Context& ctx() const { return ctx_; }
  const std::string& udpPacketCodec() const { return udpPacketCodec_; }
  base::Clock* clock() const { return clock_; }
  // Taken by the udp and sudp kinds for their own state.
  base::SharedMutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  ProxyConfigurerPtr cfg_;  // only read
  ClientCommonConfigPtr clientCfg_;
  std::string encryptionKey_;
  std::shared_ptr<transport::MessageTransporter> msgTransporter_;
  VnetControllerPtr vnetController_;
  util::limit::LimiterPtr limiter_;
  std::shared_ptr<util::xlog::Logger> xl_;
  base::Context ctx_;
  std::string udpPacketCodec_;
  base::Clock* clock_;
  mutable base::SharedMutex mu_;  // guards the two below, and the udp and sudp kinds' state
  plugin::client::PluginPtr proxyPlugin_ GUARDED_BY(mu_);
  WorkConnCallback inWorkConnCallback_ GUARDED_BY(mu_);
};
using BaseProxyPtr = std::shared_ptr<BaseProxy>;

// The proxy kinds tcp, http, https, stcp and tcpmux.
class GeneralTCPProxy final : public Proxy {
 public:
  explicit GeneralTCPProxy(BaseProxyPtr base) : base_(std::move(base)) {}
  void Close() override { base_->Close(); }
  void InWorkConn(base::ConnPtr conn, const msg::StartWorkConn& m) override {
    base_->InWorkConn(std::move(conn), m);
  }
  base::Error Run() override { return base_->Run(); }
  void SetInWorkConnCallback(WorkConnCallback cb) override {
    base_->SetInWorkConnCallback(std::move(cb));
  }
  plugin::client::PluginPtr GetPlugin() const override { return base_->GetPlugin(); }

 private:
  BaseProxyPtr base_;
};

ProxyPtr NewGeneralTCPProxy(const BaseProxyPtr& base, const ProxyConfigurerPtr& cfg);

// A constructor of one proxy kind; nullptr for a record it does not take.
using ProxyFactory =
    std::function<ProxyPtr(const BaseProxyPtr& base, const ProxyConfigurerPtr& cfg)>;

// Enters the constructor of the records of concrete type `type`, replacing an earlier one. The
// kinds of this package are entered already; call at program start, before any proxy is made.
void RegisterProxyFactory(std::type_index type, ProxyFactory factory);

// The proxy for `cfg`, or nullptr when no constructor takes its type. `ctx` carries the prefix
// logger (the proxy's name); the bandwidth limiter is made only for a positive limit in mode
// "client".
ProxyPtr NewProxy(const base::Context& ctx, const ProxyConfigurerPtr& cfg,
                  const SessionOptions& options);

}  // namespace qev::client::proxy
