#include "client/visitor/xtcp_session.h"
#include "base/mutex.h"

#include <mutex>

#include "base/format.h"
#include "client/p2p/tunnel.h"
#include "pkg/transport/tls.h"
#include "pkg/util/net/transport.h"

namespace qev::client::visitor {

void KCPTunnelSession::Close() {
  std::shared_ptr<yamux::Session> session;
  base::ConnPtr kcp;
  base::UDPConnPtr sock;
  {
    base::WriterLock lock(mu_);
    session.swap(session_);
    kcp.swap(kcp_);
    sock.swap(lConn_);
  }
  if (session) (void)session->Close();  // nothing to do if closing fails
  if (kcp) (void)kcp->Close();          // nothing to do if closing fails
  if (sock) (void)sock->Close();        // nothing to do if closing fails
}

base::Error KCPTunnelSession::Init(base::UDPConnPtr conn, const base::UDPAddr& peer) {
  p2p::RebindResult rebound = p2p::RebindForKCP(conn, peer);
  if (rebound.err) return rebound.err;
  base::ConnResult kcp = util::net::NewKCPConnFromUDP(rebound.conn, true, peer.String());
  if (kcp.err) {
    (void)rebound.conn->Close();  // nothing to do if closing fails
    return base::Errorf("create kcp connection from udp connection error: %w", kcp.err);
  }
  yamux::SessionResult session = yamux::Client(kcp.conn, p2p::TunnelMuxConfig());
  if (session.err) {
    (void)kcp.conn->Close();      // nothing to do if closing fails
    (void)rebound.conn->Close();  // nothing to do if closing fails
    return base::Errorf("initial client session error: %w", session.err);
  }
  {
    base::WriterLock lock(mu_);
    session_.swap(session.session);
    kcp_.swap(kcp.conn);
    lConn_.swap(rebound.conn);
  }
  // What was stored before, if anything, now sits in the locals: close it.
  if (session.session) (void)session.session->Close();  // nothing to do if closing fails
  if (kcp.conn) (void)kcp.conn->Close();                // nothing to do if closing fails
  if (rebound.conn) (void)rebound.conn->Close();        // nothing to do if closing fails
  return {};
}

base::ConnResult KCPTunnelSession::OpenConn(const base::Context&) {
  base::ReaderLock lock(mu_);
  if (!session_) return {nullptr, errNoTunnelSession};
  return session_->Open();
}

void QUICTunnelSession::Close() {
  platform::quic::ConnectionPtr session;
  base::UDPConnPtr sock;
  {
    base::WriterLock lock(mu_);
    session.swap(session_);
    sock.swap(listenConn_);
  }
  if (session) (void)session->CloseWithError(0, "");  // nothing to do if closing fails
  if (sock) (void)sock->Close();                      // nothing to do if closing fails
}

base::Error QUICTunnelSession::Init(base::UDPConnPtr conn, const base::UDPAddr& peer) {
  transport::ClientTLSConfigResult tls = transport::NewClientTLSConfig("", "", "", peer.String());
  if (tls.err) return base::Errorf("create tls config error: %w", tls.err);
  platform::quic::TLSSettings settings = transport::ToQUICTLSSettings(tls.config);
  settings.alpn = {"qev"};
  platform::quic::ConnectionResult dialed = platform::quic::DialOn(
      ctx_, conn, peer, settings, p2p::TunnelQUICConfig(clientCfg_->Transport.QUIC));
  if (dialed.err) return base::Errorf("dial quic error: %w", dialed.err);
  {
    base::WriterLock lock(mu_);
    session_.swap(dialed.conn);
    listenConn_.swap(conn);
  }
  if (dialed.conn) (void)dialed.conn->CloseWithError(0, "");  // nothing to do if closing fails
  if (conn) (void)conn->Close();                              // nothing to do if closing fails
  return {};
}

base::ConnResult QUICTunnelSession::OpenConn(const base::Context& ctx) {
  base::ReaderLock lock(mu_);
  if (!session_) return {nullptr, errNoTunnelSession};
  platform::quic::StreamResult s = session_->OpenStream(ctx);
  if (s.err) return {nullptr, s.err};
  return {util::net::QuicStreamToNetConn(s.stream, session_), {}};
}

}  // namespace qev::client::visitor
