// Stream utilities of every data path: a reader, a writer and a close function joined into one
// stream, the two-way copy that carries a work connection, and the encryption and compression
// layers a proxy may ask for.
//
// `ReadWriteCloser` is a `base::Conn` whose reads go to its reader and whose writes go to its
// writer; it has no addresses and no deadlines (the setters fail with kErrDeadlineNotSupported).
// `Close` runs the close function at most once, outside the lock, however many tasks call it;
// reads and writes are not stopped by the flag and reach the reader and writer, which report
// their own closed state. The reader and writer are kept alive by the stream.
//
// `Join` copies both ways between two streams on two tasks (one of them the caller's) until
// either direction ends, then closes both: every stream given to it must make a repeated and
// concurrent `Close` harmless. It returns when both directions have ended.
//
// `WithEncryption` puts AES-128-CFB (vantik/crypto) over a stream; `WithCompressionFromPool` puts
// the Snappy framing format over one, with a reader and writer from the pools, given back by the
// recycle function once the stream is finished with (after `Join` has returned; the stream is
// not used afterwards, its calls then fail with kErrClosed). Each keeps the stream under it
// alive and closes it from its own `Close`.
//
// Thread-safety: one reader and one writer at a time on every stream; `Close` from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/conn.h"
#include "base/error.h"
#include "base/io.h"
#include "base/mutex.h"

namespace qev::vantik::io {

using CloseFn = std::function<base::Error()>;

class ReadWriteCloser final : public base::Conn {
 public:
  // `close_fn` may be empty.
  ReadWriteCloser(std::shared_ptr<base::Reader> r, std::shared_ptr<base::Writer> w,
                  CloseFn close_fn)
      : close_fn_(std::move(close_fn)), r_(std::move(r)), w_(std::move(w)) {}

  base::IoResult Read(std::span<uint8_t> buf) override { return r_->Read(buf); }
  base::IoResult Write(std::span<const uint8_t> data) override { return w_->Write(data); }
  // The close function's result on the first call; no error on every later call.
  base::Error Close() override;

 private:
  CloseFn close_fn_;  // declared first: what it keeps alive outlives the reader and writer
  std::shared_ptr<base::Reader> r_;
  std::shared_ptr<base::Writer> w_;
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
};

std::shared_ptr<ReadWriteCloser> WrapReadWriteCloser(std::shared_ptr<base::Reader> r,
                                                     std::shared_ptr<base::Writer> w,
                                                     CloseFn close_fn);

// The pooled buffer each copy direction of Join reads into while data flows; a direction that
// waits for its source gives it back and waits with 1 KiB of its stack instead. Its size leaves
// room for a multiplexer frame's 12-byte header within the 16384 bytes of one TLS record, so
// that a chunk copied onto a multiplexed stream over TLS is sealed as one record, not as a full
// one and one of 12 bytes.
inline constexpr size_t kJoinBufferSize = 16384 - 12;

struct JoinResult {
  int64_t inCount = 0;   // bytes copied from b into a
  int64_t outCount = 0;  // bytes copied from a into b
  // The errors that ended the directions, b-to-a first; empty when both ended at end of stream.
  std::vector<base::Error> errs;
};

// Copies b into a and a into b until either direction ends, then closes both. A write that takes
// fewer bytes than given without an error ends its direction with kErrShortWrite. When the task
// of the second direction cannot start, both are closed at once and the error (base::
// kErrTaskStart) is the only one returned.
JoinResult Join(base::ConnPtr a, base::ConnPtr b);

struct [[nodiscard]] StreamResult {
  base::ConnPtr stream;
  base::Error err;
};

// A stream over `s` that encrypts what is written and decrypts what is read with `key`. Fails
// only when the writer cannot be built (no IV), with that error; `s` is not closed then.
StreamResult WithEncryption(base::ConnPtr s, std::string_view key);

struct CompressedStream {
  base::ConnPtr stream;
  std::function<void()> recycle;  // gives the Snappy reader and writer back; flushes nothing
};

CompressedStream WithCompressionFromPool(base::ConnPtr s);

}  // namespace qev::vantik::io
