#include "base/net_socket_win.h"

#include <afunix.h>
#include <mswsock.h>
#include <netioapi.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/timer_resolution.h"

namespace qev::base::net_internal {
namespace {

// Causes by Winsock and Win32 code. The texts are those of the POSIX build for the same
// conditions, so that a message reads the same on every platform; each is made once, so that it
// stays matchable with Is.
const std::vector<std::pair<int, Error>>& CodeTable() {
  static const auto* table = [] {
    const Error invalid = NewError("invalid argument");
    const Error too_many = kErrTooManyOpenFiles;
    const Error no_buffers = NewError("no buffer space available");
    const Error no_memory = NewError("cannot allocate memory");
    const Error not_supported = NewError("operation not supported");
    return new std::vector<std::pair<int, Error>>{
        {WSAECONNREFUSED, kErrConnRefused},
        {WSAECONNRESET, kErrConnReset},
        {WSAECONNABORTED, kErrConnAborted},
        {WSAESHUTDOWN, kErrBrokenPipe},
        {WSAEHOSTUNREACH, kErrNoRoute},
        {WSAENETUNREACH, kErrNetUnreachable},
        {WSAETIMEDOUT, kErrConnTimedOut},
        {WSAEADDRINUSE, kErrAddrInUse},
        {WSAEADDRNOTAVAIL, kErrAddrNotAvail},
        {WSAEACCES, kErrPermission},
        {WSAEMSGSIZE, kErrMsgSize},
        {WSAEINVAL, invalid},
        {WSAEFAULT, NewError("bad address")},
        {WSAEAFNOSUPPORT, NewError("address family not supported by protocol")},
        {WSAEPFNOSUPPORT, NewError("protocol family not supported")},
        {WSAEPROTONOSUPPORT, NewError("protocol not supported")},
        {WSAESOCKTNOSUPPORT, NewError("socket type not supported")},
        {WSAEMFILE, too_many},
        {WSAENOBUFS, no_buffers},
        {WSAENOTCONN, NewError("transport endpoint is not connected")},
        {WSAEISCONN, NewError("transport endpoint is already connected")},
        {WSAEDESTADDRREQ, NewError("destination address required")},
        {WSAENETDOWN, NewError("network is down")},
        {WSAENETRESET, NewError("network dropped connection on reset")},
        {WSAEHOSTDOWN, NewError("host is down")},
        {WSAENOTSOCK, NewError("socket operation on non-socket")},
        {WSAEOPNOTSUPP, not_supported},
        {WSAENOPROTOOPT, NewError("protocol not available")},
        {WSAEWOULDBLOCK, NewError("resource temporarily unavailable")},
        {WSAENAMETOOLONG, NewError("file name too long")},
        {WSAEINTR, NewError("interrupted system call")},
        {WSANOTINITIALISED, NewError("network subsystem not started")},
        {WSAEPROVIDERFAILEDINIT, NewError("network subsystem not started")},
        {ERROR_FILE_NOT_FOUND, kErrNotFound},
        {ERROR_PATH_NOT_FOUND, kErrNotFound},
        {ERROR_INVALID_NAME, kErrNotFound},
        {ERROR_BAD_NETPATH, kErrNotFound},
        {ERROR_ACCESS_DENIED, kErrPermission},
        {ERROR_SHARING_VIOLATION, NewError("the file is in use by another process")},
        {ERROR_LOCK_VIOLATION, NewError("the file is locked by another process")},
        {ERROR_FILENAME_EXCED_RANGE, NewError("file name too long")},
        {ERROR_DIRECTORY, NewError("not a directory")},
        {ERROR_WRITE_PROTECT, NewError("read-only file system")},
        {ERROR_TOO_MANY_OPEN_FILES, too_many},
        {ERROR_NOT_ENOUGH_MEMORY, no_memory},
        {ERROR_OUTOFMEMORY, no_memory},
        {ERROR_INVALID_PARAMETER, invalid},
        {ERROR_NOT_SUPPORTED, not_supported},
        {ERROR_BROKEN_PIPE, kErrBrokenPipe},
        {ERROR_NO_DATA, kErrBrokenPipe},
        {ERROR_NETNAME_DELETED, kErrConnReset},
        {ERROR_CONNECTION_REFUSED, kErrConnRefused},
        {ERROR_CONNECTION_ABORTED, kErrConnAborted},
        {ERROR_HOST_UNREACHABLE, kErrNoRoute},
        {ERROR_NETWORK_UNREACHABLE, kErrNetUnreachable},
        {ERROR_SEM_TIMEOUT, kErrConnTimedOut},
    };
  }();
  return *table;
}

// The system's own text for a code without a fixed one, in the lower case of the other texts.
std::string SystemText(int code) {
  wchar_t* text = nullptr;
  DWORD n = 0;
  // English where the system has it, like the fixed texts; else the system's own language.
  for (DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n > 0) break;
  }
  std::string out;
  if (n > 0 && text != nullptr) {
    int len =
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(std::max(len, 0)));
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  }
  if (text != nullptr) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
    out.pop_back();
  }
  if (out.empty()) return "winapi error #" + std::to_string(code);
  if (out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

bool IsCancelled(int code) {
  return code == WSA_OPERATION_ABORTED || code == ERROR_OPERATION_ABORTED;
}

// How often a call whose operation waits for its socket's end looks whether the socket's other
// calls have left, so that the handle can go.
constexpr DWORD kEndingPollMs = 10;

}  // namespace

SocketCalls& Calls() {
  static SocketCalls* calls = new SocketCalls;  // lives as long as the process
  return *calls;
}

Error StartWinsock() {
  static const int code = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (code == 0) return {};
  static const Error* err = new Error(SyscallErr("WSAStartup", code));
  return *err;
}

WakeSocketResult OpenWakeSocket() {
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return {INVALID_SOCKET, SyscallErr("socket", ::WSAGetLastError())};
  auto fail = [&](const char* call) {
    Error err = SyscallErr(call, ::WSAGetLastError());
    ::closesocket(s);
    return WakeSocketResult{INVALID_SOCKET, err};
  };
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return fail("ioctlsocket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) return fail("bind");
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail("getsockname");
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) return fail("connect");
  return {s, {}};
}

std::wstring WideFromUTF8(std::string_view text) {
  if (text.empty()) return L"";
  int len =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(std::max(len, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), len);
  return out;
}

Error ErrnoCause(int code) {
  for (const auto& [known, cause] : CodeTable()) {
    if (known == code) return cause;
  }
  return NewError(SystemText(code));
}

Error SyscallErr(const char* syscall, int code) {
  return MakeError<SyscallError>(syscall, ErrnoCause(code));
}

Socket::NewResult Socket::New(SOCKET s, Kind kind) {
  std::unique_ptr<Socket> sock(new Socket(s, kind));
  for (Side* side : {&sock->read_, &sock->write_}) {
    side->io = ::WSACreateEvent();
    side->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (side->io == WSA_INVALID_EVENT || side->wake == nullptr) {
      return {nullptr, SyscallErr("CreateEvent", static_cast<int>(::GetLastError()))};
    }
  }
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    return {nullptr, SyscallErr("ioctlsocket", ::WSAGetLastError())};
  }
  return {std::move(sock), {}};
}

Socket::~Socket() {
  CloseHandles();
}

void Socket::CloseSocketHandle() {
  if (!socket_closed_.exchange(true, std::memory_order_acq_rel)) ::closesocket(s_);
}

void Socket::CloseHandles() {
  if (handles_closed_.exchange(true, std::memory_order_acq_rel)) return;
  CloseSocketHandle();
  for (Side* side : {&read_, &write_}) {
    if (side->io != WSA_INVALID_EVENT) ::WSACloseEvent(side->io);
    if (side->wake != nullptr) ::CloseHandle(side->wake);
  }
}

Error Socket::Close() {
  // Holding a Use keeps the events open while they are signalled.
  Use use(*this);
  if (!use || !uses_.MarkClosed()) return kErrClosed;
  ::SetEvent(read_.wake);
  ::SetEvent(write_.wake);
  return {};
}

Error Socket::SetDeadline(Side& side, Time t) {
  Use use(*this);
  if (!use) return kErrClosed;
  if (side.deadline.Set(t)) ::SetEvent(side.wake);
  return {};
}

Error Socket::WaitTime(const Side& side, DWORD* ms) const {
  if (closed()) return kErrClosed;
  *ms = INFINITE;
  if (int64_t left = side.deadline.Left(); left >= 0) {
    if (left == 0) return kErrTimeout;
    *ms = WaitMillis(left);
  }
  return {};
}

bool Socket::Completed(Side& side, const WSAOVERLAPPED& ov) {
  if (HasOverlappedIoCompleted(&ov)) return true;
  // A signal left from an earlier operation: taken back, and looked at again, since the system
  // writes an operation's result before it signals the event.
  ::ResetEvent(side.io);
  return HasOverlappedIoCompleted(&ov);
}

bool Socket::AwaitCompleted(Side& side, const WSAOVERLAPPED& ov, DWORD ms) {
  const ULONGLONG until = ::GetTickCount64() + ms;
  for (;;) {
    if (Completed(side, ov)) return true;
    const ULONGLONG now = ::GetTickCount64();
    if (now >= until) return false;
    if (::WaitForSingleObject(side.io, static_cast<DWORD>(until - now)) == WAIT_FAILED) {
      return false;
    }
  }
}

Error Socket::WaitOperation(Side& side, WSAOVERLAPPED& ov, bool* ended_socket) {
  for (;;) {
    DWORD ms = 0;
    Error why = WaitTime(side, &ms);
    if (!why) {
      HANDLE events[2] = {side.io, side.wake};
      DWORD r = ::WaitForMultipleObjects(2, events, FALSE, ms);
      if (r == WAIT_OBJECT_0 && Completed(side, ov)) return {};
      // A wake-up, the time limit or a stale signal: look at the state again.
      if (r != WAIT_FAILED) continue;
      why = SyscallErr("WaitForMultipleObjects", static_cast<int>(::GetLastError()));
    }
    *ended_socket = !Cancel(side, ov);
    return why;
  }
}

bool Socket::Cancel(Side& side, WSAOVERLAPPED& ov) {
  const SocketCalls& calls = Calls();
  if (calls.cancel_io.load(std::memory_order_relaxed)(reinterpret_cast<HANDLE>(s_), &ov)) {
    // Cancelled: the operation ends at once, or completes anyway, unless the system (a layered
    // provider) only said so.
    const int64_t grace = calls.cancel_grace_ms.load(std::memory_order_relaxed);
    if (AwaitCompleted(side, ov, static_cast<DWORD>(grace))) return true;
  } else if (::GetLastError() == ERROR_NOT_FOUND && Completed(side, ov)) {
    return true;  // it completed before the cancel
  }
  // Refused, or not known to the system while it still shows pending.
  EndForOperation(side, ov);
  return false;
}

void Socket::EndForOperation(Side& side, WSAOVERLAPPED& ov) {
  (void)uses_.MarkClosed();  // it may be marked already: Close came first
  ::SetEvent(read_.wake);
  ::SetEvent(write_.wake);
  ending_.fetch_add(1, std::memory_order_acq_rel);
  // The other calls wake and leave, or come to wait here too; then no call can pass the handle
  // to the system any more, and closing it ends every operation on it.
  while (!Completed(side, ov)) {
    if (uses_.live() <= ending_.load(std::memory_order_acquire)) CloseSocketHandle();
    if (::WaitForSingleObject(side.io, kEndingPollMs) == WAIT_FAILED) break;
  }
  ending_.fetch_sub(1, std::memory_order_acq_rel);
}

template <class Start>
Socket::OpResult Socket::Run(Side& side, Start start) {
  WSAOVERLAPPED ov{};
  ov.hEvent = side.io;  // cleared by the system as the operation starts
  OpResult out;
  if (start(&ov) != 0) {
    int code = ::WSAGetLastError();
    if (code != WSA_IO_PENDING) {
      out.code = code;
      return out;
    }
    bool ended_socket = false;
    out.cancelled = WaitOperation(side, ov, &ended_socket);
    // The operation has ended with the socket's handle, which gives no result any more.
    if (ended_socket) return out;
  }
  // The operation has ended: its result is there without waiting.
  DWORD n = 0;
  DWORD flags = 0;
  if (!::WSAGetOverlappedResult(s_, &ov, &n, FALSE, &flags)) out.code = ::WSAGetLastError();
  out.n = n;
  // An operation that completed before the cancel took effect keeps its result.
  if (!IsCancelled(out.code)) out.cancelled = Error();
  return out;
}

IoResult Socket::ReadResult(const OpResult& r, size_t size, const char* syscall) const {
  if (r.cancelled) return {r.n, r.cancelled};
  // A datagram longer than the buffer: the part that fits, the rest dropped.
  if (r.code == WSAEMSGSIZE && kind_ == Kind::kDatagram) return {size, {}};
  // ICMP port unreachable reported to a connected datagram socket.
  if (r.code == WSAECONNRESET && kind_ == Kind::kDatagram) {
    return {0, SyscallErr(syscall, WSAECONNREFUSED)};
  }
  if (r.code != 0) return {0, SyscallErr(syscall, r.code)};
  if (r.n == 0 && kind_ == Kind::kStream && size > 0) return {0, kEOF};
  return {r.n, {}};
}

IoResult Socket::Read(std::span<uint8_t> buf) {
  if (Error err = CheckReadDeadline()) return {0, err};
  if (buf.empty() && kind_ == Kind::kStream) return {0, {}};
  WSABUF wb{static_cast<ULONG>(std::min<size_t>(buf.size(), ULONG_MAX)),
            reinterpret_cast<char*>(buf.data())};
  OpResult r = Run(read_, [&](WSAOVERLAPPED* ov) {
    DWORD flags = 0;
    return ::WSARecv(s_, &wb, 1, nullptr, &flags, ov, nullptr);
  });
  return ReadResult(r, wb.len, "read");
}

Socket::ReadFromResult Socket::ReadFrom(std::span<uint8_t> buf) {
  ReadFromResult out;
  if (Error err = CheckReadDeadline()) {
    out.err = err;
    return out;
  }
  WSABUF wb{static_cast<ULONG>(std::min<size_t>(buf.size(), ULONG_MAX)),
            reinterpret_cast<char*>(buf.data())};
  out.from.len = sizeof out.from.storage;
  OpResult r = Run(read_, [&](WSAOVERLAPPED* ov) {
    DWORD flags = 0;
    return ::WSARecvFrom(s_, &wb, 1, nullptr, &flags, out.from.get(), &out.from.len, ov, nullptr);
  });
  IoResult got = ReadResult(r, wb.len, "recvfrom");
  out.n = got.n;
  out.err = got.err;
  return out;
}

IoResult Socket::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  for (;;) {
    if (Error err = CheckWriteDeadline()) return {done, err};
    if (data.empty() && kind_ == Kind::kStream) return {0, {}};  // an empty datagram is sent
    WSABUF wb{static_cast<ULONG>(std::min<size_t>(data.size() - done, ULONG_MAX)),
              const_cast<char*>(reinterpret_cast<const char*>(data.data() + done))};
    OpResult r = Run(
        write_, [&](WSAOVERLAPPED* ov) { return ::WSASend(s_, &wb, 1, nullptr, 0, ov, nullptr); });
    done += r.n;
    if (r.cancelled) return {done, r.cancelled};
    if (r.code != 0) return {done, SyscallErr("write", r.code)};
    // A datagram goes whole or not at all; a stream may take part of the bytes.
    if (kind_ == Kind::kDatagram || done == data.size()) return {done, {}};
  }
}

IoResult Socket::TryWrite(std::span<const uint8_t> data) {
  if (Error err = CheckWriteDeadline()) return {0, err};
  // Every socket here is non-blocking (New), so a plain send takes what fits and never waits;
  // the overlapped calls of Read and Write are not affected by that mode.
  size_t done = 0;
  while (done < data.size()) {
    const int len = static_cast<int>(std::min<size_t>(data.size() - done, INT_MAX));
    const int n = ::send(s_, reinterpret_cast<const char*>(data.data() + done), len, 0);
    if (n != SOCKET_ERROR) {
      done += static_cast<size_t>(n);
      continue;
    }
    const int code = ::WSAGetLastError();
    if (code == WSAEWOULDBLOCK) break;
    return {done, SyscallErr("write", code)};
  }
  return {done, {}};
}

IoResult Socket::WriteTo(std::span<const uint8_t> datagram, const SockAddr& to) {
  if (Error err = CheckWriteDeadline()) return {0, err};
  WSABUF wb{static_cast<ULONG>(std::min<size_t>(datagram.size(), ULONG_MAX)),
            const_cast<char*>(reinterpret_cast<const char*>(datagram.data()))};
  OpResult r = Run(write_, [&](WSAOVERLAPPED* ov) {
    return ::WSASendTo(s_, &wb, 1, nullptr, 0, to.get(), to.len, ov, nullptr);
  });
  if (r.cancelled) return {r.n, r.cancelled};
  if (r.code != 0) return {0, SyscallErr("sendto", r.code)};
  return {r.n, {}};
}

Socket::AcceptResult Socket::Accept(int family) {
  AcceptResult out;
  if ((out.err = CheckReadDeadline())) return out;
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, 0, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    out.code = ::WSAGetLastError();
    out.err = SyscallErr("socket", out.code);
    return out;
  }
  // Room for both addresses, each its size and 16 bytes as the call wants; no data is read.
  constexpr DWORD kAddrRoom = sizeof(sockaddr_storage) + 16;
  char addrs[2 * kAddrRoom];
  OpResult r = Run(read_, [&](WSAOVERLAPPED* ov) {
    DWORD got = 0;
    return ::AcceptEx(s_, s, addrs, 0, kAddrRoom, kAddrRoom, &got, ov) ? 0 : SOCKET_ERROR;
  });
  if (r.cancelled || r.code != 0) {
    ::closesocket(s);
    out.code = r.code;
    out.err = r.cancelled ? r.cancelled : SyscallErr("accept", r.code);
    return out;
  }
  // The new socket takes over the listener's settings, and with them its addresses.
  if (::setsockopt(s, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&s_),
                   sizeof s_) != 0) {
    out.code = ::WSAGetLastError();
    out.err = SyscallErr("setsockopt", out.code);
    ::closesocket(s);
    return out;
  }
  out.s = s;
  return out;
}

Error Socket::SelectEvents(long events) {
  if (::WSAEventSelect(s_, events != 0 ? write_.io : nullptr, events) != 0) {
    return SyscallErr("WSAEventSelect", ::WSAGetLastError());
  }
  return {};
}

Error Socket::WaitNetworkEvent(long events, int* code) {
  Side& side = write_;
  *code = 0;
  for (;;) {
    DWORD ms = 0;
    if (Error err = WaitTime(side, &ms)) return err;
    HANDLE handles[2] = {side.io, side.wake};
    DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, ms);
    if (r == WAIT_FAILED) {
      return SyscallErr("WaitForMultipleObjects", static_cast<int>(::GetLastError()));
    }
    if (r != WAIT_OBJECT_0) continue;
    WSANETWORKEVENTS happened{};
    if (::WSAEnumNetworkEvents(s_, side.io, &happened) != 0) {
      return SyscallErr("WSAEnumNetworkEvents", ::WSAGetLastError());
    }
    long seen = happened.lNetworkEvents & events;
    if (seen & FD_CONNECT) *code = happened.iErrorCode[FD_CONNECT_BIT];
    if (seen != 0) return {};
  }
}

Socket::NewResult OpenSocket(int family, int type, Socket::Kind kind) {
  if (Error err = StartWinsock()) return {nullptr, err};
  SOCKET s =
      ::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return {nullptr, SyscallErr("socket", ::WSAGetLastError())};
  return Socket::New(s, kind);
}

Addr SocketAddr(SOCKET s, const std::string& network, bool peer) {
  SockAddr sa;
  sa.len = sizeof sa.storage;
  int rc = peer ? ::getpeername(s, sa.get(), &sa.len) : ::getsockname(s, sa.get(), &sa.len);
  if (rc != 0) return Addr(network, "");
  return AddrOf(sa, network);
}

Error SetIntOption(SOCKET s, int level, int name, int value) {
  if (::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return SyscallErr("setsockopt", ::WSAGetLastError());
  }
  return {};
}

}  // namespace qev::base::net_internal
