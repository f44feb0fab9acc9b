// The transport front: listeners, TLS with or without the marker byte, the multiplexer server,
// QUIC connections; every stream that comes out of it goes to ServeStream.
#include "base/bytes.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/task.h"
#include "pkg/transport/tls.h"
#include "platform/kcp/listener.h"
#include "platform/quic/quic.h"
#include "platform/quic/stream_conn.h"
#include "platform/tls/tls.h"
#include "platform/websocket/websocket.h"
#include "tools/relay/internal.h"
#include "vantik/net/shared_conn.h"
#include "yamux/session.h"

namespace qev::tools::relay {

namespace {

constexpr uint8_t kTLSMarker = 0x17;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

}  // namespace

base::Error Impl::Listen() {
  std::string addr;
  {
    base::MutexLock lock(mu);
    addr = bound.empty() ? opts.addr : bound;
  }
  const std::string& transport = opts.transport;
  bool tls_inside =
      transport == "wss" || transport == "quic" || (opts.tls.enable && transport != "kcp");
  if (tls_inside && !tls_config) {
    transport::ServerTLSConfigResult made =
        transport::NewServerTLSConfig(opts.tls.cert_file, opts.tls.key_file, "");
    if (made.err) return made.err;
    tls_config = made.config;
  }

  if (transport == "quic") return ListenQUIC(addr);

  base::ListenerPtr listener;
  if (transport == "kcp") {
    // A relay server's sessions have windows of 1024 packets each way; with the client's own (128
    // to send) the relay would bound the player-to-home direction by its send window, below the
    // client's receive window of 512.
    platform::kcp::Config config;
    config.send_window = 1024;
    config.receive_window = 1024;
    platform::kcp::ListenerResult l = platform::kcp::Listen(addr, config);
    if (l.err) return l.err;
    listener = l.listener;
  } else if (transport == "tcp" || transport == "websocket" || transport == "wss") {
    base::ListenResult l = base::ListenTCP(addr);
    if (l.err) return l.err;
    listener = l.listener;
  } else {
    return base::Errorf("unsupported transport %q", transport);
  }
  {
    base::MutexLock lock(mu);
    bound = listener->Addr().String();
  }
  uint64_t key = Track([listener] { (void)listener->Close(); });  // nothing to do if closing fails
  auto stop = [this, listener, key] {
    (void)listener->Close();  // nothing to do if closing fails
    Untrack(key);
  };
  if (!Spawn(
          [this, listener, stop] {
            for (;;) {
              base::ConnPtr conn = AcceptNext(*listener);
              if (!conn) break;
              {
                base::MutexLock lock(mu);
                ++counters.transport_conns;
              }
              // nothing to do if closing fails
              uint64_t conn_key = Track([conn] { (void)conn->Close(); });
              Spawn(
                  [this, conn, conn_key] {
                    ServeTransport(conn);
                    Untrack(conn_key);
                  },
                  [this, conn, conn_key] {
                    (void)conn->Close();  // nothing to do if closing fails
                    Untrack(conn_key);
                  });
            }
            stop();
          },
          stop)) {
    return base::kErrTaskStart;  // reported already
  }
  return {};
}

namespace {

// The value of header `name` in an HTTP request head; empty when it is missing.
std::string HeaderValue(std::string_view head, std::string_view name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && base::EqualFoldASCII(line.substr(0, colon), name)) {
      return std::string(base::TrimSpace(line.substr(colon + 1)));
    }
  }
  return "";
}

}  // namespace

base::ConnPtr Impl::WebSocketUp(base::ConnPtr conn) {
  // fails only when closed or without deadlines
  (void)conn->SetReadDeadline(base::Now() + kHandshakeLimit);
  std::string head;
  uint8_t b = 0;
  // Byte by byte, so that nothing past the request head is read.
  while (!head.ends_with("\r\n\r\n") && head.size() < 8192) {
    if (conn->Read(std::span(&b, 1)).err) return nullptr;
    head.push_back(static_cast<char>(b));
  }
  (void)conn->SetReadDeadline({});  // fails only when closed or without deadlines
  std::string key = HeaderValue(head, "Sec-WebSocket-Key");
  if (!head.starts_with("GET /~!qev HTTP/1.1\r\n") || key.empty() ||
      !base::EqualFoldASCII(HeaderValue(head, "Upgrade"), "websocket")) {
    log->Warnf("[relay] not a websocket upgrade: %q", head.substr(0, head.find('\r')));
    std::string_view refusal = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)base::WriteAll(*conn, base::AsBytes(refusal));  // the connection ends next anyway
    return nullptr;
  }
  {
    base::MutexLock lock(mu);
    counters.websocket_hosts.push_back(HeaderValue(head, "Host"));
    counters.websocket_origins.push_back(HeaderValue(head, "Origin"));
  }
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      platform::websocket::AcceptKey(key) + "\r\n\r\n";
  if (base::WriteAll(*conn, base::AsBytes(answer)).err) return nullptr;
  return platform::websocket::NewConn(conn, "", platform::websocket::Role::kServer);
}

base::ConnPtr Impl::TLSUp(base::ConnPtr conn) {
  // fails only when closed or without deadlines
  (void)conn->SetReadDeadline(base::Now() + kHandshakeLimit);
  vantik::net::SharedConnResult peek = vantik::net::NewSharedConn(conn);
  uint8_t first = 0;
  if (base::ReadFull(*peek.reader, std::span(&first, 1)).err) return nullptr;
  (void)conn->SetReadDeadline({});  // fails only when closed or without deadlines
  if (first == kTLSMarker) {
    // The marker is not part of the handshake: nothing to replay.
    (void)peek.conn->ResetBuf({});  // never fails
    base::MutexLock lock(mu);
    ++counters.tls_markers;
  }
  platform::tls::TLSConnPtr tls = platform::tls::Server(peek.conn, *tls_config);
  // fails only when closed or without deadlines
  (void)tls->SetDeadline(base::Now() + kHandshakeLimit);
  if (base::Error err = tls->Handshake()) {
    log->Warnf("[relay] tls handshake: %v", err);
    (void)tls->Close();  // nothing to do if closing fails
    return nullptr;
  }
  (void)tls->SetDeadline({});  // fails only when closed or without deadlines
  return tls;
}

void Impl::ServeTransport(base::ConnPtr conn) {
  const std::string& transport = opts.transport;
  base::TCPSendProbePtr probe = base::NewTCPSendProbe(conn);  // before any layer goes over it
  if (transport == "wss") {
    conn = TLSUp(conn);
    if (conn) conn = WebSocketUp(conn);
  } else if (transport == "websocket") {
    conn = WebSocketUp(conn);
    if (conn && opts.tls.enable) conn = TLSUp(conn);
  } else if (opts.tls.enable && transport == "tcp") {
    conn = TLSUp(conn);
  }
  if (!conn) return;
  if (opts.mux) {
    ServeMux(conn, probe);
    return;
  }
  ServeStream(conn, [conn] { (void)conn->Close(); });  // nothing to do if closing fails
}

void Impl::ServeMux(base::ConnPtr conn, base::TCPSendProbePtr probe) {
  // The stream window of the tunnel client's side, so that both directions move alike.
  yamux::Config config = yamux::DefaultConfig();
  config.MaxStreamWindowSize = 6 * 1024 * 1024;
  // As on the client's side, bulk waits in the session's queue, not in the kernel's ahead of the
  // datagrams for the home host, whatever unsent queue the relay's host allows.
  config.SendProbe = std::move(probe);
  yamux::SessionResult made = yamux::Server(conn, config);
  if (made.err) {
    (void)conn->Close();  // nothing to do if closing fails
    return;
  }
  yamux::SessionPtr session = made.session;
  uint64_t key = Track([session] { (void)session->Close(); });  // nothing to do if closing fails
  for (;;) {
    yamux::StreamResult accepted = session->AcceptStream();
    if (accepted.err) break;
    base::ConnPtr stream = accepted.stream;
    // nothing to do if closing fails
    Spawn([this, stream, session] { ServeStream(stream, [session] { (void)session->Close(); }); },
          [stream] { (void)stream->Close(); });
  }
  (void)session->Close();  // nothing to do if closing fails
  Untrack(key);
}

base::Error Impl::ListenQUIC(const std::string& addr) {
  platform::quic::TLSSettings tls = transport::ToQUICTLSSettings(*tls_config);
  tls.alpn = {"qev"};
  platform::quic::Config cfg;
  cfg.max_incoming_streams = 100000;
  platform::quic::ListenerResult l = platform::quic::Listen(addr, tls, cfg);
  if (l.err) return l.err;
  platform::quic::ListenerPtr listener = l.listener;
  {
    base::MutexLock lock(mu);
    bound = listener->Addr().String();
  }
  uint64_t key = Track([listener] { (void)listener->Close(); });  // nothing to do if closing fails
  auto stop = [this, listener, key] {
    (void)listener->Close();  // nothing to do if closing fails
    Untrack(key);
  };
  if (!Spawn(
          [this, listener, stop] {
            for (;;) {
              platform::quic::ConnectionResult accepted = listener->Accept();
              if (accepted.err) break;
              platform::quic::ConnectionPtr conn = accepted.conn;
              {
                base::MutexLock lock(mu);
                ++counters.transport_conns;
              }
              // nothing to do if closing fails
              uint64_t conn_key = Track([conn] { (void)conn->CloseWithError(0, ""); });
              auto end = [this, conn, conn_key] {
                (void)conn->CloseWithError(0, "");  // nothing to do if closing fails
                Untrack(conn_key);
              };
              Spawn(
                  [this, conn, end] {
                    for (;;) {
                      platform::quic::StreamResult s = conn->AcceptStream();
                      if (s.err) break;
                      auto stream = std::make_shared<platform::quic::StreamConn>(s.stream, conn);
                      Spawn(
                          [this, stream, conn] {
                            // nothing to do if closing fails
                            ServeStream(stream, [conn] { (void)conn->CloseWithError(0, ""); });
                          },
                          [stream] { (void)stream->Close(); });
                    }
                    end();
                  },
                  end);
            }
            stop();
          },
          stop)) {
    return base::kErrTaskStart;  // reported already
  }
  return {};
}

}  // namespace qev::tools::relay
