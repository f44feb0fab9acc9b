// The TUN device as the controller uses it: one whole IP packet per Read and per Write, over the
// platform's batch device (platform/tun).
//
// `tunDeviceWrapper` reads a batch of the device's batch size into buffers of `bufferSize` + 16
// bytes (each packet at offset 16), where `bufferSize` is the larger of the device's MTU and
// 1420 (1420 when the MTU cannot be read), and hands the packets out one by one. Nothing is ever
// cut: a packet larger than the caller's buffer, or one the device cut, is dropped with a
// warning; a Write larger than `bufferSize` fails.
//
// Read state belongs to one reading task (the controller's `Run`); Write may be called from any
// number of tasks at once (each call has a buffer of its own); Close from any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "platform/tun/tun.h"

namespace qev::vnet {

inline constexpr size_t kMinTunBufferSize = 1420;
inline constexpr size_t kTunHeadroom = 16;

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  virtual base::Error Close() = 0;
  // One whole packet into `buf`.
  virtual base::IoResult Read(std::span<uint8_t> buf) = 0;
  // One whole packet.
  virtual base::IoResult Write(std::span<const uint8_t> packet) = 0;
  // The size of the largest packet Read hands out: a buffer of this size loses none.
  virtual size_t MaxPacketSize() const = 0;
};
using TunDevicePtr = std::shared_ptr<TunDevice>;

class tunDeviceWrapper final : public TunDevice {
 public:
  explicit tunDeviceWrapper(platform::tun::DevicePtr dev);

  base::Error Close() override { return dev_->Close(); }
  base::IoResult Read(std::span<uint8_t> buf) override;
  base::IoResult Write(std::span<const uint8_t> packet) override;
  size_t MaxPacketSize() const override { return bufferSize_; }
  size_t bufferSize() const { return bufferSize_; }

 private:
  const platform::tun::DevicePtr dev_;
  size_t bufferSize_;
  std::vector<std::vector<uint8_t>> readBuffers_;  // one per batch slot
  std::vector<std::span<uint8_t>> readSpans_;      // views of readBuffers_, for the device
  std::vector<size_t> sizeBuffer_;                 // the sizes of the last batch
  std::deque<std::span<uint8_t>> packetBuffers_;   // packets of the last batch not handed out
};

struct [[nodiscard]] OpenTunResult {
  TunDevicePtr dev;
  base::Error err;
};
// Opens the device for `addr` with `opener` (the platform's `Open` when empty) and wraps it.
OpenTunResult OpenTun(const base::Context& ctx, const std::string& addr,
                      const platform::tun::Opener& opener = {});

}  // namespace qev::vnet
