/*
 * Implements the parts of the connection adapters that decide something: which address or deadline
 * target answers, which of several closers does the work, and when gathered bytes go out. In a
 * batch, Write appends to a buffer that WriteGathered empties into the inner connection, and the
 * first failure stays in batch_err_ until FlushBatch hands it out.
 */
#include "pkg/util/net/conn.h"
#include "base/mutex.h"

#include <utility>

namespace qev::util::net {
namespace {

base::Error DeadlineNotSupported() {
  return base::NewOpError("set", "wrap", {}, {}, base::kErrDeadlineNotSupported);
}

// The empty address of the TCP kind, for a stream with no connection under it.
base::Addr EmptyTCPAddr() {
  return base::Addr("tcp", "");
}

}  // namespace

base::Addr WrapReadWriteCloserConn::LocalAddr() const {
  return underConn_ ? underConn_->LocalAddr() : EmptyTCPAddr();
}

base::Addr WrapReadWriteCloserConn::RemoteAddr() const {
  {
    // The inner block copies the override under the lock and releases it before the connection
    // underneath is asked.
    base::MutexLock lock(mu_);
    if (remoteAddr_) return *remoteAddr_;
  }
  return underConn_ ? underConn_->RemoteAddr() : EmptyTCPAddr();
}

void WrapReadWriteCloserConn::SetRemoteAddr(base::Addr addr) {
  base::MutexLock lock(mu_);
  remoteAddr_ = std::move(addr);
}

base::Error WrapReadWriteCloserConn::SetDeadline(base::Time t) {
  return underConn_ ? underConn_->SetDeadline(t) : DeadlineNotSupported();
}

base::Error WrapReadWriteCloserConn::SetReadDeadline(base::Time t) {
  return underConn_ ? underConn_->SetReadDeadline(t) : DeadlineNotSupported();
}

base::Error WrapReadWriteCloserConn::SetWriteDeadline(base::Time t) {
  return underConn_ ? underConn_->SetWriteDeadline(t) : DeadlineNotSupported();
}

std::shared_ptr<WrapReadWriteCloserConn> WrapReadWriteCloserToConn(base::ConnPtr stream,
                                                                   base::ConnPtr under) {
  return std::make_shared<WrapReadWriteCloserConn>(std::move(stream), std::move(under));
}

base::Error CloseNotifyConn::CloseWithError(base::Error err) {
  // exchange returns the old value, so of several simultaneous closers just one sees 0 and goes
  // on.
  if (closeFlag_.exchange(1, std::memory_order_acq_rel) == 1) return {};
  // The connection is closed before the callback runs, so the callback finds it already closed.
  base::Error result = inner()->Close();
  if (closeFn_) closeFn_(std::move(err));
  return result;
}

std::shared_ptr<CloseNotifyConn> WrapCloseNotifyConn(base::ConnPtr conn,
                                                     std::function<void(base::Error)> close_fn) {
  return std::make_shared<CloseNotifyConn>(std::move(conn), std::move(close_fn));
}

base::IoResult BatchWriteConn::Write(std::span<const uint8_t> data) {
  if (!batching_) return inner()->Write(data);
  // After a failure the rest of the batch is refused with 0 bytes taken, so nothing follows the
  // gap on the wire.
  if (batch_err_) return {0, batch_err_};
  gathered_.insert(gathered_.end(), data.begin(), data.end());
  // The bound is tested after appending, so one write may exceed it: 65535 bytes held plus 2 go
  // out as 65537. A failure here shows at the next Write or at the flush, not in this result.
  if (gathered_.size() >= kBatchFlushBytes) WriteGathered();
  return {data.size(), {}};
}

void BatchWriteConn::WriteGathered() {
  if (!gathered_.empty() && !batch_err_) {
    base::IoResult r = inner()->Write(gathered_);
    // A short count without an error would lose the tail unnoticed, so it becomes an error.
    if (!r.err && r.n < gathered_.size()) r.err = base::kErrShortWrite;
    batch_err_ = r.err;
  }
  // Cleared after a failure too, so that bytes of a failed batch cannot enter the next one.
  gathered_.clear();
}

base::Error BatchWriteConn::FlushBatch() {
  WriteGathered();
  batching_ = false;
  // A batch far larger than usual gives its room back.
  if (gathered_.capacity() > 2 * kBatchFlushBytes) std::vector<uint8_t>().swap(gathered_);
  // Hands out the failure and resets it in one step; left in place, it would refuse writes in the
  // next batch.
  return std::exchange(batch_err_, {});
}

}  // namespace qev::util::net
