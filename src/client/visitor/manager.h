// The visitor manager of one control session: one running visitor per record, brought in line
// with the configuration by `UpdateAll`, records whose visitor failed to start retried every
// 10 seconds, and connections passed from one visitor to another (`TransferConn`).
//
// A changed record (any field, nested ones included) closes its visitor and starts a new one; an
// unchanged record keeps its visitor. `Close` closes every visitor and ends the retry task but
// keeps the records, so a second `Close` closes the same visitors again and a later `UpdateAll`
// still starts visitors.
//
// It is the control session's visitor manager: the session holds it as a
// `client::VisitorManager`, which `client::NewVisitorManager` below makes for each session.
//
// Locks: `UpdateAll` calls are serialised; then the manager's lock comes before a visitor's.
// Visitors are built, run and closed under the manager's write lock, and waited for without it:
// `UpdateAll` waits for the visitors it closed before it starts the new ones (so a restarted
// visitor finds its local port free), `Close` and `UpdateAll` return once the visitors they
// closed have ended their own tasks, and `Close` once the retry task has ended, so that nothing
// of a closed manager runs on its clock. `TransferConn` and `GetVisitorCfg` take the read side.
// Every operation may be called from any task, except that a visitor's task must not call
// `UpdateAll` or `Close`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/signal.h"
#include "base/sync.h"
#include "client/visitor/visitor.h"

namespace qev::client {

class VisitorManager {
 public:
  virtual ~VisitorManager() = default;
  // Makes the running visitors those of `visitors`: new and changed ones are started, missing and
  // changed ones closed.
  virtual void UpdateAll(const std::vector<visitor::VisitorConfigurerPtr>& visitors) = 0;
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
  std::shared_ptr<vnet::Controller> vnet;  // the service's virtual-network controller, or none
  std::string runID;
  std::string udpPacketCodec;
  // Opens a new stream to the relay for a visitor, prepared for messages in the wire protocol.
  std::function<msg::ConnResult()> connectServer;
  base::Clock* clock = nullptr;  // the retry of visitors that failed to start; nullptr: real
};
VisitorManagerPtr NewVisitorManager(VisitorManagerOptions options);

}  // namespace qev::client

namespace qev::client::visitor {

inline constexpr base::Duration kCheckInterval = std::chrono::seconds(10);

class Manager final : public client::VisitorManager, public std::enable_shared_from_this<Manager> {
 public:
  struct Passkey {};
  Manager(Passkey, const base::Context& ctx, ClientConfigPtr clientCfg, base::Clock* clock);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Makes the running visitors match `records` (completed; of two with one name, the later
  // wins) and logs "visitor removed: [names]" and "visitor added: [names]".
  void UpdateAll(const std::vector<VisitorConfigurerPtr>& records) override;
  // `AcceptConn` of the running visitor `name`; "visitor [<name>] not found" when none runs, and
  // `conn` stays with the caller.
  base::Error TransferConn(const std::string& name, base::ConnPtr conn) override;
  // The record in force of that name, or nullptr.
  VisitorConfigurerPtr GetVisitorCfg(const std::string& name) override;
  void Close() override;

 private:
  friend std::shared_ptr<Manager> NewManager(const base::Context&, const std::string&,
                                             ClientConfigPtr, std::function<MsgConnResult()>,
                                             std::shared_ptr<transport::MessageTransporter>,
                                             std::shared_ptr<vnet::Controller>, const std::string&,
                                             base::Clock*);

  // Builds and runs the visitor of `record`; a visitor whose run failed is closed and added to
  // `closed`. The caller holds the write side of mu_.
  void startVisitor(const VisitorConfigurerPtr& record, std::vector<VisitorPtr>* closed)
      REQUIRES(mu_);
  // One pass of the retry task.
  void retryStopped();
  static void WaitClosed(const std::vector<VisitorPtr>& closed);

  const ClientConfigPtr clientCfg_;
  HelperPtr helper_;  // set by NewManager before the manager is shared
  const base::Context ctx_;
  const std::shared_ptr<util::xlog::Logger> xl_;
  base::Clock* const clock_;
  base::Duration checkInterval_ = kCheckInterval;

  base::Mutex updateMu_ ACQUIRED_BEFORE(mu_);  // one UpdateAll at a time
  base::SharedMutex mu_;
  std::map<std::string, VisitorConfigurerPtr> cfgs_ GUARDED_BY(mu_);
  std::map<std::string, VisitorPtr> visitors_ GUARDED_BY(mu_);

  base::Once keepVisitorsRunningOnce_;
  const base::DoneSignal stopCh_;
  // The retry task: told Done once it has ended and let go of what it held.
  const std::shared_ptr<base::WaitGroup> keepRunning_ = std::make_shared<base::WaitGroup>();
};
using ManagerPtr = std::shared_ptr<Manager>;

// A manager with empty tables for the control session of `ctx` (its prefix logger carries the
// run id). `connectServer` opens a stream to the relay server prepared for messages;
// `udpPacketCodec` is the codec the login selected (empty in wire v1). The retry task runs on
// `clock` (nullptr: the real clock), which must outlive the manager's `Close`.
ManagerPtr NewManager(const base::Context& ctx, const std::string& runID, ClientConfigPtr clientCfg,
                      std::function<MsgConnResult()> connectServer,
                      std::shared_ptr<transport::MessageTransporter> msgTransporter,
                      std::shared_ptr<vnet::Controller> vnetController,
                      const std::string& udpPacketCodec, base::Clock* clock = nullptr);

}  // namespace qev::client::visitor
