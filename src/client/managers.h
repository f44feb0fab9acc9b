// The proxy manager and the visitor manager as a control session sees them.
//
// A `Control` (control.h) owns one proxy manager and one visitor manager, made by
// `NewProxyManager` (client/proxy) and `NewVisitorManager` (client/visitor) when it is built and
// closed when its session ends. Both hand the service's virtual-network controller (pkg/vnet),
// when there is one, to the plugins of their proxies and visitors.
//
// Every operation may be called from any number of tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "client/connector.h"
#include "client/proxy/wrapper.h"
#include "pkg/config/load.h"
#include "pkg/config/v1/common.h"
#include "pkg/config/v1/proxy.h"
#include "pkg/config/v1/visitor.h"
#include "pkg/msg/msg.h"
#include "pkg/transport/transporter.h"

namespace qev::vnet {
class Controller;  // the virtual-network endpoint of one client (pkg/vnet)
}

namespace qev::client {

// Takes a work connection before the proxy does: false means the callback kept the connection.
using HandleWorkConnFunc = std::function<bool(const config::v1::ProxyBaseConfig& cfg,
                                              base::ConnPtr conn, const msg::StartWorkConn& m)>;

// The virtual-network controller of the service (none when no virtual network is configured).
using VnetControllerPtr = std::shared_ptr<vnet::Controller>;

class ProxyManager {
 public:
  virtual ~ProxyManager() = default;
  // Makes the running proxies those of `proxies`: new and changed ones are registered, missing
  // and changed ones withdrawn.
  virtual void UpdateAll(const config::ProxyList& proxies) = 0;
  // The relay's answer to a registration; an error when the proxy is unknown or was refused.
  virtual base::Error StartProxy(const std::string& name, const std::string& remoteAddr,
                                 const std::string& errText) = 0;
  // Takes over a work connection for the proxy `name` (closing it when no such proxy runs).
  virtual void HandleWorkConn(const std::string& name, base::ConnPtr conn,
                              const msg::StartWorkConn& m) = 0;
  // Withdraws every proxy.
  virtual void Close() = 0;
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
  VnetControllerPtr vnet;
  std::string encryptionKey;  // the token's bytes
  std::string udpPacketCodec;
  base::Clock* clock = nullptr;  // nullptr: the real clock
};
ProxyManagerPtr NewProxyManager(ProxyManagerOptions options);

class VisitorManager {
 public:
  virtual ~VisitorManager() = default;
  // Makes the running visitors those of `visitors`: new and changed ones are started, missing and
  // changed ones closed.
  virtual void UpdateAll(const config::VisitorList& visitors) = 0;
  // Hands a connection to the visitor `name`; on an error (no such visitor runs) the caller keeps
  // the connection.
  virtual base::Error TransferConn(const std::string& name, base::ConnPtr conn) = 0;
  virtual std::shared_ptr<config::v1::VisitorConfigurer> GetVisitorCfg(const std::string& name) = 0;
  virtual void Close() = 0;
};
using VisitorManagerPtr = std::shared_ptr<VisitorManager>;

struct VisitorManagerOptions {
  base::Context ctx;
  std::shared_ptr<const config::v1::ClientCommonConfig> common;
  std::shared_ptr<transport::MessageTransporter> transporter;
  VnetControllerPtr vnet;
  std::string runID;
  std::string udpPacketCodec;
  // Opens a new stream to the relay for a visitor, prepared for messages in the wire protocol.
  std::function<MsgConnResult()> connectServer;
  base::Clock* clock = nullptr;  // the retry of visitors that failed to start; nullptr: real
};
VisitorManagerPtr NewVisitorManager(VisitorManagerOptions options);

// The proxy's name as the relay knows it: the user, a point and the name when a user is set.
std::string WireName(const std::string& user, const std::string& name);
// The proxy's own name from a name the relay sent: without the prefix of the user and a point
// when it begins with it, else unchanged.
std::string StripUserPrefix(const std::string& user, const std::string& name);

}  // namespace qev::client
