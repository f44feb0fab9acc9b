/*
 * Turns a device that reads packets in batches into one that hands out a single packet per call.
 * `Read` first empties the queue of the last batch and only then asks the device for another;
 * `Write` wraps its packet as a batch of one. Both leave headroom before the packet, and the
 * buffer size fixed at construction bounds what passes either way.
 */
#include "pkg/vnet/tun.h"

#include <algorithm>

#include "base/format.h"
#include "pkg/util/log/log.h"
#include "vantik/pool/buf.h"

namespace qev::vnet {

tunDeviceWrapper::tunDeviceWrapper(platform::tun::DevicePtr dev) : dev_(std::move(dev)) {
  platform::tun::Device::MTUResult mtu = dev_->MTU();
  bufferSize_ = mtu.err || mtu.mtu <= 0 ? kMinTunBufferSize
                                        : std::max(kMinTunBufferSize, static_cast<size_t>(mtu.mtu));
  const size_t batch = std::max<size_t>(1, dev_->BatchSize());
  readBuffers_.assign(batch, std::vector<uint8_t>(bufferSize_ + kTunHeadroom));
  sizeBuffer_.assign(batch, 0);
  // The spans point into `readBuffers_`, so those vectors must not be resized or reallocated from
  // here on.
  readSpans_.assign(readBuffers_.begin(), readBuffers_.end());
}

base::IoResult tunDeviceWrapper::Read(std::span<uint8_t> buf) {
  for (;;) {
    // Queued packets are views into the read buffers, which the next device read overwrites, so
    // the queue must be empty before that read.
    while (!packetBuffers_.empty()) {
      std::span<uint8_t> p = packetBuffers_.front();
      packetBuffers_.pop_front();
      if (p.size() > buf.size()) {
        util::log::Warnf(
            "vnet dropped a packet of %d bytes from tun: larger than the %d-byte buffer", p.size(),
            buf.size());
        continue;
      }
      std::copy(p.begin(), p.end(), buf.begin());
      return {p.size(), {}};
    }
    platform::tun::CountResult r = dev_->Read(readSpans_, sizeBuffer_, kTunHeadroom);
    if (r.err) return {0, r.err};
    // No packets at all means the end of the stream, unlike a batch whose packets are all empty.
    if (r.n == 0) return {0, base::kEOF};
    for (size_t i = 0; i < r.n && i < readBuffers_.size(); ++i) {
      const size_t size = sizeBuffer_[i];
      if (size == 0) continue;
      // The device reports the whole size even when it cut the packet: 1500 with a 1420-byte
      // buffer would make the view below run past the end.
      if (size > bufferSize_) {
        util::log::Warnf("vnet dropped a packet of %d bytes that the tun device cut to %d", size,
                         bufferSize_);
        continue;
      }
      packetBuffers_.push_back(std::span(readBuffers_[i]).subspan(kTunHeadroom, size));
    }
    // A batch of only empty packets leaves nothing to hand out: read the next one.
  }
}

base::IoResult tunDeviceWrapper::Write(std::span<const uint8_t> packet) {
  if (packet.size() > bufferSize_) {
    return {0, base::Errorf("packet too large for the tun device: %d > %d", packet.size(),
                            bufferSize_)};
  }
  std::vector<uint8_t> buf = vantik::pool::GetBuf(bufferSize_ + kTunHeadroom);
  std::copy(packet.begin(), packet.end(), buf.begin() + kTunHeadroom);
  // The span ends with the packet, so the unused rest of the buffer isn't sent.
  std::span<const uint8_t> bufs[] = {std::span(buf).first(kTunHeadroom + packet.size())};
  platform::tun::CountResult r = dev_->Write(bufs, kTunHeadroom);
  // The buffer goes back before the result is looked at, so a failed write returns it too.
  vantik::pool::PutBuf(std::move(buf));
  return {r.err ? 0 : packet.size(), r.err};
}

OpenTunResult OpenTun(const base::Context& ctx, const std::string& addr,
                      const platform::tun::Opener& opener) {
  platform::tun::OpenResult r = opener ? opener(ctx, addr) : platform::tun::Open(ctx, addr);
  if (r.err) return {nullptr, r.err};
  return {std::make_shared<tunDeviceWrapper>(std::move(r.dev)), {}};
}

}  // namespace qev::vnet
