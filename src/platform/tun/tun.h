// TUN devices: virtual network interfaces that exchange whole IP packets with this process.
//
// `Open(ctx, addr)` makes a new device for the interface address `addr` and returns it ready:
// on Linux the clone device /dev/net/tun in TUN mode without a packet-information header
// (IFF_TUN | IFF_NO_PI), a name the kernel chooses ("tun0", "tun1", ...), the address and prefix
// of `addr`, MTU `kDefaultMTU` and the link up. The device lives in the network namespace of the
// task that opens it and disappears when it is closed. Opening needs the right to administer
// that namespace's network (CAP_NET_ADMIN). Where the platform has no TUN device (Windows),
// `Open` fails with `UnsupportedError()`.
//
// Accepted forms of `addr` (`ParseAddress`): an IPv4 or IPv6 address, a slash and a decimal
// prefix length, such as "100.86.0.1/24" (0 to 32) or "fd00:86::1/64" (0 to 128); the address
// is the interface's own, its host bits need not be zero. Anything else (no prefix, a zone, a
// name, white space, a prefix out of range) fails with "invalid virtual network address %q: ...".
//
// I/O is in batches of up to `BatchSize()` packets, each packet at byte `offset` of its buffer
// (the room in front is the caller's). A read waits until a packet is there; `Close`, from any
// task, wakes it, and every call after it fails with `base::kErrClosed`. One reader and one
// writer may work at the same time; `Close` and the getters are safe from any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/addr.h"
#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"

namespace qev::platform::tun {

// The MTU a new device gets.
inline constexpr int kDefaultMTU = 1420;

// The interface address of a device: its own IP (4 or 16 bytes) and the prefix length.
struct Address {
  base::IP ip;
  int prefix = 0;
};
struct [[nodiscard]] AddressResult {
  Address addr;
  base::Error err;
};
AddressResult ParseAddress(std::string_view text);

struct [[nodiscard]] CountResult {
  size_t n = 0;  // packets read or written
  base::Error err;
};

class Device {
 public:
  virtual ~Device() = default;

  // The interface name.
  virtual std::string Name() const = 0;
  struct [[nodiscard]] MTUResult {
    int mtu = 0;
    base::Error err;
  };
  virtual MTUResult MTU() const = 0;
  // The most packets one Read or Write handles.
  virtual size_t BatchSize() const = 0;

  // Reads at least one packet: packet i goes to bufs[i] from `offset`, its size to sizes[i]
  // (bufs and sizes of equal length, at most BatchSize() used). A size larger than the room of
  // its buffer (its length minus `offset`) means the packet did not fit and was cut there.
  virtual CountResult Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           size_t offset) = 0;
  // Writes one packet per buffer: the bytes of bufs[i] from `offset` on. On an error, n packets
  // were written.
  virtual CountResult Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) = 0;
  // Removes the device; wakes a blocked Read. Later calls return kErrClosed.
  virtual base::Error Close() = 0;
};
using DevicePtr = std::shared_ptr<Device>;

struct [[nodiscard]] OpenResult {
  DevicePtr dev;
  base::Error err;
};

// Opens a device for `addr` (see above). `ctx` may end a slow open early.
OpenResult Open(const base::Context& ctx, const std::string& addr);

// How a device is opened: `Open`, or a stand-in for tests.
using Opener = std::function<OpenResult(const base::Context& ctx, const std::string& addr)>;

// "virtual net is not supported on this platform (<os>/<arch>)" with the build's system and
// processor (client/version.h): the error of `Open` where there is no TUN device.
base::Error UnsupportedError();

}  // namespace qev::platform::tun
