/*
 * Runs blocking-style socket calls over a non-blocking descriptor. Each transfer tries the system
 * call first and, when it would block, sleeps in Wait, which polls the socket together with that
 * direction's eventfd; TryWrite alone returns instead of waiting. Close and earlier deadlines
 * change the shared state first and then signal the eventfd, so a woken thread sees the new state.
 * Failures pass through SyscallErr, which maps errno to a fixed cause. The descriptors are closed
 * when the last use of a closed socket ends, or by the destructor.
 */
#include "base/net_socket_posix.h"

#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qev::base::net_internal {
namespace {

// Causes by errno. The texts are fixed here rather than taken from strerror, whose wording
// varies between systems; each is made once, so that it stays matchable with Is.
const std::vector<std::pair<int, Error>>& ErrnoTable() {
  // Built on the first call and never freed, so the causes stay usable while other static objects
  // are destroyed at exit.
  static const auto* table = new std::vector<std::pair<int, Error>>{
      {ECONNREFUSED, kErrConnRefused},
      {ECONNRESET, kErrConnReset},
      {ECONNABORTED, kErrConnAborted},
      {EPIPE, kErrBrokenPipe},
      {EHOSTUNREACH, kErrNoRoute},
      {ENETUNREACH, kErrNetUnreachable},
      {ETIMEDOUT, kErrConnTimedOut},
      {EADDRINUSE, kErrAddrInUse},
      {EADDRNOTAVAIL, kErrAddrNotAvail},
      {EACCES, kErrPermission},
      {EMSGSIZE, kErrMsgSize},
      {ENOENT, kErrNotFound},
      {EPERM, NewError("operation not permitted")},
      {EINVAL, NewError("invalid argument")},
      {EAFNOSUPPORT, NewError("address family not supported by protocol")},
      {EPROTONOSUPPORT, NewError("protocol not supported")},
      {EMFILE, kErrTooManyOpenFiles},
      {ENFILE, kErrTooManyOpenFilesInSystem},
      {ENOBUFS, NewError("no buffer space available")},
      {ENOMEM, NewError("cannot allocate memory")},
      {ENOTCONN, NewError("transport endpoint is not connected")},
      {EISCONN, NewError("transport endpoint is already connected")},
      {EDESTADDRREQ, NewError("destination address required")},
      {ENETDOWN, NewError("network is down")},
      {EHOSTDOWN, NewError("host is down")},
      {ENOTSOCK, NewError("socket operation on non-socket")},
      {EOPNOTSUPP, NewError("operation not supported")},
      {ENOPROTOOPT, NewError("protocol not available")},
      {EAGAIN, NewError("resource temporarily unavailable")},
      {ENAMETOOLONG, NewError("file name too long")},
      {ENOTDIR, NewError("not a directory")},
      {EROFS, NewError("read-only file system")},
      {EEXIST, NewError("file exists")},
      {EISDIR, NewError("is a directory")},
      {ENOTEMPTY, NewError("directory not empty")},
      {ENOSPC, NewError("no space left on device")},
      {EIO, NewError("input/output error")},
  };
  return *table;
}

// Milliseconds for poll(), rounded up so that waking early never spins.
int PollTimeout(int64_t left_ns) {
  // For example, 1 ns left becomes 1 ms and 1,500,000 ns becomes 2 ms. Rounding down would give 0
  // just before the deadline, and Wait would loop without sleeping.
  int64_t ms = (left_ns + 999'999) / 1'000'000;
  // Capping is harmless because Wait computes the time left again after each poll.
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Adds one to the eventfd's counter, which makes it readable. Should the counter be full, the
// write fails with EAGAIN and the loop ends, but the eventfd is readable anyway.
void Signal(int wake) {
  uint64_t one = 1;
  while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// One read resets the counter to zero however many signals it holds. The eventfd is non-blocking,
// so an empty one returns at once.
void Drain(int wake) {
  uint64_t count;
  while (::read(wake, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace

Error ErrnoCause(int err) {
  for (const auto& [code, cause] : ErrnoTable()) {
    if (code == err) return cause;
  }
  // Made afresh on each call, so unlike the table's entries it is no fixed cause to match against.
  return NewError("errno " + std::to_string(err));
}

Error SyscallErr(const char* syscall, int err) {
  return MakeError<SyscallError>(syscall, ErrnoCause(err));
}

Socket::NewResult Socket::New(int fd, Kind kind) {
  int rd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The second eventfd is tried only after the first succeeds, so a negative wr covers both
  // failures.
  int wr = rd < 0 ? -1 : ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wr < 0) {
    // Saved first, since the close calls below may overwrite errno.
    int err = errno;
    if (rd >= 0) ::close(rd);
    ::close(fd);
    return {nullptr, SyscallErr("eventfd", err)};
  }
  return {std::unique_ptr<Socket>(new Socket(fd, rd, wr, kind)), {}};
}

Socket::~Socket() {
  CloseDescriptors();
}

void Socket::CloseDescriptors() {
  // Both the last Release and the destructor come here. Only the first may close, as a second
  // close could hit a number the system has since given to another file.
  if (descriptors_closed_.exchange(true, std::memory_order_acq_rel)) return;
  ::close(fd_);
  ::close(read_wake_);
  ::close(write_wake_);
}

Error Socket::Close() {
  // Holding a Use keeps the eventfds open while they are signalled.
  Use use(*this);
  // Either test can fail: the socket was closed before this call, or another closer marked it in
  // between. When no other call is running, this Use is the last one, and its end closes the
  // descriptors.
  if (!use || !uses_.MarkClosed()) return kErrClosed;
  // Signalled after the mark, so that a woken waiter finds closed() true instead of going back to
  // sleep.
  Signal(read_wake_);
  Signal(write_wake_);
  return {};
}

Error Socket::SetDeadline(Deadline& deadline, int wake, Time t) {
  Use use(*this);
  if (!use) return kErrClosed;
  // With a waiter sleeping until 10s, a change to 5s signals it; a change to 20s does not, as it
  // wakes at 10s, sees the new deadline and sleeps again.
  if (deadline.Set(t)) Signal(wake);
  return {};
}

// Expects one waiter per direction: Drain consumes the signal, so a second waiter about to poll
// could miss it.
Error Socket::Wait(bool read) {
  const Deadline& deadline = read ? read_deadline_ : write_deadline_;
  const int wake = read ? read_wake_ : write_wake_;
  for (;;) {
    // Tested before the deadline, so a closed socket reports kErrClosed even when its time has
    // also run out.
    if (closed()) return kErrClosed;
    // Stays -1, which poll takes as no limit, when there is no deadline.
    int timeout = -1;
    if (int64_t left = deadline.Left(); left >= 0) {
      if (left == 0) return kErrTimeout;
      timeout = PollTimeout(left);
    }
    pollfd fds[2] = {{fd_, static_cast<short>(read ? POLLIN : POLLOUT), 0}, {wake, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return SyscallErr("poll", errno);
    }
    // Drained before the state is looked at again. A signal that arrives after the drain leaves
    // the eventfd readable, so the next poll returns at once.
    if (fds[1].revents != 0) Drain(wake);
    // Ready, or an error or hang-up the next call reports: either way the caller tries again.
    if (fds[0].revents != 0 && !closed()) return {};
  }
}

IoResult Socket::Read(std::span<uint8_t> buf) {
  for (;;) {
    // Checked before recv, so a passed deadline fails the call even if data is ready. Close is
    // noticed only in WaitRead.
    if (Error err = CheckReadDeadline()) return {0, err};
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) {
      // Zero bytes mean end of stream only if the buffer had room; for a datagram socket they are
      // an empty datagram.
      if (kind_ == Kind::kStream && !buf.empty()) return {0, kEOF};
      return {0, {}};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, SyscallErr("read", errno)};
    if (Error err = WaitRead()) return {0, err};
  }
}

// On failure the count tells how much was sent: if 4 of 10 bytes go out and the deadline then
// passes, the result is 4 with kErrTimeout.
IoResult Socket::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  for (;;) {
    if (Error err = CheckWriteDeadline()) return {done, err};
    if (data.empty() && kind_ == Kind::kStream) return {0, {}};  // an empty datagram is sent
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could end
    // the process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      // A datagram goes whole or not at all; a stream may take part of the bytes.
      if (kind_ == Kind::kDatagram || done == data.size()) return {done, {}};
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {done, SyscallErr("write", errno)};
    if (Error err = WaitWrite()) return {done, err};
  }
}

IoResult Socket::TryWrite(std::span<const uint8_t> data) {
  if (Error err = CheckWriteDeadline()) return {0, err};
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // A full send buffer is no error here; the caller learns from the count what is left to send.
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return {done, SyscallErr("write", errno)};
  }
  return {done, {}};
}

Socket::ReadFromResult Socket::ReadFrom(std::span<uint8_t> buf) {
  ReadFromResult out;
  for (;;) {
    if ((out.err = CheckReadDeadline())) return out;
    // recvfrom takes the capacity here and overwrites it with the sender's address size, so it is
    // set again on each pass.
    out.from.len = sizeof out.from.storage;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, out.from.get(), &out.from.len);
    if (n >= 0) {
      out.n = static_cast<size_t>(n);
      return out;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      out.err = SyscallErr("recvfrom", errno);
      return out;
    }
    if ((out.err = WaitRead())) return out;
  }
}

// A datagram is sent whole, so a retry starts from the beginning and no offset is kept.
IoResult Socket::WriteTo(std::span<const uint8_t> datagram, const SockAddr& to) {
  for (;;) {
    if (Error err = CheckWriteDeadline()) return {0, err};
    ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, to.get(), to.len);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, SyscallErr("sendto", errno)};
    if (Error err = WaitWrite()) return {0, err};
  }
}

Socket::NewResult OpenSocket(int family, int type, Socket::Kind kind) {
  // Setting both flags at creation leaves no moment in which a concurrent fork and exec could
  // inherit the descriptor. Without SOCK_NONBLOCK the calls would block in the system, beyond the
  // reach of deadlines and Close.
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, SyscallErr("socket", errno)};
  return Socket::New(fd, kind);
}

Addr SocketAddr(int fd, const std::string& network, bool peer) {
  SockAddr sa;
  sa.len = sizeof sa.storage;
  int rc = peer ? ::getpeername(fd, sa.get(), &sa.len) : ::getsockname(fd, sa.get(), &sa.len);
  // Happens, for example, when the peer of an unconnected socket is asked for.
  if (rc != 0) return Addr(network, "");
  return AddrOf(sa, network);
}

Error SetIntOption(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return SyscallErr("setsockopt", errno);
  }
  return {};
}

}  // namespace qev::base::net_internal
