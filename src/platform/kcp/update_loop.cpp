#include "platform/kcp/update_loop.h"
#include "base/mutex.h"

#include <cstdio>
#include <cstdlib>

namespace qev::platform::kcp {
namespace {

constexpr size_t kSlots = 64;
constexpr size_t kSlotSize = 2048;  // above any MTU a peer of this transport uses
constexpr int kBatchesPerTurn = 8;  // per ready socket, so one busy socket cannot starve others

}  // namespace

UpdateLoop& UpdateLoop::Default() {
  // Made once and kept for the life of the process, together with its thread.
  static UpdateLoop* loop = new UpdateLoop();
  return *loop;
}

UpdateLoop::UpdateLoop()
    : epoch_(std::chrono::steady_clock::now()), recv_storage_(kSlots * kSlotSize), slots_(kSlots) {
  Poller::NewResult made = Poller::New();
  if (made.err) {
    std::fprintf(stderr, "kcp update loop: %s\n", made.err.Text().c_str());
    std::abort();
  }
  poller_ = std::move(made.poller);
  base::Mutex started_mu;
  std::condition_variable started;
  bool ready = false;
  // A thread of the process rather than a task: it serves every KCP socket until the process
  // ends, has no owner to wait for it, and so never counts among the live tasks.
  std::thread([this, &started_mu, &started, &ready] {
    {
      // Notified under the lock: the constructor's stack, which holds both, goes once it sees
      // `ready`.
      base::MutexLock lk(started_mu);
      thread_id_ = std::this_thread::get_id();
      ready = true;
      started.notify_one();
    }
    Run();
  }).detach();
  base::MutexLock lk(started_mu);
  started.wait(lk.Native(), [&] { return ready; });
}

uint64_t UpdateLoop::NowMs64() const {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - epoch_)
                                   .count());
}

base::Error UpdateLoop::AddSocket(int fd, std::weak_ptr<Endpoint> endpoint) {
  auto entry = std::make_shared<SocketEntry>();
  entry->fd = fd;
  entry->endpoint = std::move(endpoint);
  uint64_t token;
  {
    base::MutexLock lk(mu_);
    token = next_token_++;
    sockets_[token] = entry;
  }
  if (base::Error err = poller_->Add(fd, token)) {
    base::MutexLock lk(mu_);
    sockets_.erase(token);
    return err;
  }
  return {};
}

void UpdateLoop::RemoveSocket(int fd) {
  {
    base::MutexLock lk(mu_);
    for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
      if (it->second->fd == fd) {
        it->second->removed = true;
        sockets_.erase(it);
        break;
      }
    }
  }
  poller_->Remove(fd);
  // On the loop thread the reader checks `removed` before touching the socket again; elsewhere,
  // wait until a read that may have picked the socket up before its removal is over.
  if (!OnLoopThread()) base::MutexLock wait(dispatch_mu_);
}

void UpdateLoop::Schedule(std::weak_ptr<Updatable> updatable, uint32_t delay_ms) {
  bool earliest;
  {
    base::MutexLock lk(mu_);
    uint64_t at = NowMs64() + delay_ms;
    earliest = timers_.empty() || at < timers_.top().at_ms;
    timers_.push({at, timer_seq_++, std::move(updatable)});
  }
  if (earliest && !OnLoopThread()) poller_->Wake();
}

void UpdateLoop::Run() {
  std::vector<uint64_t>& ready = ready_;
  std::vector<std::shared_ptr<SocketEntry>>& entries = entries_;
  for (;;) {
    int timeout = -1;
    {
      base::MutexLock lk(mu_);
      if (!timers_.empty()) {
        uint64_t now = NowMs64();
        uint64_t at = timers_.top().at_ms;
        timeout = at <= now ? 0 : static_cast<int>(std::min<uint64_t>(at - now, 60000));
      }
    }
    ready.clear();
    poller_->Wait(timeout, ready);
    if (!ready.empty()) {
      base::MutexLock dispatch(dispatch_mu_);
      entries.clear();
      {
        base::MutexLock lk(mu_);
        for (uint64_t token : ready) {
          auto it = sockets_.find(token);
          if (it != sockets_.end()) entries.push_back(it->second);
        }
      }
      for (auto& entry : entries) ReadSocket(entry);
      entries.clear();
    }
    RunTimers();
  }
}

void UpdateLoop::ReadSocket(const std::shared_ptr<SocketEntry>& entry) {
  for (int turn = 0; turn < kBatchesPerTurn && !entry->removed; ++turn) {
    for (size_t i = 0; i < kSlots; ++i) {
      slots_[i].buf = std::span<uint8_t>(recv_storage_.data() + i * kSlotSize, kSlotSize);
    }
    ReadResult read = ReadDatagrams(entry->fd, slots_);
    if (read.count == 0 && !read.refused) return;
    std::shared_ptr<Endpoint> endpoint = entry->endpoint.lock();
    if (!endpoint) return;
    uint32_t now = NowMs();
    // In the order the system reported them: a refusal after the datagrams that came before it.
    for (size_t i = 0; i <= read.count && !entry->removed; ++i) {
      if (read.refused && i == read.refused_at) endpoint->OnRefused(now);
      if (i < read.count && !entry->removed)
        endpoint->OnDatagram(slots_[i].buf, slots_[i].from, now);
    }
    // Dropping the last reference here may close the endpoint, which removes the socket.
    endpoint.reset();
    // A report read alone leaves the datagrams behind it for another batch.
    if (read.count < kSlots && !(read.refused && read.count == 0)) return;
  }
}

void UpdateLoop::RunTimers() {
  for (;;) {
    TimerEntry due;
    {
      base::MutexLock lk(mu_);
      if (timers_.empty() || timers_.top().at_ms > NowMs64()) return;
      due = timers_.top();
      timers_.pop();
    }
    std::shared_ptr<Updatable> target = due.target.lock();
    if (!target) continue;
    std::optional<uint32_t> next = target->Update(NowMs());
    if (next) {
      base::MutexLock lk(mu_);
      timers_.push({NowMs64() + *next, timer_seq_++, due.target});
    }
  }
}

}  // namespace qev::platform::kcp
