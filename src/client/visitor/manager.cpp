/*
 * Keeps a table of wanted visitor records and a table of running visitors, and works to bring the
 * second in line with the first. `UpdateAll` closes what was dropped or changed, waits, then
 * starts what is missing through `startVisitor`; a record whose start failed stays in the first
 * table only, which is how `retryStopped` finds it. Visitors call back through a helper whose
 * `TransferConn` leads to the manager's running table. Both tables share `mu_`, and closed
 * visitors are collected under it but waited for after its release.
 */
#include "client/visitor/manager.h"
#include "base/mutex.h"

#include <utility>

#include "base/format.h"
#include "base/select.h"
#include "base/task.h"
#include "base/timer.h"
#include "client/visitor/plugins.h"

namespace qev::client::visitor {

namespace {

// The control session's services as the visitors of one manager see them.
class visitorHelperImpl final : public Helper, public udpPacketCodecProvider {
 public:
  visitorHelperImpl(std::function<MsgConnResult()> connectServerFn,
                    std::shared_ptr<transport::MessageTransporter> msgTransporter,
                    std::shared_ptr<vnet::Controller> vnetController,
                    std::function<base::Error(const std::string&, base::ConnPtr)> transferConnFn,
                    std::string runID, std::string udpPacketCodec)
      : connectServerFn_(std::move(connectServerFn)),
        msgTransporter_(std::move(msgTransporter)),
        vnetController_(std::move(vnetController)),
        transferConnFn_(std::move(transferConnFn)),
        runID_(std::move(runID)),
        udpPacketCodec_(std::move(udpPacketCodec)) {}

  MsgConnResult ConnectServer() override { return connectServerFn_(); }
  std::shared_ptr<transport::MessageTransporter> MsgTransporter() override {
    return msgTransporter_;
  }
  std::string RunID() override { return runID_; }
  base::Error TransferConn(const std::string& name, base::ConnPtr conn) override {
    return transferConnFn_(name, std::move(conn));
  }
  std::shared_ptr<vnet::Controller> VNetController() override { return vnetController_; }
  std::string UDPPacketCodec() override { return udpPacketCodec_; }

 private:
  // The fields are const, so the getters read them without a lock from whichever task calls.
  const std::function<MsgConnResult()> connectServerFn_;
  const std::shared_ptr<transport::MessageTransporter> msgTransporter_;
  const std::shared_ptr<vnet::Controller> vnetController_;
  const std::function<base::Error(const std::string&, base::ConnPtr)> transferConnFn_;
  const std::string runID_;
  const std::string udpPacketCodec_;
};

// Shared by a lookup that finds no running visitor and by a helper whose manager is already gone,
// so a visitor sees the same error in both cases.
base::Error NotFound(const std::string& name) {
  return base::Errorf("visitor [%s] not found", name);
}

}  // namespace

ManagerPtr NewManager(const base::Context& ctx, const std::string& runID, ClientConfigPtr clientCfg,
                      std::function<MsgConnResult()> connectServer,
                      std::shared_ptr<transport::MessageTransporter> msgTransporter,
                      std::shared_ptr<vnet::Controller> vnetController,
                      const std::string& udpPacketCodec, base::Clock* clock) {
  // Comes before any visitor can be built, since a record may name a plugin kind; repeated calls
  // do nothing.
  RegisterPlugins();
  auto m = std::make_shared<Manager>(Manager::Passkey{}, ctx, std::move(clientCfg), clock);
  // The helper reaches the manager weakly: the manager owns it.
  std::weak_ptr<Manager> weak = m;
  // Set after construction because the weak pointer it captures needs the finished shared manager.
  m->helper_ = std::make_shared<visitorHelperImpl>(
      std::move(connectServer), std::move(msgTransporter), std::move(vnetController),
      [weak](const std::string& name, base::ConnPtr conn) {
        auto self = weak.lock();
        return self ? self->TransferConn(name, std::move(conn)) : NotFound(name);
      },
      runID, udpPacketCodec);
  return m;
}

}  // namespace qev::client::visitor

namespace qev::client {

VisitorManagerPtr NewVisitorManager(VisitorManagerOptions options) {
  return visitor::NewManager(options.ctx, options.runID, std::move(options.common),
                             std::move(options.connectServer), std::move(options.transporter),
                             std::move(options.vnet), options.udpPacketCodec, options.clock);
}

}  // namespace qev::client

namespace qev::client::visitor {

Manager::Manager(Passkey, const base::Context& ctx, ClientConfigPtr clientCfg, base::Clock* clock)
    : clientCfg_(std::move(clientCfg)),
      ctx_(ctx),
      xl_(util::xlog::FromContextSafe(ctx)),
      clock_(clock) {}

Manager::~Manager() {
  stopCh_.Close();  // a retry task whose manager was never closed ends too
}

void Manager::UpdateAll(const std::vector<VisitorConfigurerPtr>& records) {
  if (!records.empty()) {
    // The once is reached only with a non-empty list, so earlier empty updates neither start the
    // retry task nor use up its single start.
    keepVisitorsRunningOnce_.Do([&] {
      // Counted before the task is launched, so a `Close` that follows finds it in the group and
      // waits for it.
      keepRunning_->Add(1);  // a refused start tells the group Done itself
      base::TaskResult started = base::TryGo(
          [weak = weak_from_this(), stop = stopCh_, xl = xl_, interval = checkInterval_,
           clock = clock_] {
            base::Ticker ticker = base::NewTicker(interval, clock);
            // Index 1 is the tick; index 0, the stop signal, ends the loop.
            while (base::Select(base::DoneCase(stop), base::RecvCase(ticker.C())) == 1) {
              // The strong reference lasts for one pass only. Held across ticks, it would keep an
              // abandoned manager alive and its destructor would never signal the stop.
              auto self = weak.lock();
              if (!self) break;
              self->retryStopped();
            }
            ticker.Stop();
            xl->Tracef("gracefully shutdown visitor manager");
          },
          base::TaskOptions{.small = true, .group = keepRunning_, .purpose = "visitor manager"});
      // The visitors start all the same; only those that stop are not started again.
      if (started.err) xl_->Warnf("visitors that stop will not be restarted: %v", started.err);
    });
  }

  std::map<std::string, VisitorConfigurerPtr> byName;
  for (const auto& r : records) byName[r->GetBaseConfig()->Name] = r;

  // Held across both stages, because `mu_` is released between them and another update could
  // otherwise slip in with its own list.
  base::MutexLock serial(updateMu_);
  std::vector<VisitorPtr> closed;
  {
    base::WriterLock lock(mu_);
    std::vector<std::string> removed;
    // With a and b in force and a changed a plus the same b wanted, a is closed and erased here
    // and b is left alone; the second stage then finds a missing and starts its new record.
    for (auto it = cfgs_.begin(); it != cfgs_.end();) {
      auto next = byName.find(it->first);
      if (next != byName.end() && it->second->Equals(*next->second)) {
        ++it;
        continue;
      }
      // A record whose start failed has no running visitor, so there may be nothing to close.
      if (auto v = visitors_.find(it->first); v != visitors_.end()) {
        v->second->Close();
        closed.push_back(v->second);
        visitors_.erase(v);
      }
      removed.push_back(it->first);
      it = cfgs_.erase(it);
    }
    if (!removed.empty()) xl_->Infof("visitor removed: %v", removed);
  }
  // The closed visitors let go of their local ports before a changed one listens again.
  WaitClosed(closed);
  // The list is reused below for visitors whose start fails.
  closed.clear();

  {
    base::WriterLock lock(mu_);
    std::vector<std::string> added;
    for (const auto& r : records) {
      const std::string& name = r->GetBaseConfig()->Name;
      // For two different records named a, `byName` holds the second, so the first is skipped
      // here. The same record listed twice is added once, as the second pass finds its name in
      // `cfgs_`.
      if (cfgs_.count(name) != 0 || byName[name] != r) continue;
      // Stored before the start, so that a failure leaves the record in place for the retry.
      cfgs_[name] = r;
      added.push_back(name);
      startVisitor(r, &closed);
    }
    if (!added.empty()) xl_->Infof("visitor added: %v", added);
  }
  WaitClosed(closed);
}

// Failures are logged, not returned: the caller can tell them by the name's absence from
// `visitors_`.
void Manager::startVisitor(const VisitorConfigurerPtr& record, std::vector<VisitorPtr>* closed) {
  NewVisitorResult made = NewVisitor(ctx_, record, clientCfg_, helper_, clock_);
  if (made.err) {
    xl_->Warnf("new visitor error: %v", made.err);
    return;
  }
  if (base::Error err = made.visitor->Run()) {
    xl_->Warnf("start error: %v", err);
    made.visitor->Close();  // its internal listener and plugin
    // Waiting here would block under `mu_`, which a visitor's task may itself need for
    // `TransferConn`.
    closed->push_back(made.visitor);
    return;
  }
  visitors_[record->GetBaseConfig()->Name] = made.visitor;
  xl_->Infof("start visitor success");
}

void Manager::retryStopped() {
  std::vector<VisitorPtr> closed;
  {
    base::WriterLock lock(mu_);
    // `Close` signals the stop under this same lock, so a tick that was waiting for the lock
    // starts nothing afterwards.
    if (stopCh_.IsClosed()) return;
    for (const auto& [name, record] : cfgs_) {
      if (visitors_.count(name) != 0) continue;
      xl_->Infof("try to start visitor [%s]", name);
      startVisitor(record, &closed);
    }
  }
  WaitClosed(closed);
}

// Call it without holding `mu_`.
void Manager::WaitClosed(const std::vector<VisitorPtr>& closed) {
  for (const VisitorPtr& v : closed) v->Wait();
}

base::Error Manager::TransferConn(const std::string& name, base::ConnPtr conn) {
  base::ReaderLock lock(mu_);
  auto it = visitors_.find(name);
  if (it == visitors_.end()) return NotFound(name);
  // Handed over under the read lock, so the manager cannot close or drop this visitor between the
  // lookup and the call.
  return it->second->AcceptConn(std::move(conn));
}

VisitorConfigurerPtr Manager::GetVisitorCfg(const std::string& name) {
  base::ReaderLock lock(mu_);
  auto it = cfgs_.find(name);
  return it == cfgs_.end() ? nullptr : it->second;
}

void Manager::Close() {
  std::vector<VisitorPtr> closed;
  {
    base::WriterLock lock(mu_);
    for (const auto& [name, v] : visitors_) {
      v->Close();
      closed.push_back(v);
    }
    stopCh_.Close();
  }
  WaitClosed(closed);
  // Waits without `mu_`, since a retry pass under way needs that lock to finish; with no retry
  // task started there is nothing to wait for.
  keepRunning_->Wait();
}

}  // namespace qev::client::visitor
