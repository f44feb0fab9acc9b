// The update loop: one thread that serves every KCP session of the process. It reads the
// sockets that sessions and listeners registered, hands each datagram to its endpoint, and runs
// each session's scheduled update (its flush timer), so a session costs no thread of its own.
//
// The loop is a process-wide object made on first use and never destroyed; its thread sleeps in
// the poller while there is nothing to do. Every method may be called from any thread, the
// loop's own included (from inside a callback). Callbacks run on the loop thread, one at a time;
// they must not block.
//
// The loop holds its endpoints and updatables weakly: an object that is gone is skipped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/kcp/socket_io.h"

namespace qev::platform::kcp {

class UpdateLoop {
 public:
  class Endpoint {
   public:
    virtual ~Endpoint() = default;
    // One datagram read from the endpoint's socket; the span is valid during the call.
    virtual void OnDatagram(std::span<const uint8_t> datagram, const RawAddr& from,
                            uint32_t now_ms) = 0;
    // The system reported that the socket's peer refused a datagram (ICMP port-unreachable).
    virtual void OnRefused(uint32_t /*now_ms*/) {}
  };
  class Updatable {
   public:
    virtual ~Updatable() = default;
    // A scheduled update; returns the delay in ms until the next one, or nullopt to stop.
    virtual std::optional<uint32_t> Update(uint32_t now_ms) = 0;
  };

  static UpdateLoop& Default();

  // Starts reading `fd` for `endpoint`.
  base::Error AddSocket(int fd, std::weak_ptr<Endpoint> endpoint);
  // Stops reading `fd`. Once it returns, the loop neither reads `fd` nor calls its endpoint
  // again, so the caller may close the socket.
  void RemoveSocket(int fd);
  // Runs `updatable` after `delay_ms`, then as often as its updates ask.
  void Schedule(std::weak_ptr<Updatable> updatable, uint32_t delay_ms);
  // Milliseconds on the loop's monotonic clock (wrapping).
  uint32_t NowMs() const { return static_cast<uint32_t>(NowMs64()); }
  // The same without wrapping.
  uint64_t NowMs64() const;

 private:
  struct SocketEntry {
    int fd;
    std::weak_ptr<Endpoint> endpoint;
    std::atomic<bool> removed{false};
  };
  struct TimerEntry {
    uint64_t at_ms;
    uint64_t seq;
    std::weak_ptr<Updatable> target;
    bool operator>(const TimerEntry& o) const {
      return at_ms != o.at_ms ? at_ms > o.at_ms : seq > o.seq;
    }
  };

  UpdateLoop();
  void Run();
  void ReadSocket(const std::shared_ptr<SocketEntry>& entry) REQUIRES(dispatch_mu_);
  void RunTimers();
  bool OnLoopThread() const { return std::this_thread::get_id() == thread_id_; }

  std::unique_ptr<Poller> poller_;
  const std::chrono::steady_clock::time_point epoch_;
  std::thread::id thread_id_;

  base::Mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<SocketEntry>> sockets_ GUARDED_BY(mu_);
  uint64_t next_token_ GUARDED_BY(mu_) = 1;
  std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers_ GUARDED_BY(mu_);
  uint64_t timer_seq_ GUARDED_BY(mu_) = 0;

  // Held by the loop while it reads sockets; RemoveSocket takes it to wait for a read in
  // progress. Never taken while holding mu_.
  base::Mutex dispatch_mu_ ACQUIRED_BEFORE(mu_);
  std::vector<uint8_t> recv_storage_ GUARDED_BY(dispatch_mu_);
  std::vector<RecvSlot> slots_ GUARDED_BY(dispatch_mu_);
  // The loop thread's scratch lists, kept here rather than on its stack so that the loop, which
  // lives as long as the process, holds everything it allocated.
  std::vector<uint64_t> ready_;
  std::vector<std::shared_ptr<SocketEntry>> entries_;
};

}  // namespace qev::platform::kcp
