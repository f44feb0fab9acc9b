// StreamImpl: the blocking calls of a stream, on condition variables under the endpoint lock.
#include <algorithm>

#include "base/conn.h"
#include "platform/quic/engine.h"
#include "platform/quic/errors.h"

namespace qev::platform::quic::internal {

StreamImpl::StreamImpl(std::shared_ptr<ConnImpl> conn, int64_t id)
    : conn_(std::move(conn)), id_(id) {}

// A requested FIN counts as pending even with no bytes left: with written_ and sent_ both 10, this
// stays true until fin_sent_ is set.
bool StreamImpl::HasPending() const {
  if (write_canceled_ || write_stopped_) return false;
  return sent_ < written_ || (fin_requested_ && !fin_sent_);
}

// Waits at most once. True means "check again", not that something arrived: a spurious wakeup or a
// deadline reached during the wait also returns true, so callers must loop.
bool StreamImpl::WaitUntil(std::condition_variable& cv, Lock& lock, base::Time deadline) {
  if (base::IsZero(deadline)) {
    cv.wait(lock.Native());
    return true;
  }
  if (base::Now() >= deadline) return false;
  cv.wait_until(lock.Native(), deadline);
  return true;
}

// The order of checks decides what the caller sees. A reset discards bytes still buffered, while a
// FIN, a closed connection or a passed deadline is reported after they have been read. An empty
// `buf` returns at once when data is buffered, and otherwise waits like any other read.
base::IoResult StreamImpl::Read(std::span<uint8_t> buf) {
  Lock lock(conn_->ep_->mu);
  for (;;) {
    if (read_canceled_) return {0, base::kErrClosed};
    if (reset_code_) {
      return {0, base::MakeError<StreamError>(id_, StreamError::Kind::kReset, *reset_code_)};
    }
    if (!recv_.empty()) {
      if (buf.empty()) return {0, {}};
      size_t n = recv_.Read(buf);
      conn_->OnStreamConsumed(this, n);
      return {n, {}};
    }
    if (fin_received_) {
      if (!eof_delivered_) {
        eof_delivered_ = true;
        conn_->MaybeReturnCredit(this);
      }
      return {0, base::kEOF};
    }
    if (conn_->closed_) return {0, conn_->close_err_};
    if (!base::IsZero(read_deadline_) && base::Now() >= read_deadline_)
      return {0, base::kErrTimeout};
    WaitUntil(read_cv_, lock, read_deadline_);
  }
}

// Blocks until all of `data` is buffered, not until it is sent. On an error the count tells how
// much was already accepted, and those bytes stay queued.
base::IoResult StreamImpl::Write(std::span<const uint8_t> data) {
  Lock lock(conn_->ep_->mu);
  size_t total = 0;
  for (;;) {
    if (fin_requested_ || write_canceled_) return {total, base::kErrClosed};
    if (write_stopped_) {
      return {total, base::MakeError<StreamError>(id_, StreamError::Kind::kStopped, stop_code_)};
    }
    if (conn_->closed_) return {total, conn_->close_err_};
    if (!base::IsZero(write_deadline_) && base::Now() >= write_deadline_)
      return {total, base::kErrTimeout};
    if (total == data.size()) return {total, {}};
    // Bytes sent but not yet acknowledged still take up room. With room for 10 and 25 to write, 10
    // are appended, then the loop waits for acknowledgements before taking more.
    size_t buffered = static_cast<size_t>(written_ - acked_);
    if (buffered < kSendBuffer) {
      size_t n = std::min(kSendBuffer - buffered, data.size() - total);
      send_.Append(data.subspan(total, n));
      written_ += n;
      total += n;
      if (written_ - sent_ > kSmallBacklog) bulk_ = true;
      conn_->Schedule(this);
      if (total == data.size()) return {total, {}};
      continue;
    }
    WaitUntil(write_cv_, lock, write_deadline_);
  }
}

base::Error StreamImpl::CloseWrite() {
  Lock lock(conn_->ep_->mu);
  if (fin_requested_ || write_canceled_) return {};
  fin_requested_ = true;
  conn_->Schedule(this);
  conn_->MaybeReturnCredit(this);
  // A Write blocked for room wakes here, finds fin_requested_ set and returns kErrClosed with its
  // partial count.
  Notify();
  return {};
}

void StreamImpl::CancelRead(uint64_t code) {
  Lock lock(conn_->ep_->mu);
  if (read_canceled_) return;
  read_canceled_ = true;
  if (!conn_->closed_) {
    // Unread bytes still hold connection-wide flow control credit. Give it back before Clear()
    // makes the size 0, or the other streams would lose that much window.
    ngtcp2_conn_extend_max_offset(conn_->conn_, recv_.size());
    if (!engine_closed_ && !fin_received_ && !reset_code_)
      ngtcp2_conn_shutdown_stream_read(conn_->conn_, id_, code);
    conn_->ep_->Wake();
  }
  recv_.Clear();
  conn_->MaybeReturnCredit(this);
  Notify();
}

void StreamImpl::CancelWrite(uint64_t code) {
  Lock lock(conn_->ep_->mu);
  if (write_canceled_ || fin_sent_) {
    // After a FIN went out there is nothing left to abandon once it is acknowledged; a reset
    // would still be allowed, so send one when data is outstanding.
    if (write_canceled_ || acked_ == written_) return;
  }
  // From here HasPending() is false, so buffered bytes not yet sent are dropped.
  write_canceled_ = true;
  if (!conn_->closed_ && !engine_closed_) {
    ngtcp2_conn_shutdown_stream_write(conn_->conn_, id_, code);
    conn_->ep_->Wake();
  }
  conn_->MaybeReturnCredit(this);
  Notify();
}

void StreamImpl::SetReadDeadline(base::Time t) {
  Lock lock(conn_->ep_->mu);
  read_deadline_ = t;
  // A blocked Read has to loop to pick up the new deadline; a zero time lets it wait without
  // limit.
  Notify();
}

void StreamImpl::SetWriteDeadline(base::Time t) {
  Lock lock(conn_->ep_->mu);
  write_deadline_ = t;
  Notify();
}

void StreamImpl::SetUrgent() {
  Lock lock(conn_->ep_->mu);
  urgent_ = true;  // a stream already in the bulk list moves at the next datagram
}

}  // namespace qev::platform::quic::internal
