// UDP send segmentation and receive coalescing on Windows (internal to base and the platform's
// datagram layers, KCP's and QUIC's).
//
// Where the system offers them (recent Windows versions; each socket is asked), one call sends a
// run of datagrams of one size to one peer (the last may be shorter; WSASendMsg with
// UDP_SEND_MSG_SIZE), and one call receives several waiting datagrams of one peer in one buffer
// with their size (UDP_RECV_MAX_COALESCED_SIZE, then WSARecvMsg, which reports the size in
// UDP_COALESCED_INFO). Each saves the system call, and the stack's walk, of
// every datagram but the first of a run. Where the system refuses (older systems, Wine), each
// datagram is a call of its own as before.
//
// A socket that receives coalesced datagrams must be read only through a CoalescedReceiver: a
// plain read would take a coalesced buffer for one datagram. Turn it off before the socket goes
// back to other readers.
//
// The calls are made through `OffloadCalls`, which tests replace to give the system's part. All
// functions are safe from any number of tasks; a CoalescedReceiver belongs to one reader.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which it needs.
#include <mswsock.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/net_sockaddr.h"
#include "base/udp_segments.h"

namespace qev::base::net_internal {

// The options and the control message, as the system's headers name them (ws2ipdef.h; missing
// from mingw-w64's).
inline constexpr int kUdpSendMsgSize = 2;           // UDP_SEND_MSG_SIZE
inline constexpr int kUdpRecvMaxCoalescedSize = 3;  // UDP_RECV_MAX_COALESCED_SIZE
inline constexpr int kUdpCoalescedInfo = 3;         // UDP_COALESCED_INFO

// The most datagrams and bytes one segmented send carries (a UDP datagram's payload limit, less
// room for headers).
inline constexpr size_t kMaxSegments = 64;
inline constexpr size_t kMaxSegmentedBytes = 60000;
// The most a coalesced receive holds, and the buffer it needs.
inline constexpr DWORD kMaxCoalescedBytes = 65535 - 8 - 40;
inline constexpr size_t kCoalescedBufferSize = 65536;

struct OffloadCalls {
  std::atomic<int(WSAAPI*)(SOCKET, int, int, char*, int*)> getsockopt{::getsockopt};
  std::atomic<int(WSAAPI*)(SOCKET, int, int, const char*, int)> setsockopt{::setsockopt};
  std::atomic<int(WSAAPI*)(SOCKET, LPWSAMSG, DWORD, LPDWORD, LPWSAOVERLAPPED,
                           LPWSAOVERLAPPED_COMPLETION_ROUTINE)>
      send_msg{::WSASendMsg};
  // WSARecvMsg, found through WSAIoctl on first use; tests set their own.
  std::atomic<LPFN_WSARECVMSG> recv_msg{nullptr};
};
OffloadCalls& Offload();

// Whether the system segments sends on `s`.
bool CanSegmentSends(SOCKET s);

// Sends `datagrams` (a run: each `segment` bytes but the last, which may be shorter) to `to`, or
// on the connected socket when `to` is null, in one call without waiting. The system's error
// code, or 0.
int SendSegmented(SOCKET s, std::span<const WSABUF> datagrams, DWORD segment, const sockaddr* to,
                  int to_len);
// Whether a segmented send failed because the system cannot segment it (then it goes a datagram
// a call).
bool SegmentationRefused(int code);

// Reads the waiting datagrams of a socket that receives coalesced ones, one at a time.
class CoalescedReceiver {
 public:
  CoalescedReceiver() : buffer_(kCoalescedBufferSize) {}

  // Turns coalescing on for `s` (false: the system refuses; read it as before), or off.
  static bool Enable(SOCKET s);
  static void Disable(SOCKET s);

  // The next waiting datagram of `s`, copied into `out` (one longer than `out` is dropped), with
  // its sender. False with the system's error code (WSAEWOULDBLOCK: none waits) when there is
  // none; datagrams left of an earlier receive come first.
  bool Next(SOCKET s, std::span<uint8_t> out, size_t* n, SockAddr* from, int* code);
  // Whether datagrams of an earlier receive are left, so that the socket need not be waited on.
  bool pending() const { return !buffer_.empty(); }

 private:
  CoalescedBuffer buffer_;
  SockAddr from_;
};

}  // namespace qev::base::net_internal
