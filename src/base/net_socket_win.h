// The core shared by the Windows socket kinds (internal to base): an overlapped Winsock socket
// with deadlines and a close that wakes blocked calls.
//
// Reads and writes are overlapped operations, each direction with an event of its own for the
// operation and an auto-reset wake-up event that deadline changes and Close signal. A blocked call
// waits on both; a signal of the operation's event counts once the operation has completed (a
// signal left from an earlier one is taken back), a wake-up makes it look at the new state and
// either wait again or cancel its operation (CancelIoEx) and fail. A cancelled operation that
// completed anyway keeps its result, so no received byte is lost to a deadline. The listener and
// the connect wait for network events (WSAEventSelect) on their own, as no other call uses those
// sockets meanwhile.
//
// A cancel that the system refuses (a layered provider may), or that does not end the operation
// within a grace, ends the socket: it is marked closed, its other calls are woken, and once they
// have left the handle is closed, which ends every operation on it. The call then fails as the
// cancel's reason says, and every later call as on a closed socket.
//
// The socket is closed only once no call is using it any more: every call holds a `Use`, and the
// last one to leave after Close closes the handles, so a handle is never reused while a thread
// may still pass it to the system (a socket ended as above is closed once only the calls whose
// operations wait for that close are left). Every socket is in non-blocking mode, for the layers
// that take its handle and read it without waiting.
//
// Thread-safety: one reader and one writer at a time; Close, the deadline setters and `Use` from
// any thread.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: windows.h would otherwise bring in the old winsock.h.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/conn.h"
#include "base/net_sockaddr.h"
#include "base/net_socket_core.h"

namespace qev::base::net_internal {

// Starts Winsock once for the process; the error when it cannot start.
Error StartWinsock();

// The cause for a Winsock or Win32 error code (a sentinel with a fixed text for the common ones,
// the same texts as on POSIX systems).
Error ErrnoCause(int code);
// "<syscall>: <cause of code>".
Error SyscallErr(const char* syscall, int code);

// UTF-8 text as a wide string for the system calls (invalid bytes as U+FFFD).
std::wstring WideFromUTF8(std::string_view text);

// The socket handle behind a descriptor number handed out by `UDPConn::Fd`, and back. Socket
// handles are kernel handles, whose values fit in 32 bits.
inline int FdOf(SOCKET s) {
  return static_cast<int>(static_cast<intptr_t>(s));
}
inline SOCKET SocketOf(int fd) {
  return static_cast<SOCKET>(static_cast<intptr_t>(fd));
}

// The system calls of the socket cores that tests replace, to show what Wine cannot: a cancel
// that the system refuses, and the connect setting of loopback targets that Wine does not know.
// Read at each use; the defaults are the system's.
struct SocketCalls {
  std::atomic<BOOL(WINAPI*)(HANDLE, LPOVERLAPPED)> cancel_io{::CancelIoEx};
  std::atomic<int(WSAAPI*)(SOCKET, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPWSAOVERLAPPED,
                           LPWSAOVERLAPPED_COMPLETION_ROUTINE)>
      ioctl{::WSAIoctl};
  // How long a cancelled operation may take to end before its socket is ended.
  std::atomic<int64_t> cancel_grace_ms{2000};
};
SocketCalls& Calls();

class Socket {
 public:
  enum class Kind { kStream, kDatagram, kListener };

  struct [[nodiscard]] NewResult {
    std::unique_ptr<Socket> socket;
    Error err;
  };
  // Takes ownership of `s`, which must not be inheritable; puts it in non-blocking mode and
  // closes it on failure.
  static NewResult New(SOCKET s, Kind kind);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Marks the socket in use by one call; fails after Close. While a Use lives, handle() stays
  // open.
  using Use = SocketUse<Socket>;

  // These need a live Use. Errors are causes (kErrTimeout, kErrClosed, a SyscallError); end of
  // stream on a stream socket is kEOF. A datagram longer than the buffer gives the part that
  // fits.
  IoResult Read(std::span<uint8_t> buf);
  IoResult Write(std::span<const uint8_t> data);
  // Writes what a stream socket takes at once, without waiting (maybe nothing).
  IoResult TryWrite(std::span<const uint8_t> data);
  struct [[nodiscard]] ReadFromResult {
    size_t n = 0;
    SockAddr from;
    Error err;
  };
  ReadFromResult ReadFrom(std::span<uint8_t> buf);
  IoResult WriteTo(std::span<const uint8_t> datagram, const SockAddr& to);

  struct [[nodiscard]] AcceptResult {
    SOCKET s = INVALID_SOCKET;
    int code = 0;  // the system's error (0: none), when `err` is a SyscallError
    Error err;
  };
  // Takes the next connection of this listening socket, of address family `family`, as an
  // overlapped operation (a readiness event would have to be re-armed by every accept, and a
  // connection that comes meanwhile may go unannounced): within the reading side's deadline,
  // ended by Close. The new socket is not inheritable and has its addresses.
  AcceptResult Accept(int family);

  // Network events (FD_CONNECT) for the sockets that wait for readiness rather than run
  // overlapped operations: `SelectEvents` watches `events` (0: none; call it before the
  // connect, whose event is not reported afterwards), `WaitNetworkEvent` waits for one of them
  // within the deadline of the writing side, or fails with it or with Close. `code` is the
  // error the system reported with the event (0 for none).
  Error SelectEvents(long events);
  Error WaitNetworkEvent(long events, int* code);
  // Fails with kErrTimeout when the direction's deadline has passed.
  Error CheckReadDeadline() const { return read_.deadline.Check(); }
  Error CheckWriteDeadline() const { return write_.deadline.Check(); }

  // The first call closes (the handle goes once the last Use ends) and returns success; later
  // calls return kErrClosed.
  Error Close();
  Error SetReadDeadline(Time t) { return SetDeadline(read_, t); }
  Error SetWriteDeadline(Time t) { return SetDeadline(write_, t); }
  bool closed() const { return uses_.closed(); }
  SOCKET handle() const { return s_; }

 private:
  friend Use;

  // One direction: its deadline, the event of its overlapped operation and its wake-up.
  struct Side {
    Deadline deadline;
    WSAEVENT io = WSA_INVALID_EVENT;  // manual reset, signalled when the operation completes
    HANDLE wake = nullptr;            // auto reset, signalled by Close and earlier deadlines
  };

  // What an overlapped operation gave: the bytes moved, the system's code (0: success) and the
  // reason it was cancelled (kErrTimeout, kErrClosed), if it was.
  struct OpResult {
    size_t n = 0;
    int code = 0;
    Error cancelled;
  };

  Socket(SOCKET s, Kind kind) : s_(s), kind_(kind) {}
  bool Acquire() { return uses_.Acquire(); }
  void Release() {
    if (uses_.Release()) CloseHandles();
  }
  void CloseHandles();
  // Starts an overlapped operation with `start` (which returns the call's result) and waits for
  // it on `side`, cancelling it on Close or when the side's deadline passes.
  template <class Start>
  OpResult Run(Side& side, Start start);
  // Waits for the operation `ov` begun on `side` to end, cancelling it on Close or when the
  // side's deadline passes; the error when it had to be cancelled. `ended_socket` tells that the
  // cancel failed and the socket was ended to end the operation.
  Error WaitOperation(Side& side, WSAOVERLAPPED& ov, bool* ended_socket);
  // Whether `ov` begun on `side` has completed (its result written).
  static bool Completed(Side& side, const WSAOVERLAPPED& ov);
  // Waits up to `ms` for `ov` to complete.
  static bool AwaitCompleted(Side& side, const WSAOVERLAPPED& ov, DWORD ms);
  // Cancels `ov` and waits for it to end; false when it took ending the socket.
  bool Cancel(Side& side, WSAOVERLAPPED& ov);
  // Ends the socket so that the system ends `ov`, and waits for that.
  void EndForOperation(Side& side, WSAOVERLAPPED& ov);
  void CloseSocketHandle();
  // The time to wait on `side` in milliseconds (INFINITE for no deadline), or kErrTimeout or
  // kErrClosed when waiting is over.
  Error WaitTime(const Side& side, DWORD* ms) const;
  Error SetDeadline(Side& side, Time t);
  // The result of the read `r` into a buffer of `size`; failures name `syscall`.
  IoResult ReadResult(const OpResult& r, size_t size, const char* syscall) const;

  const SOCKET s_;
  const Kind kind_;
  Side read_;
  Side write_;
  UseCount uses_;
  std::atomic<uint64_t> ending_{0};  // calls waiting for the close that ends their operation
  std::atomic<bool> socket_closed_{false};
  std::atomic<bool> handles_closed_{false};
};

// Whether a failed datagram call reports the peer's port-unreachable: Windows says
// WSAECONNRESET; Wine passes on the POSIX error of its host as WSAECONNREFUSED.
inline bool PeerRefused(int code) {
  return code == WSAECONNRESET || code == WSAECONNREFUSED;
}
// Whether a failed datagram receive leaves more datagrams to read: a datagram longer than the
// room is dropped, and an ICMP error reported late belongs to an earlier send, not to this read.
// WSAECONNRESET is the peer's port-unreachable (sockets without a peer of their own are told not
// to report it, see the UDP sockets); WSAENETRESET a time-to-live that ran out on the way.
inline bool SkippableReceiveError(int code) {
  return code == WSAEMSGSIZE || code == WSAECONNRESET || code == WSAENETRESET ||
         code == WSAECONNREFUSED;
}

struct [[nodiscard]] WakeSocketResult {
  SOCKET s = INVALID_SOCKET;  // the caller's to close
  Error err;                  // a SyscallError naming the call that failed
};
// A datagram socket on the IPv4 loopback connected to itself (non-blocking, not inheritable):
// a byte it sends makes it readable, so that it wakes a WSAPoll that watches it. Winsock must
// have been started.
WakeSocketResult OpenWakeSocket();

// A new overlapped socket wrapped in a Socket (non-blocking, not inheritable).
Socket::NewResult OpenSocket(int family, int type, Socket::Kind kind);
// The socket's own and peer addresses as `network` addresses (empty when unknown).
Addr SocketAddr(SOCKET s, const std::string& network, bool peer);
// setsockopt with an int value; the error names `setsockopt`.
Error SetIntOption(SOCKET s, int level, int name, int value);

}  // namespace qev::base::net_internal
