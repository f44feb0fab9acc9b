// Visitors: the local ends of secret access to proxies (stcp, sudp, xtcp) that some tunnel
// client registered on the same relay server.
//
// A `Visitor` listens where local users connect and carries each of them to the named proxy:
// the stcp and sudp kinds over a fresh stream to the relay server per user (or per run of UDP
// traffic), announced with `NewVisitorConn`. `NewVisitor` builds the visitor of a record's kind
// over a `BaseVisitor`, which holds what the kinds share: the local listener, an internal
// listener through which other visitors and the plugin deliver connections (128 may wait), the
// plugin, and the announcing and wrapping of visitor streams.
//
// A visitor is driven by the visitor manager (manager.h): built and `Run` under the manager's
// lock, `Close`d under it, then `Wait`ed for without it. `Close` never waits for a task; every
// task a visitor starts holds shared ownership of what it uses. `Close` closes every user
// connection being served and every stream still being announced, so that the tasks serving
// them end; `Wait` returns once all the visitor's tasks (accept loops, the tasks of user
// connections, the sudp dispatcher and its workers) have ended. Connections that an stcp visitor
// has joined are no longer its own when the context carries a task owner (base/task_owner.h,
// the tunnel client's): they keep running after `Close` until either side ends, on tasks of
// that owner, whose end closes them. Every operation may be called from any task.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/conn.h"
#include "base/conn_tracker.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/task_owner.h"
#include "pkg/config/v1/common.h"
#include "pkg/config/v1/visitor.h"
#include "pkg/msg/conn.h"
#include "pkg/plugin/visitor/plugin.h"
#include "pkg/transport/transporter.h"
#include "pkg/util/net/listener.h"
#include "pkg/util/xlog/xlog.h"

namespace qev::client::visitor {

using VisitorConfigurerPtr = std::shared_ptr<config::v1::VisitorConfigurer>;
using ClientConfigPtr = std::shared_ptr<const config::v1::ClientCommonConfig>;
using MsgConnResult = msg::ConnResult;

// How long the relay server has to answer a `NewVisitorConn`.
inline constexpr base::Duration kNewVisitorConnRespTimeout = std::chrono::seconds(10);

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Takes a connection as if a local user had connected.
  virtual base::Error AcceptConn(base::ConnPtr conn) = 0;
  // Stops the visitor and releases its listeners and plugin; waits for nothing. Later calls do
  // no harm.
  virtual void Close() = 0;
  // Opens the local listener and starts the visitor's tasks; waits for no network activity.
  virtual base::Error Run() = 0;
  // Blocks until the visitor's own tasks have ended; after `Close`, without the manager's lock.
  virtual void Wait() = 0;
};
using VisitorPtr = std::shared_ptr<Visitor>;

// What a visitor needs of its control session. Every operation may be called from any task.
class Helper {
 public:
  virtual ~Helper() = default;
  // A new stream to the relay server prepared for messages in the configured wire protocol.
  virtual MsgConnResult ConnectServer() = 0;
  // The session's transporter, for the NAT-hole messages of xtcp.
  virtual std::shared_ptr<transport::MessageTransporter> MsgTransporter() = 0;
  // The run id of the login.
  virtual std::string RunID() = 0;
  // Hands `conn` to the visitor `name` of the same manager; on an error the caller keeps it.
  virtual base::Error TransferConn(const std::string& name, base::ConnPtr conn) = 0;
  // The virtual-network controller, or none.
  virtual std::shared_ptr<vnet::Controller> VNetController() = 0;
};
using HelperPtr = std::shared_ptr<Helper>;

// The optional second interface of a helper: the UDP packet codec the login selected.
class udpPacketCodecProvider {
 public:
  virtual ~udpPacketCodecProvider() = default;
  virtual std::string UDPPacketCodec() = 0;
};

// The helper's codec when it offers one, else empty.
std::string udpPacketCodecFromHelper(Helper& helper);

// One announced visitor stream put under the record's encryption and compression.
struct [[nodiscard]] WrappedVisitorConn {
  base::ConnPtr stream;
  std::function<void()> recycle;  // gives the compressors back; call once the stream is done
  base::Error err;
};

class BaseVisitor : public std::enable_shared_from_this<BaseVisitor> {
 public:
  // `ctx` carries the visitor's prefix logger.
  BaseVisitor(base::Context ctx, ClientConfigPtr clientCfg, HelperPtr helper);
  BaseVisitor(const BaseVisitor&) = delete;
  BaseVisitor& operator=(const BaseVisitor&) = delete;

  // Queues `conn` in the internal listener without waiting: a full queue closes it and reports
  // nothing; a closed listener fails with "put conn error: listener is closed" and leaves it
  // with the caller.
  base::Error AcceptConn(base::ConnPtr conn);
  // Closes the local listener, the internal listener, the plugin, every user connection being
  // served and every stream still being announced; results are ignored.
  void Close();

  // Accepts from `listener` on a task counted for `Wait` and serves each connection with
  // `handler` on a task of its own, also counted; logs "<label> listener closed" when accepting
  // fails. The error when the accepting task cannot start.
  base::Error acceptLoop(base::ListenerPtr listener, std::string label,
                         std::function<void(base::ConnPtr)> handler);
  // Opens a stream to the relay server, announces it for the proxy of `cfg` and reads the
  // answer (10 s); the stream as plain bytes, or an error with the stream closed.
  base::ConnResult dialRawVisitorConn(const config::v1::VisitorBaseConfig& cfg);

  // Joins `user` and `stream` until either side ends, then runs `done`. With the context's task
  // owner the join runs on a task of the owner and outlives the visitor's `Close` (the owner's
  // end closes `user`); without one it runs on the calling task and `Close` ends it.
  void JoinOutliving(base::ConnPtr user, base::ConnPtr stream, std::function<void()> done);

  // Runs `fn` on a task counted for `Wait`; the error when the task cannot start (the visitor's
  // start then fails with it).
  base::Error Spawn(std::function<void()> fn);
  // Until every counted task has ended.
  void Wait() { tasks_->Wait(); }
  // The group of the counted tasks, for a task started on the visitor's behalf elsewhere.
  const std::shared_ptr<base::WaitGroup>& tasks() const { return tasks_; }

  const base::Context& ctx() const { return ctx_; }
  const std::shared_ptr<util::xlog::Logger>& xl() const { return xl_; }
  const config::v1::ClientCommonConfig& clientCfg() const { return *clientCfg_; }
  const ClientConfigPtr& clientCfgPtr() const { return clientCfg_; }
  Helper& helper() const { return *helper_; }
  const std::shared_ptr<util::net::InternalListener>& internalLn() const { return internalLn_; }
  const plugin::visitor::PluginPtr& plugin() const { return plugin_; }
  void setPlugin(plugin::visitor::PluginPtr plugin) { plugin_ = std::move(plugin); }
  void setListener(base::ListenerPtr l);
  // Guards the state of the kinds that close under it (sudp, xtcp).
  base::SharedMutex& mu() { return mu_; }

 private:
  // Tracks a stream while it is announced; false (and the stream closed) once closed.
  bool trackAnnouncing(const base::ConnPtr& conn);
  void untrackAnnouncing(const base::ConnPtr& conn);
  // Tracks a user connection while its task serves it; false (and it closed) once closed.
  bool trackServing(const base::ConnPtr& conn);
  void untrackServing(const base::ConnPtr& conn);

  const ClientConfigPtr clientCfg_;
  const HelperPtr helper_;
  const std::shared_ptr<util::net::InternalListener> internalLn_;
  plugin::visitor::PluginPtr plugin_;  // set by NewVisitor before the visitor is shared
  const base::Context ctx_;
  const std::shared_ptr<util::xlog::Logger> xl_;
  const base::TaskOwnerPtr owner_;  // of joined connections; nullptr: the visitor's own
  base::SharedMutex mu_;
  // The counted tasks: told Done once each has ended and let go of the visitor.
  const std::shared_ptr<base::WaitGroup> tasks_ = std::make_shared<base::WaitGroup>();

  base::Mutex connsMu_;  // guards l_
  base::ListenerPtr l_ GUARDED_BY(connsMu_);
  base::ConnTracker announcing_;  // streams being announced; Close closes them
  base::ConnTracker serving_;     // user connections whose tasks run; Close closes them
};
using BaseVisitorPtr = std::shared_ptr<BaseVisitor>;

// Puts encryption keyed by the record's `secretKey` (when `transport.useEncryption`), then
// compression (when `transport.useCompression`) on `conn`. On failure "create encryption stream
// error: %v"; `conn` is not closed then.
WrappedVisitorConn wrapVisitorConn(base::ConnPtr conn, const config::v1::VisitorBaseConfig& cfg);

// The proxy's name on the relay server: `serverUser`.`serverName`, else the client's
// `user`.`serverName`, else `serverName`.
std::string VisitedProxyName(const config::v1::VisitorBaseConfig& cfg, const std::string& user);

struct [[nodiscard]] NewVisitorResult {
  VisitorPtr visitor;
  base::Error err;
};

// The visitor of `record`'s kind, with its plugin created (not started). `ctx` is the manager's;
// the visitor's carries a copy of its prefix logger with the visitor's name added. The plugin
// waits on `clock` (the manager's; nullptr: the real clock).
NewVisitorResult NewVisitor(const base::Context& ctx, const VisitorConfigurerPtr& record,
                            ClientConfigPtr clientCfg, HelperPtr helper,
                            base::Clock* clock = nullptr);

}  // namespace qev::client::visitor
