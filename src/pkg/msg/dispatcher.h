// The message dispatcher of a control stream: one task reads messages and hands each to the
// handler of its record type, another writes the messages that any task queues with `Send`.
//
// Lifecycle: built (handlers being registered) -> running (`Run`) -> stopped (a read error, a
// write error or a message read after stopping; the stream is woken with a read deadline of
// now and closed) -> done (`Done()` closes once the read task has ended). A dispatcher never
// runs again; a new login builds a new one.
//
// Threads: `RegisterHandler` before `Run` only; `Send` and `Done` from any number of tasks.
// Handlers run on the read task (and hold up every later message until they return) unless
// wrapped by `AsyncHandler`, which gives each message a task of its own with a small stack; the
// number of those tasks is bounded only by the messages the peer sends and by how long each
// handler takes. A message whose task cannot start (no thread, no memory) is dropped, and one
// whose handler throws (runs out of memory) ends there; both are reported as refusals
// (base/task.h) and the dispatcher goes on. A read or send task that cannot start, or that an
// exception ends, stops the dispatcher as a read error does. The tasks share the dispatcher's
// state, so the Dispatcher object itself may be dropped while they finish; dropping it does not
// stop it. An owner that must not outlive them waits with `Wait`; `AsyncHandler`'s tasks are the
// handler's to wait for.
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>

#include "base/chan.h"
#include "base/error.h"
#include "base/signal.h"
#include "pkg/msg/readwriter.h"

namespace qev::msg {

using Handler = std::function<void(const MessagePtr&)>;

inline constexpr size_t kDispatcherSendQueue = 100;

class Dispatcher {
 public:
  // Dispatches over `rw`; when `rw` is also a base::Conn, stopping sets its read deadline to now
  // and closes it.
  explicit Dispatcher(ReadWriterPtr rw);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Binds `handler` to the record type of `sample`; a later registration replaces it.
  void RegisterHandler(const Message& sample, Handler handler);
  // A handler that runs `handler` on a new small task for every message; `purpose` names what
  // the message asks for in the report of a refusal ("work connection").
  static Handler AsyncHandler(Handler handler, const char* purpose = "message");

  // Starts the send task, then the read task, and returns.
  void Run();
  // Queues `m` (not null) for the send task: nothing, or base::kEOF once the dispatcher has stopped
  // (also when it stops while waiting for room, or just after the message was queued).
  base::Error Send(MessagePtr m);
  // Closed after the read task has ended and the dispatcher has stopped.
  base::DoneSignal Done() const;
  // Waits until the read and send tasks have ended (at once when `Run` was not called); the
  // dispatcher must have stopped or be stopping (its stream ends). Not from a handler that runs
  // on the read task.
  void Wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

inline std::shared_ptr<Dispatcher> NewDispatcher(ReadWriterPtr rw) {
  return std::make_shared<Dispatcher>(std::move(rw));
}

}  // namespace qev::msg
