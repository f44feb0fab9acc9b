/*
 * Builds the multiplexer and QUIC settings of a tunnel from fixed values and client options, and
 * replaces a punched UDP socket with a connected one that has larger buffers.
 */
#include "client/p2p/tunnel.h"

#include "base/format.h"

namespace qev::client::p2p {
namespace {

// Reports the full length as written, so a logger never sees a short write.
class DiscardWriter final : public base::Writer {
 public:
  base::IoResult Write(std::span<const uint8_t> data) override { return {data.size(), {}}; }
};

base::Duration Seconds(int64_t s) {
  return std::chrono::seconds(s);
}

}  // namespace

yamux::Config TunnelMuxConfig() {
  yamux::Config c = yamux::DefaultConfig();
  c.AcceptBacklog = 256;
  c.EnableKeepAlive = true;
  c.KeepAliveInterval = std::chrono::seconds(10);
  c.ConnectionWriteTimeout = std::chrono::seconds(10);
  c.MaxStreamWindowSize = 6 * 1024 * 1024;
  c.StreamOpenTimeout = std::chrono::seconds(75);
  c.StreamCloseTimeout = std::chrono::seconds(300);
  c.LogOutput = std::make_shared<DiscardWriter>();
  c.Logger = nullptr;
  return c;
}

platform::quic::Config TunnelQUICConfig(const config::v1::QUICOptions& q) {
  platform::quic::Config c;
  c.max_idle_timeout = Seconds(q.MaxIdleTimeout);
  c.max_incoming_streams = q.MaxIncomingStreams;
  c.keep_alive_period = Seconds(q.KeepalivePeriod);
  return c;
}

RebindResult RebindForKCP(const base::UDPConnPtr& punched, const base::UDPAddr& peer) {
  // The address is read before the close, and the close comes before the dial because the new
  // socket binds the same address; a new port would lose the path punched for the old one. If the
  // dial fails, `punched` is closed all the same.
  const base::Addr local = punched->LocalAddr();
  (void)punched->Close();  // nothing to do if closing fails
  base::UDPConnResult d = base::DialUDP(peer, local.Endpoint());
  if (d.err) return {nullptr, base::Errorf("dial udp error: %w", d.err)};
  (void)d.conn->SetReadBuffer(kKCPSocketBuffer);   // a refused size keeps the default
  (void)d.conn->SetWriteBuffer(kKCPSocketBuffer);  // a refused size keeps the default
  return {d.conn, {}};
}

}  // namespace qev::client::p2p
