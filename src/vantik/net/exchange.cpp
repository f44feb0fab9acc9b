#include "base/select.h"
#include "vantik/net/dial.h"

namespace qev::vantik::net {

BindExchange::BindExchange(const base::Context& ctx, base::Conn& conn) : ctx_(ctx), conn_(conn) {
  (void)conn_.SetDeadline(ctx_.Deadline());  // fails only when closed or without deadlines
  base::DoneSignal done = ctx_.Done();
  if (done == base::DoneSignal::Never()) return;
  // Without a task for the watcher (none could start), the exchange still ends by the
  // context's deadline, only not at its cancellation.
  watcher_ = base::TryGo(
                 [&conn = conn_, done, finished = finished_] {
                   if (base::Select(base::DoneCase(done), base::DoneCase(finished)) == 0) {
                     // fails only when closed or without deadlines
                     (void)conn.SetDeadline(base::FromUnixNano(1));
                   }
                 },
                 {.small = true, .purpose = "proxy handshake watcher"})
                 .task;
}

BindExchange::~BindExchange() {
  finished_.Close();
  if (watcher_.Joinable()) watcher_.Join();
  (void)conn_.SetDeadline(base::Time{});  // fails only when closed or without deadlines
}

base::Error BindExchange::Result(base::Error err) const {
  if (!err) return err;
  base::Error ended = ctx_.Err();
  if (ended && !base::IsTimeout(ended)) {
    return base::WrapAllWithText(base::kErrOperationCanceled.Text(),
                                 {base::kErrOperationCanceled, ended});
  }
  return err;
}

}  // namespace qev::vantik::net
