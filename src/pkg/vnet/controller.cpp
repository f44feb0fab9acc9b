/*
 * Moves IP packets between the TUN device and the streams in two directions. One loop takes
 * packets from the device and picks at most one stream for each by destination address; a loop per
 * stream reads frames and writes their packets into the device. The loops meet in the two route
 * tables, which the stream loops clear and the device loop searches. A stream is tracked before
 * its read task starts, and when it ends its routes go first, then its tracking, then the
 * connection itself.
 */
#include "pkg/vnet/controller.h"
#include "base/mutex.h"

#include <algorithm>

#include "base/format.h"
#include "base/json/base64.h"
#include "base/task.h"
#include "pkg/util/log/log.h"
#include "pkg/util/xlog/xlog.h"
#include "pkg/vnet/message.h"
#include "vantik/pool/buf.h"

namespace qev::vnet {
namespace {

bool TraceOn() {
  return util::log::DefaultLogger()->Passes(vantik::log::kTraceLevel);
}

std::string Base64(std::span<const uint8_t> data) {
  std::string out;
  base::json::AppendBase64(out, data);
  return out;
}

// The addresses of a packet whose header parses; what `check` logs of it goes through `log`.
struct Addresses {
  // Stays false in a default-constructed result, which is how a rejected packet is reported.
  bool ok = false;
  base::IP src, dst;
};

// Picks the parser by the version in the packet and returns the addresses only when the header
// parses. The log is a parameter so that device packets report to the program-wide logger and
// stream packets to the logger of their stream. A header that fails to parse is a warning, while
// an unknown version is only traced.
template <class Log>
Addresses CheckPacket(std::span<const uint8_t> packet, const Log& log) {
  switch (PacketVersion(packet)) {
    case 4: {
      IPv4Result r = ParseIPv4Header(packet);
      if (r.err) {
        log.Warnf("parse ipv4 header error: %v", r.err);
        return {};
      }
      log.Tracef("%s >> %s %d/%-4d %-4x %d", r.h.Src, r.h.Dst, r.h.Len, r.h.TotalLen, r.h.ID,
                 r.h.Flags);
      return {true, r.h.Src, r.h.Dst};
    }
    case 6: {
      IPv6Result r = ParseIPv6Header(packet);
      if (r.err) {
        log.Warnf("parse ipv6 header error: %v", r.err);
        return {};
      }
      log.Tracef("%s >> %s %d %d", r.h.Src, r.h.Dst, r.h.PayloadLen, r.h.TrafficClass);
      return {true, r.h.Src, r.h.Dst};
    }
    default:
      log.Tracef("unknown packet, discarded(%d)", packet.size());
      return {};
  }
}

// The program-wide logger in the shape of a prefix logger.
struct DefaultLog {
  template <class... A>
  void Warnf(const util::log::LocatedFormat& f, const A&... v) const {
    util::log::Warnf(f, v...);
  }
  template <class... A>
  void Tracef(const util::log::LocatedFormat& f, const A&... v) const {
    util::log::Tracef(f, v...);
  }
};

}  // namespace

ControllerPtr NewController(const config::v1::VirtualNetConfig& cfg, platform::tun::Opener opener) {
  return std::make_shared<Controller>(Controller::Passkey{}, cfg.Address, std::move(opener));
}

Controller::Controller(Passkey, std::string addr, platform::tun::Opener opener)
    : addr_(std::move(addr)), opener_(std::move(opener)) {}

// Copies the pointer under the lock and lets the lock go, so a `Read` that blocks in `Run` does
// not keep `Stop` from fetching the device to close it.
TunDevicePtr Controller::tun() const {
  base::MutexLock lock(tunMu_);
  return tun_;
}

base::Error Controller::Init() {
  OpenTunResult r = OpenTun(base::Background(), addr_, opener_);
  if (r.err) return r.err;
  base::MutexLock lock(tunMu_);
  tun_ = std::move(r.dev);
  return {};
}

base::Error Controller::Run() {
  TunDevicePtr dev = tun();
  if (!dev) return base::NewError("virtual network controller is not initialized");
  // Sized to the device, so that no packet is cut.
  const size_t size = std::max(kMinTunBufferSize, dev->MaxPacketSize());
  for (;;) {
    std::vector<uint8_t> buf = vantik::pool::GetBuf(size);
    base::IoResult r = dev->Read(buf);
    if (r.err) {
      vantik::pool::PutBuf(std::move(buf));
      util::log::Warnf("vnet read from tun error: %v", r.err);
      return r.err;
    }
    // Only the first `r.n` bytes belong to this packet. The writes are done when the call returns,
    // so the buffer can go back to the pool right after it.
    handlePacket(std::span(buf).first(r.n));
    vantik::pool::PutBuf(std::move(buf));
  }
}

// The order matters: closing the streams makes the blocked `ReadMessage` calls fail, and only then
// can the wait for their tasks end. `Run` is not among the tasks counted here; closing the device
// ends it, possibly after this returns.
base::Error Controller::Stop() {
  streams_.CloseAll();
  TunDevicePtr dev = tun();
  base::Error err = dev ? dev->Close() : base::Error();
  readers_->Wait();
  return err;
}

bool Controller::trackStream(const base::ConnPtr& conn) {
  // Counted before it is tracked, so that a Stop that has closed it also waits for it.
  readers_->Add(1);
  if (streams_.Track(conn)) return true;
  // No read task will start for a refused stream, so its count is taken back; left in place, it
  // would keep the wait in `Stop` from ending.
  readers_->Done();
  return false;
}

void Controller::untrackStream(const base::ConnPtr& conn) {
  streams_.Untrack(conn);
}

void Controller::handlePacket(std::span<const uint8_t> packet) {
  // The level is checked first so that packets are not encoded to Base64 when nobody logs them.
  if (TraceOn()) util::log::Tracef("vnet read from tun [%d]: %s", packet.size(), Base64(packet));
  Addresses a = CheckPacket(packet, DefaultLog{});
  if (!a.ok) return;
  // A matching client route settles the packet even when the write fails: it is not tried on a
  // server stream. The route stays too, as removing it is left to the stream's read loop.
  if (ConnLookup c = clientRouter_.findConn(a.dst); !c.err) {
    if (base::Error err = WriteMessage(*c.conn, packet)) {
      util::log::Warnf("write to client target conn error: %v", err);
    }
    return;
  }
  if (ConnLookup s = serverRouter_.findConnBySrc(a.dst); !s.err) {
    if (base::Error err = WriteMessage(*s.conn, packet)) {
      util::log::Warnf("write to server target conn error: %v", err);
    }
    return;
  }
  util::log::Tracef("no route found for packet from %s to %s", a.src, a.dst);
}

void Controller::RegisterClientRoute(const base::Context& ctx, const std::string& name,
                                     std::vector<IPNet> routes, base::ConnPtr conn) {
  if (!trackStream(conn)) {
    (void)conn->Close();  // nothing to do if closing fails
    return;
  }
  // The route must be in place before the task starts, because a stream that fails at once removes
  // its routes as its loop ends; a route added later would stay behind.
  clientRouter_.addRoute(name, std::move(routes), conn);
  base::TaskResult started = base::TryGo(
      [self = shared_from_this(), ctx, conn] { self->readLoopClient(ctx, conn); },
      base::TaskOptions{.small = true, .group = readers_, .purpose = "virtual network connection"});
  if (started.err) {
    // As the read loop would end: the route goes with its connection.
    clientRouter_.removeConnRoute(conn);
    untrackStream(conn);
    (void)conn->Close();  // nothing to do if closing fails
  }
}

bool Controller::UnregisterClientRoute(const std::string& name, const base::ConnPtr& conn) {
  return clientRouter_.delRoute(name, conn);
}

void Controller::StartServerConnReadLoop(const base::Context& ctx, base::ConnPtr conn,
                                         std::function<void()> onClose) {
  if (!trackStream(conn)) {
    // `onClose` runs once on this path as well, so the caller learns of the end whether the stream
    // was refused, its task failed to start or its loop finished.
    if (onClose) onClose();
    (void)conn->Close();  // nothing to do if closing fails
    return;
  }
  base::TaskResult started = base::TryGo(
      [self = shared_from_this(), ctx, conn, onClose] { self->readLoopServer(ctx, conn, onClose); },
      base::TaskOptions{.small = true, .group = readers_, .purpose = "virtual network connection"});
  if (started.err) {
    untrackStream(conn);
    if (onClose) onClose();
    (void)conn->Close();  // nothing to do if closing fails
  }
}

void Controller::readLoopClient(const base::Context& ctx, const base::ConnPtr& conn) {
  std::shared_ptr<util::xlog::Logger> xl = util::xlog::FromContextSafe(ctx);
  for (;;) {
    ReadMessageResult m = ReadMessage(*conn);
    if (m.err) {
      xl->Warnf("client read error: %v", m.err);
      break;
    }
    // A packet that fails the check is skipped and the stream goes on; only a read error ends the
    // loop.
    if (CheckPacket(m.packet, *xl).ok) {
      if (TraceOn()) {
        xl->Tracef("vnet write to tun (client) [%d]: %s", m.packet.size(), Base64(m.packet));
      }
      TunDevicePtr dev = tun();
      // With no device the write counts as failed with the closed error. Failed writes cost one
      // packet and are only logged.
      base::Error err = dev ? dev->Write(m.packet).err : base::kErrClosed;
      if (err) xl->Warnf("client write tun error: %v", err);
    }
    vantik::pool::PutBuf(std::move(m.packet));
  }
  // Removed by connection and not by name, so a newer stream registered under the same name keeps
  // its route.
  clientRouter_.removeConnRoute(conn);
  untrackStream(conn);
  (void)conn->Close();  // nothing to do if closing fails
}

void Controller::readLoopServer(const base::Context& ctx, const base::ConnPtr& conn,
                                const std::function<void()>& onClose) {
  std::shared_ptr<util::xlog::Logger> xl = util::xlog::FromContextSafe(ctx);
  for (;;) {
    ReadMessageResult m = ReadMessage(*conn);
    if (m.err) {
      xl->Warnf("server read error: %v", m.err);
      break;
    }
    // The header is parsed only to learn the source address; unlike in the client loop, a packet
    // that does not parse is still written to the device. Learning comes before the write so that
    // an answer from the device already finds its way back.
    const int version = PacketVersion(m.packet);
    if (version == 4) {
      if (IPv4Result r = ParseIPv4Header(m.packet); !r.err)
        serverRouter_.registerSrcIP(r.h.Src, conn);
    } else if (version == 6) {
      if (IPv6Result r = ParseIPv6Header(m.packet); !r.err)
        serverRouter_.registerSrcIP(r.h.Src, conn);
    }
    if (TraceOn()) {
      xl->Tracef("vnet write to tun (server) [%d]: %s", m.packet.size(), Base64(m.packet));
    }
    TunDevicePtr dev = tun();
    base::Error err = dev ? dev->Write(m.packet).err : base::kErrClosed;
    if (err) xl->Warnf("server write tun error: %v", err);
    vantik::pool::PutBuf(std::move(m.packet));
  }
  // The learned addresses are dropped before `onClose` runs, so later lookups no longer lead to
  // this stream.
  serverRouter_.cleanupConnIPs(conn);
  untrackStream(conn);
  if (onClose) onClose();
  (void)conn->Close();  // nothing to do if closing fails
}

}  // namespace qev::vnet
