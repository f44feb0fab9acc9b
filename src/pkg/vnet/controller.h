// The virtual-network endpoint of one client.
//
// A `Controller` reads IP packets from its TUN device and sends each, framed (message.h), to the
// stream that leads to the packet's destination; it writes the packets that arrive on its
// streams into the device. Streams come from two sides:
//   - client routes: a visitor of the virtual network registers a stream under its name with
//     the destination networks reached through it (`RegisterClientRoute`);
//   - server streams: a proxy of the virtual network hands over its work connections
//     (`StartServerConnReadLoop`); the controller learns from the packets arriving on each which
//     source addresses sit behind it, so that answers to them go back the same way.
// A packet from the device goes to a client route that contains its destination first, else to
// the server stream that delivered its destination as a source last, else it is dropped.
//
// Lifecycle: `NewController` -> `Init` (opens the device) -> `Run` on a task of its own until
// the device is closed (`Stop`), which ends `Run` with base::kErrClosed. Each stream has a read
// task of its own that ends when the stream fails or is closed (by its owner or by the peer);
// closing the stream is how it is stopped, and the task then drops the stream's routes and
// closes it. The read tasks hold the controller, so it lives until the last of them has ended.
// `Stop` also closes every stream and returns once every read task has ended; a stream handed
// over after `Stop` is closed at once (a server stream's `onClose` is called first). `Stop` must
// not be called from an `onClose`.
//
// `Run` is the only writer of frames to streams. The streams are written without a deadline,
// so a stream whose reader stalls stalls the routing of every packet from the device.
//
// Every public operation is safe from any number of tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/conn_tracker.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "pkg/config/v1/common.h"
#include "pkg/vnet/packet.h"
#include "pkg/vnet/router.h"
#include "pkg/vnet/tun.h"
#include "platform/tun/tun.h"

namespace qev::vnet {

class Controller : public std::enable_shared_from_this<Controller> {
  struct Passkey {};

 public:
  Controller(Passkey, std::string addr, platform::tun::Opener opener);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Opens the TUN device for the configured address; on failure keeps nothing.
  base::Error Init();
  // Routes the device's packets until a read fails; returns that error.
  base::Error Run();
  // Closes the device when one is open and every stream, waits for the read tasks, and returns
  // the device's close result.
  base::Error Stop();

  // Routes `routes` to `conn` under `name` (replacing a route of that name) and starts reading
  // `conn`; `ctx` only carries the logger. The route goes when the read ends or by
  // `UnregisterClientRoute`.
  void RegisterClientRoute(const base::Context& ctx, const std::string& name,
                           std::vector<IPNet> routes, base::ConnPtr conn);
  // Removes the route of `name` only when its stream is `conn`; true when it did.
  bool UnregisterClientRoute(const std::string& name, const base::ConnPtr& conn);
  // Starts reading the server stream `conn`; `onClose` (may be empty) is called when the read
  // ends, before the stream is closed.
  void StartServerConnReadLoop(const base::Context& ctx, base::ConnPtr conn,
                               std::function<void()> onClose);

 private:
  friend std::shared_ptr<Controller> NewController(const config::v1::VirtualNetConfig&,
                                                   platform::tun::Opener);
  TunDevicePtr tun() const;
  // Tracks `conn` and counts its read task; false (nothing counted) once stopped.
  bool trackStream(const base::ConnPtr& conn);
  void untrackStream(const base::ConnPtr& conn);
  void handlePacket(std::span<const uint8_t> packet);
  void readLoopClient(const base::Context& ctx, const base::ConnPtr& conn);
  void readLoopServer(const base::Context& ctx, const base::ConnPtr& conn,
                      const std::function<void()>& onClose);

  const std::string addr_;
  const platform::tun::Opener opener_;
  mutable base::Mutex tunMu_;
  TunDevicePtr tun_ GUARDED_BY(tunMu_);  // none until Init succeeds
  clientRouter clientRouter_;
  serverRouter serverRouter_;

  base::ConnTracker streams_;  // the streams being read; Stop closes them
  // The read tasks: told Done once each has ended and let go of the controller.
  const std::shared_ptr<base::WaitGroup> readers_ = std::make_shared<base::WaitGroup>();
};
using ControllerPtr = std::shared_ptr<Controller>;

// A controller for `cfg.Address` with empty route tables and no device yet. `opener` opens the
// platform device (platform::tun::Open when empty); tests give a stand-in.
ControllerPtr NewController(const config::v1::VirtualNetConfig& cfg,
                            platform::tun::Opener opener = {});

}  // namespace qev::vnet
