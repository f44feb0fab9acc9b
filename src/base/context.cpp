#include "base/context.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/timer.h"

namespace qev::base {

namespace detail {

class CancelNode;

// A node of the context tree. Nodes are immutable except for the cancellation state of
// CancelNode.
class ContextNode {
 public:
  explicit ContextNode(std::shared_ptr<ContextNode> parent) : parent_(std::move(parent)) {}
  virtual ~ContextNode() = default;

  virtual DoneSignal Done() const { return parent_->Done(); }
  virtual Error Err() const { return parent_->Err(); }
  virtual Time Deadline() const { return parent_->Deadline(); }
  virtual std::shared_ptr<const void> Value(const void* key) const { return parent_->Value(key); }
  // The nearest node that can be cancelled: this one or an ancestor; nullptr for none.
  virtual CancelNode* NearestCancel() { return parent_->NearestCancel(); }

 protected:
  std::shared_ptr<ContextNode> parent_;
};

class BackgroundNode final : public ContextNode {
 public:
  BackgroundNode() : ContextNode(nullptr) {}
  DoneSignal Done() const override { return DoneSignal::Never(); }
  Error Err() const override { return Error(); }
  Time Deadline() const override { return Time{}; }
  std::shared_ptr<const void> Value(const void*) const override { return nullptr; }
  CancelNode* NearestCancel() override { return nullptr; }
};

class ValueNode final : public ContextNode {
 public:
  ValueNode(std::shared_ptr<ContextNode> parent, const void* key, std::shared_ptr<const void> value)
      : ContextNode(std::move(parent)), key_(key), value_(std::move(value)) {}

  std::shared_ptr<const void> Value(const void* key) const override {
    return key == key_ ? value_ : parent_->Value(key);
  }

 private:
  const void* key_;
  std::shared_ptr<const void> value_;
};

// A context that ends when cancelled, when its parent ends, or at its deadline.
class CancelNode final : public ContextNode, public std::enable_shared_from_this<CancelNode> {
 public:
  CancelNode(std::shared_ptr<ContextNode> parent, Time deadline)
      : ContextNode(std::move(parent)), deadline_(deadline) {}

  ~CancelNode() override {
    // Dropped without being cancelled: release the timer and leave the parent's children.
    if (timer_) timer_->Stop();
    if (registered_) Unregister();
  }

  DoneSignal Done() const override { return done_; }
  Error Err() const override {
    base::MutexLock lock(mu_);
    return err_;
  }
  Time Deadline() const override { return IsZero(deadline_) ? parent_->Deadline() : deadline_; }
  CancelNode* NearestCancel() override { return this; }

  Error Cause() const {
    base::MutexLock lock(mu_);
    return cause_;
  }

  // Ties this node to the nearest cancellable ancestor: ends it now when that one has ended,
  // else enters it in the ancestor's children. Call once, right after construction.
  void Attach() {
    CancelNode* ancestor = parent_->NearestCancel();
    if (!ancestor) return;
    Error err, cause;
    {
      base::MutexLock lock(ancestor->mu_);
      if (!ancestor->err_) {
        ancestor->children_[this] = weak_from_this();
        registered_ = ancestor;
        return;
      }
      err = ancestor->err_;
      cause = ancestor->cause_;
    }
    Cancel(err, cause, false);
  }

  // Arms the deadline timer, or ends the context at once when the deadline has passed.
  void ArmDeadline(Clock& clock) {
    const Time now = clock.Now();
    if (deadline_ <= now) {
      Cancel(kErrDeadlineExceeded, Error(), true);
      return;
    }
    const Duration left = deadline_ - now;
    base::MutexLock lock(mu_);
    if (err_) return;
    std::weak_ptr<CancelNode> weak = weak_from_this();
    timer_ = AfterFunc(
        left,
        [weak] {
          if (auto self = weak.lock()) self->Cancel(kErrDeadlineExceeded, Error(), true);
        },
        &clock, CallbackKind::kNonBlocking);
  }

  // Ends this context and its descendants with err and cause (cause nothing: err).
  void Cancel(const Error& err, const Error& cause, bool leave_parent) {
    std::vector<std::shared_ptr<CancelNode>> children;
    Error ended_by;
    {
      base::MutexLock lock(mu_);
      if (err_) return;
      err_ = err;
      cause_ = cause ? cause : err;
      ended_by = cause_;
      done_.Close();
      for (auto& [raw, weak] : children_) {
        if (auto child = weak.lock()) children.push_back(std::move(child));
      }
      children_.clear();
      if (timer_) timer_->Stop();
    }
    // Outside the lock: a child dropped here leaves our (now empty) list under our lock.
    for (auto& child : children) child->Cancel(err, ended_by, false);
    children.clear();
    if (leave_parent) Unregister();
  }

 private:
  void Unregister() {
    CancelNode* ancestor = registered_.exchange(nullptr);
    if (!ancestor) return;
    base::MutexLock lock(ancestor->mu_);
    ancestor->children_.erase(this);
  }

  const Time deadline_;
  DoneSignal done_;
  mutable base::Mutex mu_;
  Error err_ GUARDED_BY(mu_);
  Error cause_ GUARDED_BY(mu_);
  std::unordered_map<CancelNode*, std::weak_ptr<CancelNode>> children_ GUARDED_BY(mu_);
  std::optional<Timer> timer_ GUARDED_BY(mu_);
  // The ancestor whose children list holds this node. The ancestor outlives this node, which
  // holds its parent (and so every ancestor) alive.
  std::atomic<CancelNode*> registered_{nullptr};
};

struct ContextAccess {
  static Context Make(std::shared_ptr<ContextNode> node) { return Context(std::move(node)); }
  static const std::shared_ptr<ContextNode>& Node(const Context& ctx) { return ctx.node_; }
};

}  // namespace detail

namespace {

using detail::CancelNode;
using detail::ContextAccess;

const std::shared_ptr<detail::ContextNode>& BackgroundNode() {
  static auto* node =
      new std::shared_ptr<detail::ContextNode>(std::make_shared<detail::BackgroundNode>());
  return *node;
}

std::shared_ptr<CancelNode> NewCancelNode(const Context& parent, Time deadline) {
  auto node = std::make_shared<CancelNode>(ContextAccess::Node(parent), deadline);
  node->Attach();
  return node;
}

CancelFunc CancelOf(const std::shared_ptr<CancelNode>& node) {
  return [node] { node->Cancel(kErrCanceled, Error(), true); };
}

}  // namespace

Context::Context() : node_(BackgroundNode()) {}

DoneSignal Context::Done() const {
  return node_->Done();
}

Error Context::Err() const {
  return node_->Err();
}

Time Context::Deadline() const {
  return node_->Deadline();
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  return node_->Value(key);
}

Context Background() {
  return Context();
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = NewCancelNode(parent, Time{});
  return {ContextAccess::Make(node), CancelOf(node)};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto node = NewCancelNode(parent, Time{});
  CancelCauseFunc cancel = [node](Error cause) { node->Cancel(kErrCanceled, cause, true); };
  return {ContextAccess::Make(node), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock* clock) {
  const Time inherited = parent.Deadline();
  if (!IsZero(inherited) && inherited <= deadline) {
    // The parent ends first anyway.
    return WithCancel(parent);
  }
  auto node = NewCancelNode(parent, deadline);
  node->ArmDeadline(ClockOrReal(clock));
  return {ContextAccess::Make(node), CancelOf(node)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock* clock) {
  // A time-out too long to add to the time stands for the latest (or earliest) time there is.
  int64_t deadline;
  if (__builtin_add_overflow(UnixNano(ClockOrReal(clock).Now()), timeout.count(), &deadline)) {
    deadline = timeout > Duration::zero() ? INT64_MAX : INT64_MIN;
  }
  return WithDeadline(parent, FromUnixNano(deadline), clock);
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  return ContextAccess::Make(
      std::make_shared<detail::ValueNode>(ContextAccess::Node(parent), key, std::move(value)));
}

Error Cause(const Context& ctx) {
  CancelNode* node = ContextAccess::Node(ctx)->NearestCancel();
  return node ? node->Cause() : Error();
}

}  // namespace qev::base
