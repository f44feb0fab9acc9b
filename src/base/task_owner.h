// `TaskOwner`: the owner of work that outlives the call that started it, so that the call
// returns without waiting while nothing it left behind outlives the owner: the attempts of a dial
// that lost its race and a name lookup past its dial's deadline (staggered_connect.h), the joined
// connections of a visitor that has closed, the tasks of a replaced control session. The tunnel
// client makes one for its run, carries it in its context (`WithTaskOwner`) and ends it when it
// stops: `Close` closes the connections it tracks and waits for every task it counts.
//
// `Go` starts a task counted by the owner and refuses once `Close` has begun, so that the caller
// does the work itself (or drops it) and nothing escapes the wait. `Track` keeps a connection
// that `Close` closes, refused in the same way. Safe from any number of tasks at once; `Close`
// must not be called from a task of the owner.
#pragma once

#include <functional>
#include <memory>

#include "base/conn.h"
#include "base/conn_tracker.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"

namespace qev::base {

class TaskOwner {
 public:
  TaskOwner() = default;
  TaskOwner(const TaskOwner&) = delete;
  TaskOwner& operator=(const TaskOwner&) = delete;

  // Runs `fn` on a small task counted by the owner. kErrClosed once `Close` has begun, or the
  // error of a task that cannot start (kErrTaskStart); `fn` has not run then.
  Error Go(std::function<void()> fn, const char* purpose);
  // Keeps `conn` for `Close` to close; false (nothing kept) once closed.
  bool Track(const ConnPtr& conn) { return conns_.Track(conn); }
  void Untrack(const ConnPtr& conn) { conns_.Untrack(conn); }
  // Refuses new work, closes the connections it keeps and waits until its tasks have ended.
  // Later calls wait again.
  void Close();

 private:
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  ConnTracker conns_;
  const std::shared_ptr<WaitGroup> tasks_ = std::make_shared<WaitGroup>();
};
using TaskOwnerPtr = std::shared_ptr<TaskOwner>;

// A context that carries `owner` for the work started under it.
Context WithTaskOwner(const Context& parent, TaskOwnerPtr owner);
// The owner that `ctx` carries, or nullptr: the caller then waits for its work itself.
TaskOwnerPtr TaskOwnerOf(const Context& ctx);

}  // namespace qev::base
