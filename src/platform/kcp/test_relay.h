// Test support: a UDP relay between a client and a target on loopback, which can lose, duplicate
// and reorder datagrams, rewrite them, and watch what passes. One thread; POSIX sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace qev::platform::kcp::testing {

// Clients talk to `front_` and the target sees `back_`, so each side takes the relay for its peer.
// Once started, the worker thread alone touches the random generator, the client address and the
// held datagrams, so they need no lock. The filter runs on that thread too: state it shares with
// the test needs its own synchronization.
class UdpRelay {
 public:
  struct Faults {
    double loss = 0;
    double duplicate = 0;
    // Each copy draws a delay from 0 to one less than this: 20 gives 0 to 19 ms, and 1 still means
    // no delay.
    int max_delay_ms = 0;  // random hold-back, which reorders
  };
  // Sees (and may rewrite) each datagram; returning false drops it. `to_target` tells the way.
  using Filter = std::function<bool(std::vector<uint8_t>& datagram, bool to_target)>;

  UdpRelay(int target_port, Faults faults, Filter filter = {}, uint32_t seed = 1)
      : faults_(faults), filter_(std::move(filter)), rng_(seed) {
    front_ = Bind(0);
    back_ = Bind(0);
    target_ = Loopback(target_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    // Joined before the sockets close, so the thread can't use a descriptor the system has closed
    // or handed out again. Datagrams still held back are dropped.
    thread_.join();
    close(front_);
    close(back_);
  }
  // The port clients send to.
  int Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

 private:
  struct Held {
    std::vector<uint8_t> data;
    bool to_target;
  };
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static int Bind(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Asks for 8 MiB each way, so that bursts are less likely to overflow the socket buffers and
    // add to the chosen loss.
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a = Loopback(port);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  bool Chance(double p) { return p > 0 && std::uniform_real_distribution<>(0, 1)(rng_) < p; }
  void Forward(const Held& h) {
    if (h.to_target) {
      sendto(back_, h.data.data(), h.data.size(), 0, reinterpret_cast<const sockaddr*>(&target_),
             sizeof target_);
    } else if (have_client_) {
      sendto(front_, h.data.data(), h.data.size(), 0, reinterpret_cast<const sockaddr*>(&client_),
             sizeof client_);
    }
  }
  void Take(Held h, std::chrono::steady_clock::time_point now) {
    // The filter comes before the faults: it sees datagrams that are then lost, and sees a
    // duplicated one once.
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
  void Run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      // The 1 ms timeout lets an idle relay still release held datagrams and notice `stop_`.
      poll(fds, 2, 1);
      auto now = std::chrono::steady_clock::now();
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        // At most 64 reads per socket and turn, so a busy direction can't hold up the other or the
        // delayed datagrams.
        for (int k = 0; k < 64; ++k) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          ssize_t n = recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          if (i == 0) {
            // The latest sender becomes the client, so replies go to one client at a time.
            client_ = from;
            have_client_ = true;
          }
          Take({std::vector<uint8_t>(buf.begin(), buf.begin() + n), i == 0}, now);
        }
      }
      while (!held_.empty() && held_.begin()->first <= now) {
        Forward(held_.begin()->second);
        held_.erase(held_.begin());
      }
    }
  }

  Faults faults_;
  Filter filter_;
  std::mt19937 rng_;
  int front_, back_;
  sockaddr_in target_{}, client_{};
  bool have_client_ = false;
  std::multimap<std::chrono::steady_clock::time_point, Held> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qev::platform::kcp::testing
