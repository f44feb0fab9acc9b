#include "pkg/msg/dispatcher.h"

#include <mutex>
#include <optional>

#include "base/conn.h"
#include "base/select.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"

namespace qev::msg {

namespace {
constexpr const char* kPurpose = "control message dispatcher";
}  // namespace

struct Dispatcher::State {
  explicit State(ReadWriterPtr r) : rw(std::move(r)), send_ch(kDispatcherSendQueue) {}

  // Stops once: closes the stop signal, wakes a blocked read and closes the stream.
  void Stop() {
    std::call_once(stop_once, [this] {
      stop.Close();
      if (auto* conn = dynamic_cast<base::Conn*>(rw.get())) {
        (void)conn->SetReadDeadline(base::Now());  // fails only when closed or without deadlines
        (void)conn->Close();                       // nothing to do if closing fails
      }
    });
  }

  void ReadLoop() {
    for (;;) {
      MessagePtr m;
      if (rw->ReadMsg(&m)) break;
      if (stop.IsClosed()) break;  // the message just read is dropped
      auto it = handlers.find(&m->Type());
      // A handler that throws (out of memory) ends its own work; the next message is read.
      if (it != handlers.end()) (void)base::GuardWork("control message", [&] { it->second(m); });
    }
    Stop();
    done.Close();
  }

  void SendLoop() {
    for (;;) {
      std::optional<MessagePtr> m;
      if (base::Select(base::DoneCase(stop), base::RecvCase(send_ch, &m)) == 0) return;
      if (!m) return;  // the queue is never closed; kept for safety
      if (rw->WriteMsg(**m)) {
        Stop();
        return;
      }
    }
  }

  ReadWriterPtr rw;
  // The read and send tasks: told Done once each has ended and let go of the state.
  const std::shared_ptr<base::WaitGroup> tasks = std::make_shared<base::WaitGroup>();
  base::Chan<MessagePtr> send_ch;
  base::DoneSignal done;  // closed when the read task has ended
  base::DoneSignal stop;  // closed when the dispatcher stops
  std::once_flag stop_once;
  std::unordered_map<const MessageType*, Handler> handlers;  // fixed before Run
};

Dispatcher::Dispatcher(ReadWriterPtr rw) : state_(std::make_shared<State>(std::move(rw))) {}

void Dispatcher::RegisterHandler(const Message& sample, Handler handler) {
  state_->handlers[&sample.Type()] = std::move(handler);
}

Handler Dispatcher::AsyncHandler(Handler handler, const char* purpose) {
  return [handler = std::move(handler), purpose](const MessagePtr& m) {
    // A message whose task cannot start is dropped (TryGo reports it); the read task goes on.
    (void)base::TryGo([handler, m, purpose] { base::GuardWork(purpose, [&] { handler(m); }); },
                      base::TaskOptions{.small = true, .purpose = purpose});
  };
}

void Dispatcher::Run() {
  const std::shared_ptr<base::WaitGroup> tasks = state_->tasks;
  // Without either task the dispatcher cannot go on: it stops, and done closes as after a read
  // error. An exception that ends either loop (out of memory) stops it the same way.
  tasks->Add(2);  // a refused start tells the group Done itself
  base::TaskResult send = base::TryGo(
      [s = state_] {
        if (!base::GuardWork(kPurpose, [&] { s->SendLoop(); })) s->Stop();
      },
      base::TaskOptions{.group = tasks, .purpose = kPurpose});
  if (send.err) state_->Stop();
  base::TaskResult read = base::TryGo(
      [s = state_] {
        if (!base::GuardWork(kPurpose, [&] { s->ReadLoop(); })) {
          s->Stop();
          s->done.Close();
        }
      },
      base::TaskOptions{.group = tasks, .purpose = kPurpose});
  if (read.err) {
    state_->Stop();
    state_->done.Close();
  }
}

void Dispatcher::Wait() {
  state_->tasks->Wait();
}

base::Error Dispatcher::Send(MessagePtr m) {
  State& s = *state_;
  if (s.stop.IsClosed()) return base::kEOF;
  if (base::Select(base::SendCase(s.send_ch, std::move(m)), base::DoneCase(s.stop)) == 1) {
    return base::kEOF;
  }
  if (s.stop.IsClosed()) return base::kEOF;  // queued, but it may never be written
  return {};
}

base::DoneSignal Dispatcher::Done() const {
  return state_->done;
}

}  // namespace qev::msg
