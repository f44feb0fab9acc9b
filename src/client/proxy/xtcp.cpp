#include "client/proxy/xtcp.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/task.h"
#include "client/p2p/tunnel.h"
#include "pkg/nathole/nathole.h"
#include "pkg/transport/tls.h"
#include "pkg/util/net/transport.h"
#include "platform/quic/quic.h"
#include "yamux/session.h"

namespace qev::client::proxy {
namespace {

namespace v1 = config::v1;
using namespace std::chrono_literals;

constexpr base::Duration kExchangeTimeout = 5s;

std::string ListText(const std::vector<std::string>& list) {
  return base::Concat({"[", base::Join(list, " "), "]"});
}

}  // namespace

XTCPProxy::XTCPProxy(BaseProxyPtr base, std::shared_ptr<const v1::XTCPProxyConfig> cfg)
    : base_(std::move(base)), cfg_(std::move(cfg)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base_->ctx());
}

ProxyPtr NewXTCPProxy(const BaseProxyPtr& base, const ProxyConfigurerPtr& cfg) {
  auto xtcp = std::dynamic_pointer_cast<v1::XTCPProxyConfig>(cfg);
  if (!xtcp) return nullptr;
  return std::make_shared<XTCPProxy>(base, std::move(xtcp));
}

base::Error readNatHoleSid(const base::ConnPtr& conn, std::string_view wireProtocol,
                           msg::NatHoleSid* out) {
  return msg::NewReadWriter(conn, wireProtocol)->ReadMsgInto(*out);
}

std::string XTCPProxy::natHoleProxyName() const {
  const std::string& user = base_->clientCfg().User;
  return user.empty() ? cfg_->Name : user + "." + cfg_->Name;
}

bool XTCPProxy::track(const std::shared_ptr<Closer>& closer) {
  base::MutexLock lock(mu_);
  if (closed_) return false;
  tunnels_.insert(closer);
  return true;
}

void XTCPProxy::untrack(const std::shared_ptr<Closer>& closer) {
  base::MutexLock lock(mu_);
  tunnels_.erase(closer);
}

void XTCPProxy::Close() {
  base_->Close();
  std::set<std::shared_ptr<Closer>> tunnels;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    tunnels.swap(tunnels_);
  }
  cancel_();
  for (const auto& closer : tunnels) (*closer)();
}

void XTCPProxy::InWorkConn(base::ConnPtr conn, const msg::StartWorkConn& m) {
  const auto& xl = base_->xl();
  const v1::ClientCommonConfig& clientCfg = base_->clientCfg();
  // The work connection stays open, without traffic, for the life of the tunnel; a Close of the
  // proxy ends a wait for its NatHoleSid too.
  // nothing to do if closing fails
  auto workCloser = std::make_shared<Closer>([conn] { (void)conn->Close(); });
  if (!track(workCloser)) {
    (void)conn->Close();  // nothing to do if closing fails
    return;
  }
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    untrack(workCloser);
    (void)conn->Close();  // nothing to do if closing fails
  }};

  msg::NatHoleSid sid;
  if (base::Error err = readNatHoleSid(conn, clientCfg.Transport.WireProtocol, &sid)) {
    xl->Errorf("xtcp read from workConn error: %v", err);
    return;
  }
  xl->Tracef("nathole prepare start");
  const bool disableAssisted = cfg_->NatTraversal && cfg_->NatTraversal->DisableAssistedAddrs;
  nathole::PrepareOutcome prepared =
      nathole::Prepare({clientCfg.NatHoleSTUNServer}, disableAssisted);
  if (prepared.err) {
    xl->Warnf("nathole prepare error: %v", prepared.err);
    return;
  }
  const nathole::PrepareResult& p = prepared.result;
  xl->Infof(
      "nathole prepare success, nat type: %s, behavior: %s, addresses: %s, "
      "assistedAddresses: %s",
      p.NatType, p.Behavior, ListText(p.Addrs), ListText(p.AssistedAddrs));
  base::UDPConnPtr listenConn = p.ListenConn;
  // nothing to do if closing fails
  auto socketCloser = std::make_shared<Closer>([listenConn] { (void)listenConn->Close(); });
  if (!track(socketCloser)) {
    (void)listenConn->Close();  // nothing to do if closing fails
    return;
  }

  auto client = std::make_shared<msg::NatHoleClient>();
  client->TransactionID = nathole::NewTransactionID();
  client->ProxyName = natHoleProxyName();
  client->Sid = sid.Sid;
  client->MappedAddrs = p.Addrs;
  client->AssistedAddrs = p.AssistedAddrs;
  const std::string transactionID = client->TransactionID;
  xl->Tracef("nathole exchange info start");
  nathole::ExchangeResult exchanged = nathole::ExchangeInfo(
      ctx_, *base_->msgTransporter(), transactionID, std::move(client), kExchangeTimeout);
  if (exchanged.err) {
    xl->Warnf("nathole exchange info error: %v", exchanged.err);
    untrack(socketCloser);
    (void)listenConn->Close();  // nothing to do if closing fails
    return;
  }
  const msg::NatHoleResp& resp = *exchanged.resp;
  xl->Infof(
      "get natHoleRespMsg, sid [%s], protocol [%s], candidate address %s, assisted "
      "address %s, detectBehavior: %s",
      resp.Sid, resp.Protocol, ListText(resp.CandidateAddrs), ListText(resp.AssistedAddrs),
      nathole::DetectBehaviorText(resp.DetectBehavior));

  nathole::MakeHoleResult hole = nathole::MakeHole(ctx_, listenConn, resp, cfg_->Secretkey);
  auto report = [&](bool success) {
    auto r = std::make_shared<msg::NatHoleReport>();
    r->Sid = resp.Sid;
    r->Success = success;
    (void)base_->msgTransporter()->Send(std::move(r));  // fails only once the control is closing
  };
  if (hole.err) {
    (void)listenConn->Close();  // nothing to do if closing fails
    untrack(socketCloser);
    xl->Warnf("make hole error: %v", hole.err);
    report(false);
    return;
  }
  xl->Infof("establishing nat hole connection successful, sid [%s], remoteAddr [%s]", resp.Sid,
            hole.raddr.String());
  report(true);
  untrack(socketCloser);
  if (hole.conn != listenConn) (void)listenConn->Close();  // nothing to do if closing fails
  if (resp.Protocol == "kcp") {
    listenByKCP(hole.conn, hole.raddr, m);
  } else {
    listenByQUIC(hole.conn, hole.raddr, m);
  }
  (void)hole.conn->Close();  // nothing to do if closing fails
}

void XTCPProxy::listenByKCP(base::UDPConnPtr punched, const base::UDPAddr& peer,
                            const msg::StartWorkConn& m) {
  const auto& xl = base_->xl();
  p2p::RebindResult rebound = p2p::RebindForKCP(punched, peer);
  if (rebound.err) {
    xl->Warnf("%v", rebound.err);
    return;
  }
  base::UDPConnPtr sock = rebound.conn;
  base::ConnResult kcp = util::net::NewKCPConnFromUDP(sock, true, peer.String());
  if (kcp.err) {
    xl->Warnf("create kcp connection from udp connection error: %v", kcp.err);
    (void)sock->Close();  // nothing to do if closing fails
    return;
  }
  yamux::SessionResult session = yamux::Server(kcp.conn, p2p::TunnelMuxConfig());
  if (session.err) {
    xl->Errorf("create mux session error: %v", session.err);
    (void)kcp.conn->Close();  // nothing to do if closing fails
    (void)sock->Close();      // nothing to do if closing fails
    return;
  }
  auto closer = std::make_shared<Closer>([s = session.session, sock] {
    (void)s->Close();     // nothing to do if closing fails
    (void)sock->Close();  // nothing to do if closing fails
  });
  // The streams' tasks: told Done once each has ended and let go of its stream and the proxy.
  const auto streams = std::make_shared<base::WaitGroup>();
  if (track(closer)) {
    for (;;) {
      base::ConnResult stream = session.session->Accept();
      if (stream.err) {
        xl->Errorf("accept connection error: %v", stream.err);
        break;
      }
      streams->Add(1);  // a refused start tells the group Done itself
      base::TaskResult started = base::TryGo(
          [self = shared_from_this(), s = stream.conn, m] { self->serveStream(s, m); },
          base::TaskOptions{.small = true, .group = streams, .purpose = "peer-to-peer connection"});
      if (started.err) (void)stream.conn->Close();  // nothing to do if closing fails
    }
    untrack(closer);
  }
  (*closer)();
  (void)kcp.conn->Close();  // nothing to do if closing fails
  streams->Wait();
}

void XTCPProxy::serveStream(const base::ConnPtr& stream, const msg::StartWorkConn& m) {
  if (!base::GuardWork("peer-to-peer connection",
                       [&] { base_->HandleTCPWorkConnection(stream, m, cfg_->Secretkey); })) {
    (void)stream->Close();  // nothing to do if closing fails
  }
}

void XTCPProxy::listenByQUIC(base::UDPConnPtr punched, const base::UDPAddr& peer,
                             const msg::StartWorkConn& m) {
  const auto& xl = base_->xl();
  transport::ServerTLSConfigResult tls = transport::NewServerTLSConfig("", "", "");
  if (tls.err) {
    xl->Warnf("create tls config error: %v", tls.err);
    return;
  }
  platform::quic::TLSSettings settings = transport::ToQUICTLSSettings(tls.config);
  settings.alpn = {"qev"};
  // Only the punched peer, and only one connection.
  platform::quic::ListenerResult l = platform::quic::ListenOn(
      punched, settings, p2p::TunnelQUICConfig(base_->clientCfg().Transport.QUIC),
      platform::quic::ListenOptions{.peer = peer, .max_connections = 1});
  if (l.err) {
    xl->Warnf("dial quic error: %v", l.err);
    return;
  }
  // nothing to do if closing fails
  auto closer = std::make_shared<Closer>([ln = l.listener] { (void)ln->Close(); });
  if (!track(closer)) {
    (void)l.listener->Close();  // nothing to do if closing fails
    return;
  }
  // The streams' tasks: told Done once each has ended and let go of its stream and the proxy.
  const auto streams = std::make_shared<base::WaitGroup>();
  platform::quic::ConnectionResult conn = l.listener->Accept(ctx_);
  if (conn.err) {
    xl->Errorf("quic accept connection error: %v", conn.err);
  } else {
    for (;;) {
      platform::quic::StreamResult s = conn.conn->AcceptStream(ctx_);
      if (s.err) {
        xl->Debugf("quic accept stream error: %v", s.err);
        break;
      }
      base::ConnPtr stream = util::net::QuicStreamToNetConn(s.stream, conn.conn);
      streams->Add(1);  // a refused start tells the group Done itself
      base::TaskResult started = base::TryGo(
          [self = shared_from_this(), stream, m] { self->serveStream(stream, m); },
          base::TaskOptions{.small = true, .group = streams, .purpose = "peer-to-peer connection"});
      if (started.err) (void)stream->Close();  // nothing to do if closing fails
    }
    (void)conn.conn->CloseWithError(0, "");  // nothing to do if closing fails
  }
  untrack(closer);
  (void)l.listener->Close();  // nothing to do if closing fails
  streams->Wait();
}

}  // namespace qev::client::proxy
