// Test support: an in-memory TUN device for controllers. Header-only; for tests only.
//
// `FakeDevice` stands for the platform's device: a batch given to `Inject` comes out of the next
// Read (each packet at the caller's offset, cut to the room there with its whole size reported,
// as the kernel does); every packet written is kept for `Next`. Close ends a blocked Read with
// base::kErrClosed. Safe from any number of tasks at once.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/conn.h"
#include "base/select.h"
#include "base/testutil/watchdog.h"
#include "base/timer.h"
#include "platform/tun/tun.h"

namespace qev::vnet::testutil {

using Packet = std::vector<uint8_t>;

class FakeDevice final : public platform::tun::Device {
 public:
  explicit FakeDevice(int mtu = 1420, size_t batch = 1, base::Error mtuErr = {})
      : mtu_(mtu), batch_(batch), mtuErr_(std::move(mtuErr)) {}

  // One batch for the next Read.
  void InjectBatch(std::vector<Packet> packets) { in_.Send(std::move(packets)); }
  void Inject(Packet packet) { InjectBatch({std::move(packet)}); }
  // The next packet written, or nullopt after `limit`.
  std::optional<Packet> Next(base::Duration limit = base::testutil::kWatchdog) {
    std::optional<Packet> p;
    base::Timer t = base::NewTimer(limit);
    base::Select(base::RecvCase(out_, &p), base::RecvCase(t.C()));
    t.Stop();
    return p;
  }
  // The packet written, if one is there now.
  std::optional<Packet> TryNext() { return out_.TryRecv(); }
  bool closed() const { return closed_.IsClosed(); }

  std::string Name() const override { return "fake0"; }
  MTUResult MTU() const override { return {mtuErr_ ? 0 : mtu_, mtuErr_}; }
  size_t BatchSize() const override { return batch_; }

  platform::tun::CountResult Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                  size_t offset) override {
    std::optional<std::vector<Packet>> batch;
    base::Select(base::RecvCase(in_, &batch), base::DoneCase(closed_));
    if (!batch) return {0, base::kErrClosed};
    const size_t n = std::min({batch->size(), bufs.size(), sizes.size()});
    for (size_t i = 0; i < n; ++i) {
      const Packet& p = (*batch)[i];
      std::span<uint8_t> room = bufs[i].subspan(offset);
      std::copy_n(p.begin(), std::min(p.size(), room.size()), room.begin());
      sizes[i] = p.size();
    }
    return {n, {}};
  }

  platform::tun::CountResult Write(std::span<const std::span<const uint8_t>> bufs,
                                   size_t offset) override {
    if (closed_.IsClosed()) return {0, base::kErrClosed};
    for (const auto& b : bufs) out_.TrySend(Packet(b.begin() + offset, b.end()));
    return {bufs.size(), {}};
  }

  base::Error Close() override {
    if (closed_.IsClosed()) return base::kErrClosed;
    closed_.Close();
    return {};
  }

 private:
  const int mtu_;
  const size_t batch_;
  const base::Error mtuErr_;
  base::Chan<std::vector<Packet>> in_{64};
  base::Chan<Packet> out_{4096};
  base::DoneSignal closed_;
};

// An opener that hands out `dev` (and records the address asked for in `*addr`).
inline platform::tun::Opener FakeOpener(std::shared_ptr<FakeDevice> dev,
                                        std::string* addr = nullptr) {
  return [dev, addr](const base::Context&, const std::string& a) -> platform::tun::OpenResult {
    if (addr) *addr = a;
    return {dev, {}};
  };
}

}  // namespace qev::vnet::testutil
