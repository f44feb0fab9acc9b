/*
 * Sends runs of UDP datagrams as one WSASendMsg call and hands the datagrams of coalesced receives
 * out one at a time. Socket options, sends and receives go through the replaceable pointers of
 * Offload(). CoalescedReceiver::Next first empties buffer_ and only then asks the system for more,
 * so from_ stays valid for each datagram left of the same receive.
 */
#include "base/udp_offload_win.h"

#include <cstring>

namespace qev::base::net_internal {
namespace {

// The system's WSARecvMsg, found once.
LPFN_WSARECVMSG SystemRecvMsg(SOCKET s) {
  // Tasks that get here together may each do the lookup and store what they found. A failed lookup
  // stores nothing, so the next call asks the system again.
  static std::atomic<LPFN_WSARECVMSG> found{nullptr};
  LPFN_WSARECVMSG fn = found.load(std::memory_order_acquire);
  if (fn != nullptr) return fn;
  GUID id = WSAID_WSARECVMSG;
  DWORD got = 0;
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &got,
                 nullptr, nullptr) != 0) {
    return nullptr;
  }
  found.store(fn, std::memory_order_release);
  return fn;
}

LPFN_WSARECVMSG RecvMsg(SOCKET s) {
  // A pointer set in Offload() wins. The one found by SystemRecvMsg is kept there and not written
  // back to recv_msg, so clearing recv_msg brings the system's function back.
  LPFN_WSARECVMSG fn = Offload().recv_msg.load(std::memory_order_relaxed);
  return fn != nullptr ? fn : SystemRecvMsg(s);
}

}  // namespace

OffloadCalls& Offload() {
  static OffloadCalls* calls = new OffloadCalls;  // lives as long as the process
  return *calls;
}

// Reads the option only to learn whether the system knows it. The value is not looked at: a
// segment size of 0 still means yes.
bool CanSegmentSends(SOCKET s) {
  DWORD value = 0;
  int len = sizeof value;
  return Offload().getsockopt.load(std::memory_order_relaxed)(
             s, IPPROTO_UDP, kUdpSendMsgSize, reinterpret_cast<char*>(&value), &len) == 0;
}

int SendSegmented(SOCKET s, std::span<const WSABUF> datagrams, DWORD segment, const sockaddr* to,
                  int to_len) {
  // The buffer is accessed as a WSACMSGHDR, so it needs that type's alignment, and WSA_CMSG_SPACE
  // adds the header and padding to the four bytes of the size.
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(DWORD))] = {};
  WSAMSG msg{};
  msg.name = const_cast<sockaddr*>(to);
  msg.namelen = to != nullptr ? to_len : 0;
  msg.lpBuffers = const_cast<WSABUF*>(datagrams.data());
  msg.dwBufferCount = static_cast<DWORD>(datagrams.size());
  msg.Control.buf = control;
  msg.Control.len = sizeof control;
  // WSA_CMSG_FIRSTHDR works from Control.buf and Control.len and gives null for a length below one
  // header, so both must be set before this.
  WSACMSGHDR* cm = WSA_CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = IPPROTO_UDP;
  cm->cmsg_type = kUdpSendMsgSize;
  cm->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
  std::memcpy(WSA_CMSG_DATA(cm), &segment, sizeof segment);
  DWORD sent = 0;
  if (Offload().send_msg.load(std::memory_order_relaxed)(s, &msg, 0, &sent, nullptr, nullptr) ==
      0) {
    return 0;
  }
  return ::WSAGetLastError();
}

bool SegmentationRefused(int code) {
  return code == WSAEINVAL || code == WSAEOPNOTSUPP || code == WSAENOPROTOOPT;
}

bool CoalescedReceiver::Enable(SOCKET s) {
  const DWORD max = kMaxCoalescedBytes;
  return Offload().setsockopt.load(std::memory_order_relaxed)(
             s, IPPROTO_UDP, kUdpRecvMaxCoalescedSize, reinterpret_cast<const char*>(&max),
             sizeof max) == 0;
}

void CoalescedReceiver::Disable(SOCKET s) {
  const DWORD off = 0;
  (void)Offload().setsockopt.load(std::memory_order_relaxed)(
      s, IPPROTO_UDP, kUdpRecvMaxCoalescedSize, reinterpret_cast<const char*>(&off), sizeof off);
}

bool CoalescedReceiver::Next(SOCKET s, std::span<uint8_t> out, size_t* n, SockAddr* from,
                             int* code) {
  for (;;) {
    if (buffer_.Next(out, n)) {
      *from = from_;
      return true;
    }
    LPFN_WSARECVMSG recv_msg = RecvMsg(s);
    if (recv_msg == nullptr) {
      *code = WSAEOPNOTSUPP;
      return false;
    }
    std::span<uint8_t> room = buffer_.room();
    WSABUF buf{static_cast<ULONG>(room.size()), reinterpret_cast<char*>(room.data())};
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(DWORD))] = {};
    WSAMSG msg{};
    // The receive before left the length of its sender's address here. Without the reset, the 16
    // bytes of an IPv4 address would leave too little room for the 28 of an IPv6 one.
    from_.len = sizeof from_.storage;
    msg.name = from_.get();
    msg.namelen = from_.len;
    msg.lpBuffers = &buf;
    msg.dwBufferCount = 1;
    msg.Control.buf = control;
    msg.Control.len = sizeof control;
    DWORD got = 0;
    if (recv_msg(s, &msg, &got, nullptr, nullptr) != 0) {
      *code = ::WSAGetLastError();
      return false;
    }
    from_.len = msg.namelen;
    // A coalesced buffer carries its datagrams' size; a single datagram carries none.
    DWORD segment = 0;
    for (WSACMSGHDR* cm = WSA_CMSG_FIRSTHDR(&msg); cm != nullptr; cm = WSA_CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == kUdpCoalescedInfo &&
          cm->cmsg_len >= WSA_CMSG_LEN(sizeof(DWORD))) {
        std::memcpy(&segment, WSA_CMSG_DATA(cm), sizeof segment);
      }
    }
    // A datagram cut short (longer than the buffer) is dropped whole, as the system reports it.
    if ((msg.dwFlags & MSG_TRUNC) != 0) {
      *code = WSAEMSGSIZE;
      return false;
    }
    // The loop goes round to hand out the first datagram. If that yields none, because the
    // datagram was empty or each was longer than `out`, it receives again.
    buffer_.Fill(got, segment);
  }
}

}  // namespace qev::base::net_internal
