// `Admission`: a bound on the live units of work that the outside creates (the work connections
// of a session, say), so that a flood costs at most a fixed amount of threads and memory.
//
// `TryAdmit` gives a `Ticket` while fewer than `limit` units are live. Beyond it the unit is
// refused at once: the ticket is empty and the refusal is reported as base/task.h reports refused
// task starts ("refused a work connection: 4096 live already"), a line per burst. A ticket and its
// copies stand for one unit until the last of them is destroyed or emptied (`ticket = {}`); the
// unit's owner keeps one for the unit's whole life (a task's function may hold a copy). Once live
// units fall below the limit, the next `TryAdmit` succeeds again: service resumes by itself.
// `SetOnRelease` names a function that a release calls after the count has dropped, on the
// releasing task and without a lock held (it must be short and must not wait for the unit).
//
// Thread-safety: every call is safe from any number of tasks at once; a ticket object belongs to
// one owner (its copies to theirs) and keeps the count it belongs to alive.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/error.h"

namespace qev::base {

class Ticket {
 public:
  Ticket() = default;

  // Whether it admits a unit (false: refused, or emptied).
  explicit operator bool() const { return slot_ != nullptr; }

  struct Slot;

 private:
  friend class Admission;
  explicit Ticket(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<Slot> slot_;
};

class Admission {
 public:
  // `what` names the unit in refusals ("work connection"); it must outlive the admission.
  Admission(size_t limit, const char* what);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  Ticket TryAdmit();
  size_t Live() const;
  size_t Limit() const;
  // Replaces the function told of each release (none: nobody is told).
  void SetOnRelease(std::function<void()> fn);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qev::base
