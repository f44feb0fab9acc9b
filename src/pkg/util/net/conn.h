// Connection adapters: a protected or compressed stream presented as a connection, a
// connection that reports its own closing, and one that gathers several writes into one.
//
// `WrapReadWriteCloserConn` reads, writes and closes through its stream. Its addresses and
// deadlines are those of the connection under the stream when there is one; without one, the
// addresses are the empty TCP-kind address ("<nil>") and the deadline setters fail with the
// operation error "set wrap: deadline not supported". `SetRemoteAddr` overrides the remote
// address. Both keep the stream and the connection under it alive.
//
// `CloseNotifyConn` passes every call to its connection; the first of `Close` and
// `CloseWithError` closes it and then calls the close function (with no error, or the error
// given), exactly once however many tasks close at the same moment. Later closes return no error
// and call nothing.
//
// `BatchWriteConn` passes every call to its connection, except that the writes between
// `BeginBatch` and `FlushBatch` are gathered and go out as one write, so that several small
// messages cost the layers underneath one write (one frame of a multiplexer stream, one TLS
// record, one segment) instead of one each. A write inside a batch takes its bytes and reports
// success; `FlushBatch` writes them and reports the result. A batch that grows past
// kBatchFlushBytes is written out at that point, so that it holds a bounded amount. Writes
// outside a batch go straight through.
//
// Thread-safety: as the connection under them; `SetRemoteAddr`, `Close` and `CloseWithError`
// from any thread. A batch belongs to the one writing task.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/conn.h"
#include "base/conn_wrapper.h"
#include "base/mutex.h"

namespace qev::util::net {

class WrapReadWriteCloserConn final : public base::Conn {
 public:
  // `under` may be null.
  WrapReadWriteCloserConn(base::ConnPtr stream, base::ConnPtr under)
      : stream_(std::move(stream)), underConn_(std::move(under)) {}

  base::IoResult Read(std::span<uint8_t> buf) override { return stream_->Read(buf); }
  base::IoResult Write(std::span<const uint8_t> data) override { return stream_->Write(data); }
  base::Error Close() override { return stream_->Close(); }
  base::Addr LocalAddr() const override;
  base::Addr RemoteAddr() const override;
  void SetRemoteAddr(base::Addr addr);
  base::Error SetDeadline(base::Time t) override;
  base::Error SetReadDeadline(base::Time t) override;
  base::Error SetWriteDeadline(base::Time t) override;

 private:
  const base::ConnPtr stream_;
  const base::ConnPtr underConn_;
  mutable base::Mutex mu_;
  std::optional<base::Addr> remoteAddr_ GUARDED_BY(mu_);  // the override
};

std::shared_ptr<WrapReadWriteCloserConn> WrapReadWriteCloserToConn(base::ConnPtr stream,
                                                                   base::ConnPtr under);

class CloseNotifyConn final : public base::ConnWrapper {
 public:
  // `close_fn` may be empty.
  CloseNotifyConn(base::ConnPtr conn, std::function<void(base::Error)> close_fn)
      : ConnWrapper(std::move(conn)), closeFn_(std::move(close_fn)) {}

  base::Error Close() override { return CloseWithError({}); }
  // The connection's close result on the first close; no error afterwards.
  base::Error CloseWithError(base::Error err);

 private:
  std::atomic<int32_t> closeFlag_{0};  // 0 open, 1 closed
  const std::function<void(base::Error)> closeFn_;
};

std::shared_ptr<CloseNotifyConn> WrapCloseNotifyConn(base::ConnPtr conn,
                                                     std::function<void(base::Error)> close_fn);

class BatchWriteConn final : public base::ConnWrapper {
 public:
  static constexpr size_t kBatchFlushBytes = 64 * 1024;

  explicit BatchWriteConn(base::ConnPtr conn) : ConnWrapper(std::move(conn)) {}

  // Writes that follow are gathered until FlushBatch.
  void BeginBatch() { batching_ = true; }
  // Writes what the batch gathered in one write and ends the batch; the first failure of the
  // batch (a write made when it grew too large included), or none.
  base::Error FlushBatch();

  base::IoResult Write(std::span<const uint8_t> data) override;

 private:
  // Writes the gathered bytes; keeps the first failure of the batch.
  void WriteGathered();

  // The writing task's:
  bool batching_ = false;
  std::vector<uint8_t> gathered_;
  base::Error batch_err_;
};

}  // namespace qev::util::net
