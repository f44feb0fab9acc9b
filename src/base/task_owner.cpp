#include "base/task_owner.h"

#include "base/task.h"

namespace qev::base {

namespace {
const char kTaskOwnerKey = 0;
}  // namespace

Error TaskOwner::Go(std::function<void()> fn, const char* purpose) {
  {
    MutexLock lock(mu_);
    if (closed_) return kErrClosed;
    tasks_->Add(1);  // under the lock: Close's wait counts it
  }
  // A refused start tells the group Done itself.
  return TryGo(std::move(fn), {.small = true, .group = tasks_, .purpose = purpose}).err;
}

void TaskOwner::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  conns_.CloseAll();
  tasks_->Wait();
}

Context WithTaskOwner(const Context& parent, TaskOwnerPtr owner) {
  return WithValue(parent, &kTaskOwnerKey, std::move(owner));
}

TaskOwnerPtr TaskOwnerOf(const Context& ctx) {
  return std::const_pointer_cast<TaskOwner>(
      std::static_pointer_cast<const TaskOwner>(ctx.Value(&kTaskOwnerKey)));
}

}  // namespace qev::base
