#include "client/connector.h"
#include "base/mutex.h"

#include <algorithm>
#include <mutex>

#include "base/addr.h"
#include "base/net.h"
#include "base/staggered_connect.h"
#include "base/strings.h"
#include "pkg/msg/readwriter.h"
#include "pkg/proto/wire/frame.h"
#include "pkg/transport/tls.h"
#include "pkg/util/net/dial_hooks.h"
#include "pkg/util/xlog/xlog.h"
#include "platform/quic/quic.h"
#include "platform/quic/stream_conn.h"
#include "vantik/net/dial.h"
#include "yamux/session.h"

namespace qev::client {

namespace {

namespace v1 = config::v1;

// The QUIC handshake's time-out (the engine's default), which bounds a dial's attempts.
constexpr base::Duration kQUICHandshakeTimeout = std::chrono::seconds(10);

std::string ServerAddress(const v1::ClientCommonConfig& cfg) {
  return base::JoinHostPort(cfg.ServerAddr, std::to_string(cfg.ServerPort));
}

std::string TLSServerName(const v1::ClientCommonConfig& cfg) {
  const std::string& name = cfg.Transport.TLS.ServerName;
  return name.empty() ? cfg.ServerAddr : name;
}

base::Duration Seconds(int64_t s) {
  return std::chrono::seconds(s);
}

class DefaultConnector final : public Connector {
 public:
  DefaultConnector(const base::Context& ctx, ClientCommonConfigPtr cfg)
      : ctx_(ctx), cfg_(std::move(cfg)), xl_(util::xlog::FromContextSafe(ctx)) {}

  base::Error Open() override;
  base::ConnResult Connect() override;
  base::Error Close() override;

 private:
  base::Error OpenQUIC();
  base::Error OpenMux();
  // A new transport connection; with `probe`, the send probe of its TCP connection goes there.
  base::ConnResult RealConnect(base::TCPSendProbePtr* probe = nullptr);

  const base::Context ctx_;
  const ClientCommonConfigPtr cfg_;
  const std::shared_ptr<util::xlog::Logger> xl_;
  // Guards the shared connection and `closed_`. Close may come from another task while Open
  // runs (the end of the run context aborts a login): a connection that Open makes after Close
  // is closed by Open itself, so none is ever left running.
  base::Mutex mu_;
  yamux::SessionPtr mux_session_ GUARDED_BY(mu_);
  platform::quic::ConnectionPtr quic_conn_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

base::Error DefaultConnector::Open() {
  if (base::EqualFoldASCII(cfg_->Transport.Protocol, "quic")) return OpenQUIC();
  if (cfg_->Transport.TCPMux.value_or(true)) return OpenMux();
  return {};
}

base::Error DefaultConnector::OpenQUIC() {
  const v1::TLSClientConfig& tls = cfg_->Transport.TLS;
  // The relay's certificate is always verified: against the CA file (with or without the
  // system's roots) when TLS is configured, else against the system's roots.
  transport::ClientTLSConfigResult made =
      tls.Enable.value_or(true)
          ? transport::NewClientTLSConfigWithSystemCA(tls.CertFile, tls.KeyFile, tls.TrustedCaFile,
                                                      TLSServerName(*cfg_), tls.UseSystemCa)
          : transport::NewClientTLSConfigWithSystemCA("", "", "", TLSServerName(*cfg_), false);
  if (made.err) {
    xl_->Warnf("fail to build tls configuration, err: %v", made.err);
    return made.err;
  }
  platform::quic::TLSSettings settings = transport::ToQUICTLSSettings(made.config);
  settings.alpn = {"qev"};
  const v1::QUICOptions& q = cfg_->Transport.QUIC;
  platform::quic::Config qc;
  qc.max_idle_timeout = Seconds(q.MaxIdleTimeout);
  qc.max_incoming_streams = q.MaxIncomingStreams;
  qc.keep_alive_period = Seconds(q.KeepalivePeriod);
  qc.handshake_timeout = kQUICHandshakeTimeout;
  // A handshake that still waits gets a fresh one beside it each second, each from a socket of
  // its own, so that after an outage the connection is made at the path's return rather than at
  // the next retransmission of the first one's opening packet. The first one's own handshake
  // time-out still ends the dial, with its error, as before.
  // The name is looked up once, within the dial's time, and every attempt goes to its address.
  const base::Time deadline = base::Now() + kQUICHandshakeTimeout + std::chrono::seconds(1);
  std::string address = ServerAddress(*cfg_);
  if (!base::ParseIP(cfg_->ServerAddr)) {
    auto [lookup_ctx, cancel] = base::WithDeadline(ctx_, deadline);
    base::ResolveResult found = base::ResolveHost(lookup_ctx, cfg_->ServerAddr);
    cancel();
    if (found.err) return found.err;
    // As the QUIC dial picks: the first IPv4 address, else the first.
    auto v4 = std::find_if(found.ips.begin(), found.ips.end(),
                           [](const base::IP& ip) { return ip.IsV4(); });
    const base::IP& ip = v4 != found.ips.end() ? *v4 : found.ips.front();
    address = base::JoinHostPort(ip.String(), std::to_string(cfg_->ServerPort));
  }
  platform::quic::ConnectionResult dialed =
      base::StaggeredConnectOf<platform::quic::ConnectionResult>(
          ctx_, deadline, base::kConnectAttemptInterval,
          [address, settings, qc](const base::Context& ctx) {
            return platform::quic::Dial(ctx, address, settings, qc);
          },
          [](const platform::quic::ConnectionPtr& lost) {
            (void)lost->CloseWithError(0, "");  // nothing to do if closing fails
          });
  if (dialed.err) return dialed.err;
  {
    base::MutexLock lock(mu_);
    if (!closed_) {
      quic_conn_ = dialed.conn;
      return {};
    }
  }
  (void)dialed.conn->CloseWithError(0, "");  // nothing to do if closing fails
  return base::kErrClosed;
}

base::Error DefaultConnector::OpenMux() {
  base::TCPSendProbePtr probe;
  base::ConnResult conn = RealConnect(&probe);
  if (conn.err) return conn.err;
  yamux::Config mc = yamux::DefaultConfig();
  mc.AcceptBacklog = 256;
  mc.EnableKeepAlive = true;
  mc.KeepAliveInterval = Seconds(cfg_->Transport.TCPMuxKeepaliveInterval);
  mc.ConnectionWriteTimeout = std::chrono::seconds(10);
  mc.MaxStreamWindowSize = 6 * 1024 * 1024;
  mc.StreamOpenTimeout = std::chrono::seconds(75);
  mc.StreamCloseTimeout = std::chrono::seconds(300);
  mc.LogOutput = util::xlog::NewTraceWriter(xl_);
  mc.Logger = nullptr;
  mc.SendProbe = probe;
  yamux::SessionResult session = yamux::Client(conn.conn, mc);
  if (session.err) {
    (void)conn.conn->Close();  // nothing to do if closing fails
    return session.err;
  }
  {
    base::MutexLock lock(mu_);
    if (!closed_) {
      mux_session_ = session.session;
      return {};
    }
  }
  (void)session.session->Close();  // nothing to do if closing fails
  return base::kErrClosed;
}

base::ConnResult DefaultConnector::RealConnect(base::TCPSendProbePtr* probe) {
  const v1::ClientTransportConfig& t = cfg_->Transport;
  const v1::TLSClientConfig& tls = t.TLS;
  std::optional<platform::tls::ClientConfig> tls_config;
  if (t.Protocol == "wss" || tls.Enable.value_or(true)) {
    transport::ClientTLSConfigResult made = transport::NewClientTLSConfigWithSystemCA(
        tls.CertFile, tls.KeyFile, tls.TrustedCaFile, TLSServerName(*cfg_), tls.UseSystemCa);
    if (made.err) {
      xl_->Warnf("fail to build tls configuration, err: %v", made.err);
      return {nullptr, made.err};
    }
    tls_config = made.config;
  }
  vantik::net::ProxyURL proxy = vantik::net::ParseProxyURL(t.ProxyURL);
  if (proxy.err) {
    xl_->Errorf("fail to parse proxy url");
    return {nullptr, proxy.err};
  }

  namespace vnet = vantik::net;
  std::vector<vnet::DialOption> options;
  std::string protocol = t.Protocol;
  auto marker = util::net::DialHookCustomTLSHeadByte(tls_config.has_value(),
                                                     tls.DisableCustomTLSFirstByte.value_or(true));
  if (t.Protocol == "wss") {
    protocol = "tcp";
    options.push_back(vnet::WithTLSConfigAndPriority(100, tls_config));
    options.push_back(
        vnet::WithAfterHook({110, util::net::DialHookWebsocket("tcp", TLSServerName(*cfg_))}));
  } else if (t.Protocol == "websocket") {
    protocol = "tcp";
    options.push_back(vnet::WithAfterHook({10, util::net::DialHookWebsocket("tcp", "")}));
    options.push_back(vnet::WithAfterHook({10, marker}));
    options.push_back(vnet::WithTLSConfig(tls_config));
  } else {
    options.push_back(vnet::WithAfterHook({10, marker}));
    options.push_back(vnet::WithTLSConfig(tls_config));
  }
  if (!t.ConnectServerLocalIP.empty())
    options.push_back(vnet::WithLocalAddr(t.ConnectServerLocalIP));
  options.push_back(vnet::WithProtocol(protocol));
  options.push_back(vnet::WithTimeout(Seconds(t.DialServerTimeout)));
  options.push_back(vnet::WithKeepAlive(Seconds(t.DialServerKeepAlive)));
  options.push_back(vnet::WithProxy(proxy.proxyType, proxy.proxyAddr));
  options.push_back(vnet::WithProxyAuth(proxy.auth));
  if (probe) {
    options.push_back(vnet::WithSendProbe([probe](base::TCPSendProbePtr p) { *probe = p; }));
  }
  return vnet::DialContext(ctx_, ServerAddress(*cfg_), options);
}

base::ConnResult DefaultConnector::Connect() {
  yamux::SessionPtr mux;
  platform::quic::ConnectionPtr quic;
  {
    base::MutexLock lock(mu_);
    mux = mux_session_;
    quic = quic_conn_;
  }
  if (quic) {
    platform::quic::StreamResult s = quic->OpenStream();
    if (s.err) return {nullptr, s.err};
    return {std::make_shared<platform::quic::StreamConn>(s.stream, quic), {}};
  }
  if (mux) {
    yamux::StreamResult s = mux->OpenStream();
    return {s.stream, s.err};
  }
  return RealConnect();
}

base::Error DefaultConnector::Close() {
  yamux::SessionPtr mux;
  platform::quic::ConnectionPtr quic;
  bool first;
  {
    base::MutexLock lock(mu_);
    first = !closed_;
    closed_ = true;
    mux = mux_session_;
    quic = quic_conn_;
  }
  if (quic && first) (void)quic->CloseWithError(0, "");  // nothing to do if closing fails
  // Every call returns only once the multiplexer session's tasks have ended (a later close of
  // a session waits for the first).
  if (mux) (void)mux->Close();  // nothing to do if closing fails
  return {};
}

class DefaultMessageConnector final : public MessageConnector {
 public:
  DefaultMessageConnector(ConnectorPtr connector, std::string wire)
      : connector_(std::move(connector)), wire_(std::move(wire)) {}

  base::Error Close() override { return connector_->Close(); }

  MsgConnResult Connect() override {
    base::ConnResult c = connector_->Connect();
    if (c.err) return {nullptr, c.err};
    if (base::Error err = proto::wire::WriteMagicIfV2(*c.conn, wire_)) {
      (void)c.conn->Close();  // nothing to do if closing fails
      return {nullptr, err};
    }
    return {msg::NewConn(c.conn, msg::NewReadWriter(c.conn, wire_)), {}};
  }

 private:
  const ConnectorPtr connector_;
  const std::string wire_;
};

}  // namespace

ConnectorPtr NewConnector(const base::Context& ctx, ClientCommonConfigPtr cfg) {
  return std::make_shared<DefaultConnector>(ctx, std::move(cfg));
}

MessageConnectorPtr NewMessageConnector(ConnectorPtr connector, std::string wireProtocol) {
  return std::make_shared<DefaultMessageConnector>(std::move(connector), std::move(wireProtocol));
}

}  // namespace qev::client
