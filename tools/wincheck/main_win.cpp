// qevc-wincheck: what the Windows build's waits and sockets do on this machine, for a first run
// on Windows 10 or 11 (under Wine the figures are Wine's, whose timers are exact). It prints:
//   - the timer resolution the process asked for, and how long timers of 1 ms and 20 ms take;
//   - how long a connect to a closed local port takes to be refused (127.0.0.1, ::1, localhost),
//     with the setting that sends no SYN again after a reset and without it;
//   - KCP's update interval, from the times its datagrams pass a relay;
//   - whether the system segments UDP sends and coalesces UDP receives.
// Everything it uses is on loopback; it needs no arguments and changes nothing on the machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/addr.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/net_socket_win.h"
#include "base/task.h"
#include "base/testutil/udp_relay.h"
#include "base/timer.h"
#include "base/timer_resolution.h"
#include "base/timer_resolution_win.h"
#include "base/udp_offload_win.h"
#include "platform/kcp/listener.h"
#include "platform/kcp/session.h"

namespace qev {
namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The median, 90th percentile and largest of `v` (sorted here), in ms.
void PrintSpread(const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("%-44s none measured\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("%-44s median %.2f ms, 90%% %.2f ms, max %.2f ms (%zu)\n", what, v[v.size() / 2],
              v[v.size() * 9 / 10], v.back(), v.size());
}

void CheckTimers() {
  base::EnsureFineTimerResolution();
  const base::timer_resolution_internal::Outcome got = base::timer_resolution_internal::Requested();
  std::printf("timer period asked for: %s; kept while hidden (Windows 11): %s\n",
              got.period_ms != 0 ? (std::to_string(got.period_ms) + " ms").c_str() : "refused",
              got.kept_when_hidden ? "yes" : "refused (Windows 10 keeps it anyway)");
  for (auto [d, count] : {std::pair{std::chrono::milliseconds(1), 200},
                          std::pair{std::chrono::milliseconds(20), 50}}) {
    std::vector<double> took;
    for (int i = 0; i < count; ++i) {
      const Clock::time_point start = Clock::now();
      base::Timer t = base::NewTimer(d);
      (void)t.C().Recv();
      took.push_back(Ms(Clock::now() - start));
    }
    PrintSpread((std::to_string(d.count()) + " ms timer:").c_str(), took);
  }
}

int WSAAPI NoIoctl(SOCKET, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPWSAOVERLAPPED,
                   LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
  return 0;
}

void CheckRefusedConnects() {
  base::ListenResult l = base::ListenTCP("127.0.0.1:0");
  if (l.err) {
    std::printf("refused connects: no local port: %s\n", l.err.Text().c_str());
    return;
  }
  const std::string port = base::SplitHostPort(l.listener->Addr().String()).port;
  (void)l.listener->Close();  // the port is closed from here on
  auto& ioctl = base::net_internal::Calls().ioctl;
  const auto system_ioctl = ioctl.load();
  for (const char* host : {"127.0.0.1", "[::1]", "localhost"}) {
    for (bool at_once : {true, false}) {
      ioctl.store(at_once ? system_ioctl : NoIoctl);
      const Clock::time_point start = Clock::now();
      base::ConnResult c =
          base::DialTCP(std::string(host) + ":" + port, {.timeout = std::chrono::seconds(10)});
      const double took = Ms(Clock::now() - start);
      std::printf("connect to %s:%s %-22s %8.1f ms: %s\n", host, port.c_str(),
                  at_once ? "(no SYN again):" : "(system's default):", took,
                  c.err ? c.err.Text().c_str() : "connected?");
      if (c.conn) (void)c.conn->Close();  // nothing to do if closing fails
    }
  }
  ioctl.store(system_ioctl);
}

void CheckKcpInterval() {
  platform::kcp::ListenerResult l = platform::kcp::Listen("127.0.0.1:0");
  if (l.err) {
    std::printf("KCP: no listener: %s\n", l.err.Text().c_str());
    return;
  }
  const int port = l.listener->Addr().Endpoint()->port;
  std::vector<Clock::time_point> seen;
  base::Mutex mu;
  base::testutil::UdpRelay relay(port, {}, [&](std::vector<uint8_t>&, bool to_target) {
    if (to_target) {
      base::MutexLock lock(mu);
      seen.push_back(Clock::now());
    }
    return true;
  });
  platform::kcp::SessionResult s = platform::kcp::Dial("127.0.0.1:" + std::to_string(relay.Port()));
  if (s.err) {
    std::printf("KCP: no session: %s\n", s.err.Text().c_str());
    return;
  }
  base::Task reader = base::Go([&] {
    base::ConnResult c = l.listener->Accept();
    if (c.err) return;
    uint8_t buf[4096];
    while (!c.conn->Read(buf).err) {
    }
  });
  // A byte every 50 ms, which leaves with the session's next update (or a resend's flush): the
  // time from a write to the next datagram past the relay is spread over the update interval.
  const uint8_t byte = 'x';
  std::vector<Clock::time_point> writes;
  for (int i = 0; i < 100; ++i) {
    writes.push_back(Clock::now());
    (void)s.session->Write(std::span<const uint8_t>(&byte, 1));  // the check reads what passed
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)s.session->Close();   // nothing to do if closing fails
  (void)l.listener->Close();  // ends the reader
  reader.Join();
  std::vector<double> delays;
  base::MutexLock lock(mu);
  for (Clock::time_point w : writes) {
    auto next = std::lower_bound(seen.begin(), seen.end(), w);
    if (next != seen.end()) delays.push_back(Ms(*next - w));
  }
  PrintSpread("KCP write to datagram (max ~ interval, 20 ms):", delays);
}

void CheckUdpOffload() {
  base::UDPConnResult u = base::ListenUDP("127.0.0.1:0");
  if (u.err) {
    std::printf("UDP offload: no socket: %s\n", u.err.Text().c_str());
    return;
  }
  const SOCKET s = base::net_internal::SocketOf(u.conn->Fd());
  std::printf("UDP segmented sends: %s; coalesced receives: %s\n",
              base::net_internal::CanSegmentSends(s) ? "offered" : "not offered",
              base::net_internal::CoalescedReceiver::Enable(s) ? "offered" : "not offered");
  (void)u.conn->Close();  // nothing to do if closing fails
}

}  // namespace
}  // namespace qev

int main() {
  qev::CheckTimers();
  qev::CheckRefusedConnects();
  qev::CheckKcpInterval();
  qev::CheckUdpOffload();
  return 0;
}
