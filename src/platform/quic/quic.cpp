/*
 * Joins the public QUIC handles to the internal engine: handle calls go to a shared ConnImpl,
 * StreamImpl or Endpoint, and addresses are converted on the way in and out. Dial and DialOn meet
 * in DialSocket, Listen and ListenOn in ListenSocket; the `owned` flag tells these whether the
 * socket was opened here or belongs to the caller. Both build the TLS context first, then the
 * endpoint, then start it. A client registers its one connection before the start and waits for
 * the handshake, while a listener gets its connections later through Accept.
 */
#include "platform/quic/quic.h"
#include "base/mutex.h"

#include <cstring>

#include "platform/quic/engine.h"

namespace qev::platform::quic {
namespace {

using internal::ConnImpl;
using internal::Endpoint;
using internal::SockAddr;

// Socket buffers of the sockets this layer opens itself: bulk transfers need more than the
// system's default.
constexpr int kSocketBuffer = 4 << 20;

// The port must lie in 0 to 65535, as the cast keeps just the low 16 bits: 65616 would turn into
// 80. `len` follows the family chosen, so it has to be set in both branches.
SockAddr ToSockAddr(const base::IPPort& ep) {
  SockAddr out;
  if (auto v4 = ep.ip.To4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out.storage);
    s->sin_family = AF_INET;
    s->sin_port = htons(static_cast<uint16_t>(ep.port));
    // The address bytes are copied as they stand, already in network order; only the port needs
    // htons.
    memcpy(&s->sin_addr, v4->Bytes().data(), 4);
    out.len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&out.storage);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(static_cast<uint16_t>(ep.port));
    // An empty IP has no 16 bytes to copy from, so the address field is left as SockAddr made it.
    if (!ep.ip.empty()) memcpy(&s->sin6_addr, ep.ip.Bytes().data(), 16);
    out.len = sizeof(sockaddr_in6);
  }
  return out;
}

// The reverse of ToSockAddr. FromBytes is dereferenced unchecked because the lengths given are
// exactly 4 or 16. A family that is neither IPv4 nor IPv6 gives an address with empty text.
base::Addr ToAddr(const SockAddr& a) {
  base::IPPort ep;
  if (a.storage.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&a.storage);
    ep.ip = *base::IP::FromBytes({reinterpret_cast<const uint8_t*>(&s->sin_addr), 4});
    ep.port = ntohs(s->sin_port);
  } else if (a.storage.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    ep.ip = *base::IP::FromBytes({reinterpret_cast<const uint8_t*>(&s->sin6_addr), 16});
    ep.port = ntohs(s->sin6_port);
  } else {
    return base::Addr("udp", "");
  }
  return base::Addr("udp", ep);
}

// Returns a connection only once its handshake is complete; each failure before that returns a
// null one with the error. `owned` is true for Dial's socket and false for DialOn's.
ConnectionResult DialSocket(const base::Context& ctx, base::UDPConnPtr socket, bool owned,
                            const base::UDPAddr& peer, const TLSSettings& tls, const Config& cfg) {
  auto [tls_ctx, tls_err] = internal::TLSContext::New(tls, false);
  if (tls_err) {
    // No endpoint has taken the socket yet, so one opened by this layer must be closed here; a
    // caller's stays open.
    if (owned) (void)socket->Close();  // nothing to do if closing fails
    return {nullptr, tls_err};
  }
  SockAddr peer_addr = ToSockAddr(peer);
  Endpoint::Options opts;
  opts.role = internal::Role::kClient;
  opts.peer = peer_addr;
  auto [ep, ep_err] = Endpoint::New(std::move(socket), owned, std::move(opts));
  if (ep_err) return {nullptr, ep_err};
  ConnImpl::Result made;
  {
    // The connection is made and added under the endpoint's mutex, and before Start, so that it is
    // already registered when packets begin to be handled.
    base::MutexLock lock(ep->mu);
    made = ConnImpl::NewClient(ep, peer_addr, tls_ctx, cfg);
    if (!made.err) ep->AddConn(made.conn);
  }
  if (made.err) {
    ep->Stop(false);
    return {nullptr, made.err};
  }
  if (base::Error err = ep->Start()) {
    ep->Stop(true);
    return {nullptr, err};
  }
  // Made before the wait, so the handle's destructor also covers a failed handshake: its second
  // close does nothing after the explicit one below.
  auto conn = std::make_shared<Connection>(made.conn);
  if (auto err = made.conn->WaitHandshake(ctx)) {
    (void)made.conn->CloseWithError(0, "");  // nothing to do if closing fails
    return {nullptr, err};
  }
  return {conn, {}};
}

}  // namespace

int64_t Stream::ID() const {
  return impl_->id();
}
base::IoResult Stream::Read(std::span<uint8_t> buf) {
  return impl_->Read(buf);
}
base::IoResult Stream::Write(std::span<const uint8_t> data) {
  return impl_->Write(data);
}
base::Error Stream::Close() {
  return impl_->CloseWrite();
}
void Stream::CancelRead(uint64_t code) {
  impl_->CancelRead(code);
}
void Stream::CancelWrite(uint64_t code) {
  impl_->CancelWrite(code);
}
// Sets the two sides one after the other, not as one step, so a call running on another thread may
// see the new read deadline before the new write deadline.
base::Error Stream::SetDeadline(base::Time t) {
  impl_->SetReadDeadline(t);
  impl_->SetWriteDeadline(t);
  return {};
}
base::Error Stream::SetReadDeadline(base::Time t) {
  impl_->SetReadDeadline(t);
  return {};
}
base::Error Stream::SetWriteDeadline(base::Time t) {
  impl_->SetWriteDeadline(t);
  return {};
}
void Stream::SetUrgent() {
  impl_->SetUrgent();
}

// Runs when the last ConnectionPtr goes. Streams hold their own StreamImpl, so their handles
// outlive this one, though the connection under them is closed.
Connection::~Connection() {
  (void)impl_->CloseWithError(0, "");  // nothing to do if closing fails
}

StreamResult Connection::OpenStream(const base::Context& ctx) {
  auto [s, err] = impl_->OpenStream(ctx);
  if (err) return {nullptr, err};
  // Stream declares no destructor that ends it, so dropping this handle calls neither Close nor a
  // cancel; the caller has to.
  return {std::make_shared<Stream>(std::move(s)), {}};
}

StreamResult Connection::AcceptStream(const base::Context& ctx) {
  auto [s, err] = impl_->AcceptStream(ctx);
  if (err) return {nullptr, err};
  return {std::make_shared<Stream>(std::move(s)), {}};
}

void ConnectionTestHooks::OnArrival(Connection& conn,
                                    std::function<void(int64_t id, size_t len)> hook) {
  conn.impl_->SetArrivalHook(std::move(hook));
}

base::Error Connection::CloseWithError(uint64_t code, std::string_view reason) {
  return impl_->CloseWithError(code, reason);
}

base::Addr Connection::LocalAddr() const {
  return ToAddr(impl_->local());
}

base::Addr Connection::RemoteAddr() const {
  return ToAddr(impl_->peer());
}

ConnectionResult Dial(const base::Context& ctx, std::string_view address, const TLSSettings& tls,
                      const Config& cfg) {
  auto [peer, err] = base::ResolveUDPAddr(address);
  if (err) return {nullptr, err};
  // Connected to the server, so that the system reports its refusals (a server gone from its
  // port) to this socket.
  auto [sock, sock_err] = base::DialUDP(peer);
  // Nothing to close on this path; from DialSocket on, `owned` being true covers the socket.
  if (sock_err) return {nullptr, sock_err};
  (void)sock->SetReadBuffer(kSocketBuffer);   // a refused size keeps the default
  (void)sock->SetWriteBuffer(kSocketBuffer);  // a refused size keeps the default
  return DialSocket(ctx, std::move(sock), true, peer, tls, cfg);
}

ConnectionResult DialOn(const base::Context& ctx, base::UDPConnPtr socket,
                        const base::UDPAddr& peer, const TLSSettings& tls, const Config& cfg) {
  return DialSocket(ctx, std::move(socket), false, peer, tls, cfg);
}

namespace {

// The server counterpart of DialSocket. It returns as soon as the endpoint is started, without
// waiting for a peer.
ListenerResult ListenSocket(base::UDPConnPtr socket, bool owned, const TLSSettings& tls,
                            const Config& cfg, const ListenOptions& options) {
  auto [tls_ctx, tls_err] = internal::TLSContext::New(tls, true);
  if (tls_err) {
    if (owned) (void)socket->Close();  // nothing to do if closing fails
    return {nullptr, tls_err};
  }
  Endpoint::Options opts;
  opts.role = internal::Role::kServer;
  opts.max_connections = options.max_connections;
  // Kept in the endpoint's options because no connection exists yet; a client instead hands its
  // TLS context and config straight to NewClient.
  opts.tls = tls_ctx;
  opts.config = cfg;
  if (options.peer) opts.peer = ToSockAddr(*options.peer);
  auto [ep, err] = Endpoint::New(std::move(socket), owned, std::move(opts));
  if (err) return {nullptr, err};
  if (base::Error started = ep->Start()) {
    ep->Stop(true);
    return {nullptr, started};
  }
  return {std::make_shared<Listener>(std::move(ep)), {}};
}

}  // namespace

ListenerResult Listen(std::string_view address, const TLSSettings& tls, const Config& cfg) {
  auto [sock, err] = base::ListenUDP(address);
  if (err) return {nullptr, err};
  (void)sock->SetReadBuffer(kSocketBuffer);   // a refused size keeps the default
  (void)sock->SetWriteBuffer(kSocketBuffer);  // a refused size keeps the default
  // Default options: no peer filter and a max_connections of 0, so no limit.
  return ListenSocket(std::move(sock), true, tls, cfg, {});
}

ListenerResult ListenOn(base::UDPConnPtr socket, const TLSSettings& tls, const Config& cfg,
                        const ListenOptions& options) {
  return ListenSocket(std::move(socket), false, tls, cfg, options);
}

// Also runs after an explicit Close, so Endpoint::Stop must stand being called twice.
Listener::~Listener() {
  ep_->Stop(true);
}

ConnectionResult Listener::Accept(const base::Context& ctx) {
  auto [c, err] = ep_->Accept(ctx);
  if (err) return {nullptr, err};
  // The new handle governs the connection: if the caller drops the result, ~Connection closes it
  // with code 0.
  return {std::make_shared<Connection>(std::move(c)), {}};
}

base::Error Listener::Close() {
  ep_->Stop(true);
  return {};
}

base::Addr Listener::Addr() const {
  return ToAddr(ep_->socket().local());
}

}  // namespace qev::platform::quic
