// Context: cancellation, deadlines and request-scoped values, carried from task to task.
//
// A `Context` is a cheap shared handle to an immutable node of a tree. `Background()` is the
// root: never cancelled, no deadline, no values. Derived contexts:
//
//   - `WithCancel(parent)` -> {ctx, cancel}: ctx ends when cancel() is called or parent ends;
//   - `WithCancelCause(parent)` -> {ctx, cancel}: the same, and cancel(cause) records a cause
//     that `Cause(ctx)` returns (kErrCanceled when cancel gets none);
//   - `WithDeadline(parent, t)`, `WithTimeout(parent, d)` -> {ctx, cancel}: also ends at the
//     deadline, with `kErrDeadlineExceeded`; the deadline is a timer of the clock's facility,
//     not a thread;
//   - `WithValue(parent, key, value)`: a context that carries `value` under `key` (any address
//     that is unique to its user, usually of a static object of a file).
//
// Ending a context ends all of its descendants (with the same error and cause), closes its
// `Done()` signal and sets `Err()` for good. Call the cancel function as soon as the work is
// over: it releases the context's timer and its place in the parent. A context whose handles
// and cancel function are all dropped is released as well.
//
// Errors: `Err()` is nothing while the context lives, then kErrCanceled ("context canceled") or
// kErrDeadlineExceeded ("context deadline exceeded", which reports a time-out). `Cause(ctx)`
// is the cause given to a cancel-cause function, else `Err()`.
//
// All operations, and the cancel functions, are safe from any number of tasks at once; calling a
// cancel function again does nothing. Do not close the signal returned by `Done()`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"

namespace qev::base {

namespace detail {
class ContextNode;
struct ContextAccess;

class DeadlineExceededError final : public ErrorImpl {
 public:
  std::string Message() const override { return "context deadline exceeded"; }
  bool Timeout() const override { return true; }
};
}  // namespace detail

inline const Error kErrCanceled = NewError("context canceled");
inline const Error kErrDeadlineExceeded = MakeError<detail::DeadlineExceededError>();

class Context {
 public:
  // The background context.
  Context();

  // Closed when the context ends. DoneSignal::Never() for a context that cannot end.
  DoneSignal Done() const;
  // Nothing while the context lives; why it ended afterwards.
  Error Err() const;
  // The deadline of the context or its nearest ancestor with one; Time{} when there is none.
  Time Deadline() const;
  // The value under key in this context or its nearest ancestor that has one; nullptr if none.
  std::shared_ptr<const void> Value(const void* key) const;

 private:
  friend struct detail::ContextAccess;
  explicit Context(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::ContextNode> node_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error cause)>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// The deadline is read on `clock` (nullptr: the real clock). A deadline that has passed ends the
// context at once; a parent's earlier deadline stays in force.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline,
                                            Clock* clock = nullptr);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           Clock* clock = nullptr);
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

// The cause of the end of ctx (its nearest cancellable ancestor): the cause given to a
// cancel-cause function, else the error it ended with; nothing while ctx lives.
Error Cause(const Context& ctx);

}  // namespace qev::base
