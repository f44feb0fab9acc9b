// Test support: an in-memory datagram link that loses, duplicates and reorders, on a ms counter.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <vector>

namespace qev::platform::kcp::testing {

class LossyLink {
 public:
  struct Faults {
    double loss = 0;       // probability that a datagram is dropped
    double duplicate = 0;  // probability that it is delivered twice
    uint32_t delay_ms = 5;
    uint32_t jitter_ms = 0;  // extra random delay, which reorders
  };
  LossyLink(Faults faults, uint32_t seed) : faults_(faults), rng_(seed) {}

  void Send(std::span<const uint8_t> datagram, uint32_t now) {
    sent_++;
    if (Chance(faults_.loss)) return;
    int copies = Chance(faults_.duplicate) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      uint32_t at = now + faults_.delay_ms + (faults_.jitter_ms ? rng_() % faults_.jitter_ms : 0);
      queue_.emplace(std::make_pair(at, seq_++),
                     std::vector<uint8_t>(datagram.begin(), datagram.end()));
    }
  }
  // Delivers every datagram due by `now`, in order of arrival time.
  void Deliver(uint32_t now, const std::function<void(std::span<const uint8_t>)>& to) {
    while (!queue_.empty() && queue_.begin()->first.first <= now) {
      auto node = queue_.extract(queue_.begin());
      to(node.mapped());
    }
  }
  size_t Sent() const { return sent_; }

 private:
  bool Chance(double p) { return p > 0 && std::uniform_real_distribution<>(0, 1)(rng_) < p; }

  Faults faults_;
  std::mt19937 rng_;
  std::map<std::pair<uint32_t, uint64_t>, std::vector<uint8_t>> queue_;
  uint64_t seq_ = 0;
  size_t sent_ = 0;
};

// Deterministic test bytes.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

}  // namespace qev::platform::kcp::testing
