// The core shared by the POSIX socket kinds (internal to base): a non-blocking descriptor with
// deadlines and a close that wakes blocked calls.
//
// Each direction has an eventfd that deadline changes and Close signal, so a thread blocked in
// poll() on the socket wakes, looks at the new state and either waits again or fails. The
// descriptor is closed only once no call is using it any more: every call holds a `Use`, and the
// last one to leave after Close closes the descriptors, so a descriptor number is never reused
// while a thread may still pass it to the system.
//
// Thread-safety: one reader and one writer at a time; Close, the deadline setters and `Use` from
// any thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/conn.h"
#include "base/net_sockaddr.h"
#include "base/net_socket_core.h"

namespace qev::base::net_internal {

// The cause for errno `err` (a sentinel with a fixed text for the common ones).
Error ErrnoCause(int err);
// "<syscall>: <cause of errno>".
Error SyscallErr(const char* syscall, int err);

class Socket {
 public:
  enum class Kind { kStream, kDatagram, kListener };

  struct [[nodiscard]] NewResult {
    std::unique_ptr<Socket> socket;
    Error err;
  };
  // Takes ownership of `fd`, which must be non-blocking and close-on-exec; closes it on failure.
  static NewResult New(int fd, Kind kind);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Marks the socket in use by one call; fails after Close. While a Use lives, fd() stays open.
  using Use = SocketUse<Socket>;

  // These need a live Use. Errors are causes (kErrTimeout, kErrClosed, a SyscallError); end of
  // stream on a stream socket is kEOF.
  IoResult Read(std::span<uint8_t> buf);
  IoResult Write(std::span<const uint8_t> data);
  // Writes what a stream socket takes at once, without waiting (maybe nothing).
  IoResult TryWrite(std::span<const uint8_t> data);
  struct [[nodiscard]] ReadFromResult {
    size_t n = 0;
    SockAddr from;
    Error err;
  };
  // A datagram and its sender.
  ReadFromResult ReadFrom(std::span<uint8_t> buf);
  IoResult WriteTo(std::span<const uint8_t> datagram, const SockAddr& to);
  // Waits until the descriptor is readable (or writable) or fails with the direction's deadline
  // or Close.
  Error WaitRead() { return Wait(true); }
  Error WaitWrite() { return Wait(false); }
  // Fails with kErrTimeout when the direction's deadline has passed.
  Error CheckReadDeadline() const { return read_deadline_.Check(); }
  Error CheckWriteDeadline() const { return write_deadline_.Check(); }

  // The first call closes (the descriptor goes once the last Use ends) and returns success;
  // later calls return kErrClosed.
  Error Close();
  Error SetReadDeadline(Time t) { return SetDeadline(read_deadline_, read_wake_, t); }
  Error SetWriteDeadline(Time t) { return SetDeadline(write_deadline_, write_wake_, t); }
  bool closed() const { return uses_.closed(); }
  int fd() const { return fd_; }

 private:
  friend Use;

  Socket(int fd, int read_wake, int write_wake, Kind kind)
      : fd_(fd), read_wake_(read_wake), write_wake_(write_wake), kind_(kind) {}
  bool Acquire() { return uses_.Acquire(); }
  void Release() {
    if (uses_.Release()) CloseDescriptors();
  }
  void CloseDescriptors();
  Error Wait(bool read);
  Error SetDeadline(Deadline& deadline, int wake, Time t);

  const int fd_;
  const int read_wake_;   // eventfd signalled for the reading side
  const int write_wake_;  // eventfd signalled for the writing side
  const Kind kind_;
  UseCount uses_;
  std::atomic<bool> descriptors_closed_{false};
  Deadline read_deadline_;
  Deadline write_deadline_;
};

// A new socket wrapped in a Socket (non-blocking, close-on-exec).
Socket::NewResult OpenSocket(int family, int type, Socket::Kind kind);
// The socket's own and peer addresses as `network` addresses (empty when unknown).
Addr SocketAddr(int fd, const std::string& network, bool peer);
// setsockopt with an int value; the error names `setsockopt`.
Error SetIntOption(int fd, int level, int name, int value);

}  // namespace qev::base::net_internal
