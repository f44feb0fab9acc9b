/*
 * Swaps the four entries of the table that Offload() returns for functions that imitate
 * segmentation and coalescing with plain sends and receives. The constructor saves the entries in
 * the file's one State and then stores the fakes; the destructor stores the saved entries back.
 * The two option fakes answer for one UDP option each and pass other options to the saved calls.
 * The send and receive fakes do their work one datagram at a time and add to the counters, which
 * counts() copies under the lock.
 */
#include "base/testutil/udp_offload_fake_win.h"

#include <cstring>
#include <vector>

#include "base/mutex.h"
#include "base/udp_offload_win.h"

namespace qev::base::testutil {
namespace {

using net_internal::Offload;
using net_internal::OffloadCalls;

// The fakes are plain functions with no object to reach, so what they share sits here. The mutex
// covers the flag and the counters; the fakes read the saved pointers without it.
struct State {
  Mutex mu;
  bool segmentation GUARDED_BY(mu) = true;
  FakeUdpOffload::Counts counts GUARDED_BY(mu);
  // The system's calls, put back at the end; set before the fakes are put in place.
  decltype(OffloadCalls{}.getsockopt.load()) getsockopt = nullptr;
  decltype(OffloadCalls{}.setsockopt.load()) setsockopt = nullptr;
  decltype(OffloadCalls{}.send_msg.load()) send_msg = nullptr;
  LPFN_WSARECVMSG recv_msg = nullptr;
};
State state;

bool IsUdpOption(int level, int name, int option) {
  return level == IPPROTO_UDP && name == option;
}

int WSAAPI FakeGetsockopt(SOCKET s, int level, int name, char* value, int* len) {
  if (IsUdpOption(level, name, net_internal::kUdpSendMsgSize)) {
    std::memset(value, 0, static_cast<size_t>(*len));
    return 0;
  }
  return state.getsockopt(s, level, name, value, len);
}

int WSAAPI FakeSetsockopt(SOCKET s, int level, int name, const char* value, int len) {
  if (IsUdpOption(level, name, net_internal::kUdpRecvMaxCoalescedSize)) {
    // Starting from zero and copying at most four bytes gives a defined number even for a shorter
    // value. Only zero counts as turning coalescing off; other sizes are accepted without effect.
    DWORD max = 0;
    std::memcpy(&max, value, std::min<size_t>(sizeof max, static_cast<size_t>(len)));
    if (max == 0) {
      MutexLock lock(state.mu);
      state.counts.coalescing_turned_off++;
    }
    return 0;
  }
  return state.setsockopt(s, level, name, value, len);
}

// The datagrams of a segmented send, each sent on its own.
int WSAAPI FakeSendMsg(SOCKET s, LPWSAMSG msg, DWORD, LPDWORD sent, LPWSAOVERLAPPED,
                       LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
  // Stays 0 when no control message carries a size. Such a send is refused below, which also keeps
  // a step of 0 out of the sending loop, where it would never end.
  DWORD segment = 0;
  for (WSACMSGHDR* cm = WSA_CMSG_FIRSTHDR(msg); cm != nullptr; cm = WSA_CMSG_NXTHDR(msg, cm)) {
    if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == net_internal::kUdpSendMsgSize) {
      std::memcpy(&segment, WSA_CMSG_DATA(cm), sizeof segment);
    }
  }
  {
    MutexLock lock(state.mu);
    if (!state.segmentation || segment == 0) {
      ::WSASetLastError(WSAEINVAL);
      return SOCKET_ERROR;
    }
  }
  // The buffers are joined first because a segment may straddle two of them.
  std::vector<char> payload;
  for (DWORD i = 0; i < msg->dwBufferCount; ++i) {
    payload.insert(payload.end(), msg->lpBuffers[i].buf,
                   msg->lpBuffers[i].buf + msg->lpBuffers[i].len);
  }
  size_t count = 0;
  // With a segment of 1000, a payload of 2500 bytes goes out as 1000, 1000 and 500, and count ends
  // at 3.
  for (size_t at = 0; at < payload.size(); at += segment, ++count) {
    const int len = static_cast<int>(std::min<size_t>(segment, payload.size() - at));
    const int n = msg->name != nullptr
                      ? ::sendto(s, payload.data() + at, len, 0, msg->name, msg->namelen)
                      : ::send(s, payload.data() + at, len, 0);
    if (n < 0) return SOCKET_ERROR;  // the system's error stays the last one
  }
  *sent = static_cast<DWORD>(payload.size());
  MutexLock lock(state.mu);
  state.counts.segmented_sends++;
  state.counts.segments_sent += count;
  return 0;
}

// The waiting datagrams of one sender and one size, in one buffer.
int WSAAPI FakeRecvMsg(SOCKET s, LPWSAMSG msg, LPDWORD got, LPWSAOVERLAPPED,
                       LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
  char* buf = msg->lpBuffers[0].buf;
  const size_t room = msg->lpBuffers[0].len;
  int from_len = msg->namelen;
  int n = ::recvfrom(s, buf, static_cast<int>(room), 0, msg->name, &from_len);
  if (n < 0) return SOCKET_ERROR;
  const size_t segment = static_cast<size_t>(n);
  size_t total = segment;
  size_t count = 1;
  // Large enough for any UDP datagram, so a peek is not cut short.
  std::vector<char> peek(65536);
  while (segment > 0) {
    sockaddr_storage next_from{};
    int next_len = sizeof next_from;
    // Peeking leaves a datagram that does not belong to this run in the queue for the next call.
    int m = ::recvfrom(s, peek.data(), static_cast<int>(peek.size()), MSG_PEEK,
                       reinterpret_cast<sockaddr*>(&next_from), &next_len);
    // With room for 4000 bytes and a first datagram of 1200, waiting ones of 1200 and 700 from the
    // same sender are both taken: total 3100, count 3, and the shorter one ends the run.
    if (m <= 0 || static_cast<size_t>(m) > segment || total + static_cast<size_t>(m) > room ||
        next_len != from_len ||
        std::memcmp(&next_from, msg->name, static_cast<size_t>(next_len)) != 0) {
      break;
    }
    m = ::recvfrom(s, buf + total, m, 0, reinterpret_cast<sockaddr*>(&next_from), &next_len);
    if (m < 0) break;
    total += static_cast<size_t>(m);
    count++;
    if (static_cast<size_t>(m) < segment) break;  // a shorter one ends the run
  }
  msg->namelen = from_len;
  msg->dwFlags = 0;
  if (count > 1 && msg->Control.len >= WSA_CMSG_SPACE(sizeof(DWORD))) {
    WSACMSGHDR* cm = reinterpret_cast<WSACMSGHDR*>(msg->Control.buf);
    cm->cmsg_level = IPPROTO_UDP;
    cm->cmsg_type = net_internal::kUdpCoalescedInfo;
    cm->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
    const DWORD size = static_cast<DWORD>(segment);
    std::memcpy(WSA_CMSG_DATA(cm), &size, sizeof size);
    msg->Control.len = static_cast<ULONG>(WSA_CMSG_SPACE(sizeof(DWORD)));
    MutexLock lock(state.mu);
    state.counts.coalesced_receives++;
    state.counts.segments_received += count;
  } else {
    // A lone datagram is returned with no control data, so no segment size is reported for it.
    msg->Control.len = 0;
  }
  *got = static_cast<DWORD>(total);
  return 0;
}

}  // namespace

FakeUdpOffload::FakeUdpOffload(bool segmentation) {
  OffloadCalls& calls = Offload();
  {
    // Saving comes before storing because a fake may be called as soon as it is in the table. Were
    // a second instance made while one lives, it would save the fakes themselves, and the option
    // fakes would then call themselves without end.
    MutexLock lock(state.mu);
    state.segmentation = segmentation;
    state.counts = {};
    state.getsockopt = calls.getsockopt.load();
    state.setsockopt = calls.setsockopt.load();
    state.send_msg = calls.send_msg.load();
    state.recv_msg = calls.recv_msg.load();
  }
  calls.getsockopt.store(FakeGetsockopt);
  calls.setsockopt.store(FakeSetsockopt);
  calls.send_msg.store(FakeSendMsg);
  calls.recv_msg.store(FakeRecvMsg);
}

FakeUdpOffload::~FakeUdpOffload() {
  OffloadCalls& calls = Offload();
  calls.getsockopt.store(state.getsockopt);
  calls.setsockopt.store(state.setsockopt);
  calls.send_msg.store(state.send_msg);
  calls.recv_msg.store(state.recv_msg);
}

FakeUdpOffload::Counts FakeUdpOffload::counts() const {
  MutexLock lock(state.mu);
  return state.counts;
}

}  // namespace qev::base::testutil
