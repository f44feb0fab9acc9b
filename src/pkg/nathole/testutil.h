// Test fixtures of the nathole package: a UDP socket that records what is written to it, with
// the TTL it left with and the fake time of the write. Header-only; for tests only.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/net.h"

namespace qev::nathole::testutil {

// Stands in for a socket without touching the network: writes are appended to a list under one
// mutex, and reads never deliver a datagram. ReadFrom blocks until another task calls Close or
// sets a past deadline, so code waiting for a reply has to be released by one of these. The
// accessors return copies taken under the same mutex, so a test can look while other tasks still
// write.
class RecordingUDPConn final : public base::UDPConn {
 public:
  struct Sent {
    std::string to;
    int ttl;
    base::Time at;
    std::vector<uint8_t> datagram;
  };
  explicit RecordingUDPConn(base::Clock* clock = nullptr) : clock_(clock) {}

  std::vector<Sent> sent() const {
    base::MutexLock lock(mu_);
    return sent_;
  }
  int ttl() const {
    base::MutexLock lock(mu_);
    return ttl_;
  }
  std::vector<int> ttlHistory() const {
    base::MutexLock lock(mu_);
    return ttlHistory_;
  }
  bool closed() const {
    base::MutexLock lock(mu_);
    return closed_;
  }

  base::IoResult Read(std::span<uint8_t>) override { return {0, base::kErrClosed}; }
  base::IoResult Write(std::span<const uint8_t> b) override { return {b.size(), {}}; }
  // Blocks until closed or the deadline is moved to the past.
  ReadFromResult ReadFrom(std::span<uint8_t>) override {
    base::MutexLock lock(mu_);
    cv_.wait(lock.Native(), [&]() REQUIRES(mu_) { return closed_ || wake_; });
    // Consumed here, so a past deadline set before the read ends it at once, and the read after it
    // blocks again. closed_ is never reset and wins when both are set.
    wake_ = false;
    return {0, {}, closed_ ? base::kErrClosed : base::kErrTimeout};
  }
  base::IoResult WriteTo(std::span<const uint8_t> d, const base::UDPAddr& addr) override {
    base::MutexLock lock(mu_);
    // The TTL is read under the lock SetTTL takes: SetTTL(3), WriteTo, SetTTL(64) records 3. The
    // bytes are copied because the span does not own them.
    sent_.push_back({addr.String(), ttl_, base::ClockOrReal(clock_).Now(), {d.begin(), d.end()}});
    return {d.size(), {}};
  }
  base::Error Close() override {
    base::MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  base::Addr LocalAddr() const override {
    return base::Addr("udp", *base::ParseIPPort("127.0.0.1:4000"));
  }
  base::Error SetReadDeadline(base::Time t) override {
    base::MutexLock lock(mu_);
    // A zero or future time is not stored, so its expiry does not end a read.
    if (!base::IsZero(t) && t <= base::Now()) {
      wake_ = true;
      cv_.notify_all();
    }
    return {};
  }
  base::Error SetWriteDeadline(base::Time) override { return {}; }
  base::Error SetReadBuffer(int) override { return {}; }
  base::Error SetWriteBuffer(int) override { return {}; }
  TTLResult TTL() const override {
    base::MutexLock lock(mu_);
    return {ttl_, {}};
  }
  base::Error SetTTL(int ttl) override {
    base::MutexLock lock(mu_);
    if (ttl < 1 || ttl > 255) return base::NewError("invalid argument");
    ttl_ = ttl;
    ttlHistory_.push_back(ttl);
    return {};
  }
  int Fd() const override { return -1; }

 private:
  base::Clock* clock_;
  mutable base::Mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_ GUARDED_BY(mu_);
  int ttl_ GUARDED_BY(mu_) = 64;
  // Holds accepted values only, in call order; the initial 64 is not among them.
  std::vector<int> ttlHistory_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool wake_ GUARDED_BY(mu_) = false;
};

}  // namespace qev::nathole::testutil
