// Connections: the `Conn` interface every stream kind implements, listeners, and the error
// values of network operations.
//
// The contract of a `Conn`:
//  - `Read` returns at least one byte or an error; end of stream is `kEOF` itself. It reads
//    nothing ahead of what it returns to its caller beyond what the kind must buffer.
//  - `Write` accepts every byte or returns an error with the count written.
//  - Deadlines are absolute wall-clock times (`Time{}` means none). A deadline applies to a call
//    already blocked, and setting it to now or the past wakes that call at once with a time-out
//    (`kErrTimeout`, "i/o timeout", unless the kind says otherwise). A passed deadline fails
//    every later call at once until it is moved or cleared.
//  - `Close` may be called from any thread at any time, any number of times; it wakes every call
//    blocked on the connection. Use after close fails with `kErrClosed` (or the kind's own).
//  - One reader and one writer may work at the same time; the setters and `Close` may be called
//    concurrently with both. Several concurrent readers (or writers) are not supported.
//
// A kind that cannot provide deadlines returns `kErrDeadlineNotSupported` from the setters (the
// default implementation below).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/addr.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace qev::base {

class Conn : public Reader, public Writer, public Closer {
 public:
  IoResult Read(std::span<uint8_t> buf) override = 0;
  IoResult Write(std::span<const uint8_t> data) override = 0;
  Error Close() override = 0;

  virtual Addr LocalAddr() const { return {}; }
  virtual Addr RemoteAddr() const { return {}; }
  // Sets both deadlines: the read deadline first, then the write deadline.
  virtual Error SetDeadline(Time t);
  virtual Error SetReadDeadline(Time t);
  virtual Error SetWriteDeadline(Time t);
};
using ConnPtr = std::shared_ptr<Conn>;

struct [[nodiscard]] ConnResult {
  ConnPtr conn;
  Error err;
};

// A connection whose received bytes can be handed to their consumer on the task that receives
// them (a multiplexer stream: its session's receive task), so that the consumer's own task is
// woken only for what it must do itself.
//
// The consumer installs a sink and then, each time it has nothing in hand, waits in
// `WaitReadable` instead of a read. While it waits there, the sink is given the bytes that wait,
// in order, as they arrive, and the task sleeps on. The sink must not block: it consumes a
// prefix of what it is given and says whether the rest needs the consumer's task (its work would
// block, or it met something only the task's own reads handle). A rest it leaves without asking
// for the task (the start of a record whose end has not come) is given to it again, with what
// follows, once more arrives. Once `WaitReadable` returns, the bytes the sink did not take are
// read as usual, in order; while the task reads, the sink is not called. The sink and the
// consumer's task therefore never run at the same time, and each sees what the other did.
class SinkConn {
 public:
  struct Taken {
    size_t n = 0;       // bytes consumed from the front of what was given
    bool wake = false;  // the rest needs the consumer's task
  };
  using Sink = std::function<Taken(std::span<const uint8_t> waiting)>;

  virtual ~SinkConn() = default;
  // Installs the sink before the first WaitReadable; it serves until the connection ends. Called
  // by the consumer's task.
  virtual void SetSink(Sink sink) = 0;
  // Waits as a read waits (deadline, Close and end of stream included) until bytes wait that the
  // sink left for the task, or the stream has ended or failed: a read then returns at once. No
  // error means "read now"; the read reports the end or the failure itself. A passed read
  // deadline returns the kind's time-out error.
  virtual Error WaitReadable() = 0;
};

// A connection whose writes its transport can send ahead of bulk data (a stream of a
// multiplexed session). The writer of traffic that waits badly, such as datagrams carried over
// a stream for a game, says so once, and its writes then keep their place ahead of bulk however
// large they are.
class UrgentConn {
 public:
  virtual ~UrgentConn() = default;
  // From now on every write goes ahead of bulk data. Safe from any task.
  virtual void SetUrgent() = 0;
};

// A connection that can write without waiting.
class TryWriter {
 public:
  virtual ~TryWriter() = default;
  // Writes, without waiting, as many bytes of `data` as the connection takes at once (maybe
  // none), in order with every other write. A failure it meets is kept and reported by the next
  // Write, and it then takes nothing more. Not concurrently with Write.
  virtual size_t TryWrite(std::span<const uint8_t> data) = 0;
};

// A source of incoming connections. `Close` may be called from any thread and wakes a blocked
// `Accept`, which then fails (with `kErrClosed` for the socket listeners).
class Listener {
 public:
  virtual ~Listener() = default;
  virtual ConnResult Accept() = 0;
  virtual Error Close() = 0;
  virtual base::Addr Addr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// An error that reports a time-out (`IsTimeout`), for deadline errors of any kind.
class TimeoutError : public ErrorImpl {
 public:
  explicit TimeoutError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  bool Timeout() const override { return true; }

 private:
  std::string text_;
};

// A new sentinel with the given text that reports a time-out.
inline Error NewTimeoutError(std::string text) {
  return MakeError<TimeoutError>(std::move(text));
}

// A deadline passed.
inline const Error kErrTimeout = NewTimeoutError("i/o timeout");
// The connection or listener was closed locally.
inline const Error kErrClosed = NewError("use of closed network connection");
// The kind has no deadlines.
inline const Error kErrDeadlineNotSupported = NewError("deadline not supported");
// A dial ended by its context.
inline const Error kErrOperationCanceled = NewError("operation was canceled");

// Causes reported by the operating system, with fixed texts on every platform.
inline const Error kErrConnRefused = NewError("connection refused");
inline const Error kErrConnReset = NewError("connection reset by peer");
inline const Error kErrConnAborted = NewError("software caused connection abort");
inline const Error kErrBrokenPipe = NewError("broken pipe");
inline const Error kErrNoRoute = NewError("no route to host");
inline const Error kErrNetUnreachable = NewError("network is unreachable");
inline const Error kErrConnTimedOut = NewTimeoutError("connection timed out");
inline const Error kErrAddrInUse = NewError("address already in use");
inline const Error kErrAddrNotAvail = NewError("cannot assign requested address");
inline const Error kErrPermission = NewError("permission denied");
inline const Error kErrMsgSize = NewError("message too long");
inline const Error kErrNotFound = NewError("no such file or directory");
inline const Error kErrNoSuchHost = NewError("no such host");
// Out of descriptors (the process's or the system's); an accept may succeed again later.
inline const Error kErrTooManyOpenFiles = NewError("too many open files");
inline const Error kErrTooManyOpenFilesInSystem = NewError("too many open files in system");

// Whether a failed Accept may succeed when tried again: out of descriptors, or a connection that
// ended before it was taken. A listener's loop pauses and tries again rather than ending, so that
// a flood that runs the process out of descriptors does not close the listener for good.
inline bool IsTemporaryAcceptError(const Error& err) {
  return Is(err, kErrTooManyOpenFiles) || Is(err, kErrTooManyOpenFilesInSystem) ||
         Is(err, kErrConnAborted);
}

// A failed call of the operating system: "<syscall>: <cause>", e.g. "connect: connection refused".
class SyscallError : public ErrorImpl {
 public:
  SyscallError(std::string syscall, Error cause)
      : syscall_(std::move(syscall)), cause_(std::move(cause)) {}
  std::string Message() const override { return syscall_ + ": " + cause_.Text(); }
  std::vector<Error> Causes() const override { return {cause_}; }
  const std::string& syscall() const { return syscall_; }

 private:
  std::string syscall_;
  Error cause_;
};

// A failed network operation: "<op> <net> <source>-><addr>: <cause>", the parts that are empty
// left out ("dial tcp 127.0.0.1:9: connect: connection refused", "set wrap: deadline not
// supported"). Matches whatever its cause matches and reports a time-out when its cause does.
class OpError : public ErrorImpl {
 public:
  OpError(std::string op, std::string net, base::Addr source, base::Addr addr, Error cause)
      : op_(std::move(op)),
        net_(std::move(net)),
        source_(std::move(source)),
        addr_(std::move(addr)),
        cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<Error> Causes() const override { return {cause_}; }
  bool Timeout() const override { return IsTimeout(cause_); }

  const std::string& op() const { return op_; }
  const std::string& net() const { return net_; }
  const base::Addr& source() const { return source_; }
  const base::Addr& addr() const { return addr_; }
  const Error& cause() const { return cause_; }

 private:
  std::string op_;
  std::string net_;
  base::Addr source_;
  base::Addr addr_;
  Error cause_;
};

// An OpError of `op` on a connection with the given addresses (source is left out when empty).
Error NewOpError(std::string op, std::string net, base::Addr source, base::Addr addr, Error cause);

}  // namespace qev::base
