// Test support: a UDP relay between a client and a target on loopback, which can lose, duplicate
// and reorder datagrams, rewrite them, and watch what passes. One reader task per side, over the
// sockets of base, so it runs on every platform. Destroying it closes the port its clients send
// to at once, as a server's process killed outright does.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/net.h"
#include "base/time.h"

namespace qev::base::testutil {

class UdpRelay {
 public:
  struct Faults {
    double loss = 0;
    double duplicate = 0;
    int max_delay_ms = 0;  // random hold-back, which reorders
  };
  // Sees (and may rewrite) each datagram; returning false drops it. `to_target` tells the way.
  using Filter = std::function<bool(std::vector<uint8_t>& datagram, bool to_target)>;

  UdpRelay(int target_port, Faults faults, Filter filter = {}, uint32_t seed = 1)
      : faults_(faults), filter_(std::move(filter)), rng_(seed) {
    front_ = Bind();
    back_ = Bind();
    target_ = base::UDPAddr{base::IP::V4Loopback(), target_port, {}};
    front_reader_ = std::thread([this] { Run(*front_, true); });
    back_reader_ = std::thread([this] { Run(*back_, false); });
  }
  ~UdpRelay() {
    stop_ = true;
    (void)front_->Close();  // nothing to do if closing fails
    (void)back_->Close();   // nothing to do if closing fails
    front_reader_.join();
    back_reader_.join();
  }
  // The port clients send to.
  int Port() const { return front_->LocalAddr().Endpoint()->port; }

 private:
  struct Held {
    std::vector<uint8_t> data;
    bool to_target;
  };
  static base::UDPConnPtr Bind() {
    base::UDPConnPtr conn = base::ListenUDP("127.0.0.1:0").conn;
    (void)conn->SetReadBuffer(8 << 20);   // a refused size keeps the default
    (void)conn->SetWriteBuffer(8 << 20);  // a refused size keeps the default
    return conn;
  }
  bool Chance(double p) REQUIRES(mu_) {
    return p > 0 && std::uniform_real_distribution<>(0, 1)(rng_) < p;
  }
  void Forward(const Held& h) REQUIRES(mu_) {
    if (h.to_target) {
      (void)back_->WriteTo(h.data, target_);  // the reader checks what arrives
    } else if (have_client_) {
      (void)front_->WriteTo(h.data, client_);  // the reader checks what arrives
    }
  }
  void Take(Held h, std::chrono::steady_clock::time_point now) REQUIRES(mu_) {
    if (filter_ && !filter_(h.data, h.to_target)) return;
    if (Chance(faults_.loss)) return;
    int copies = Chance(faults_.duplicate) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      int delay = faults_.max_delay_ms > 0 ? static_cast<int>(rng_() % faults_.max_delay_ms) : 0;
      if (delay == 0) {
        Forward(h);
      } else {
        held_.emplace(now + std::chrono::milliseconds(delay), h);
      }
    }
  }
  // Reads `conn` (the client's side when `front`) until the relay stops; each reader also sends
  // the held datagrams that are due, waking at least every millisecond for them.
  void Run(base::UDPConn& conn, bool front) {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      // fails only when closed or without deadlines
      (void)conn.SetReadDeadline(base::Now() + std::chrono::milliseconds(1));
      base::UDPConn::ReadFromResult r = conn.ReadFrom(buf);
      auto now = std::chrono::steady_clock::now();
      base::MutexLock lock(mu_);
      if (!r.err) {
        if (front) {
          client_ = r.addr;
          have_client_ = true;
        }
        Take({std::vector<uint8_t>(buf.begin(), buf.begin() + r.n), front}, now);
      }
      while (!held_.empty() && held_.begin()->first <= now) {
        Forward(held_.begin()->second);
        held_.erase(held_.begin());
      }
    }
  }

  Faults faults_;
  Filter filter_;
  base::Mutex mu_;  // guards what the two readers share
  std::mt19937 rng_ GUARDED_BY(mu_);
  base::UDPConnPtr front_, back_;  // set before the readers start
  base::UDPAddr target_;           // likewise
  base::UDPAddr client_ GUARDED_BY(mu_);
  bool have_client_ GUARDED_BY(mu_) = false;
  std::multimap<std::chrono::steady_clock::time_point, Held> held_ GUARDED_BY(mu_);
  std::atomic<bool> stop_{false};
  std::thread front_reader_, back_reader_;
};

}  // namespace qev::base::testutil
