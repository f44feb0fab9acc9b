#include "platform/kcp/listener.h"
#include "base/mutex.h"

#include <vector>

#include "platform/kcp/fec_format.h"
#include "platform/kcp/segment.h"

namespace qev::platform::kcp {

Listener::Listener(base::UDPConnPtr socket, const Config& config)
    : socket_(std::move(socket)), config_(config) {}

Listener::~Listener() {
  (void)Close();  // nothing to do if closing fails
}

std::shared_ptr<Session> Listener::NewPeerSession(const RawAddr& from, uint32_t conv) {
  auto session = std::make_shared<Session>(socket_, Session::SocketUse::kListener, from,
                                           FromRawAddr(from), conv, config_);
  std::weak_ptr<Listener> self = weak_from_this();
  std::string key(from.Key());
  const Session* raw = session.get();
  session->SetOnClose([self, key, raw] {
    if (auto listener = self.lock()) listener->Forget(key, raw);
  });
  (void)session->Start();  // cannot fail: a listener's session adds no socket
  return session;
}

void Listener::Forget(const std::string& key, const Session* session) {
  std::shared_ptr<Session> gone;  // released after the lock
  base::MutexLock lk(mu_);
  auto it = sessions_.find(key);
  if (it != sessions_.end() && it->second.get() == session) {
    gone = std::move(it->second);
    sessions_.erase(it);
  }
}

void Listener::OnDatagram(std::span<const uint8_t> datagram, const RawAddr& from, uint32_t now_ms) {
  // The conversation and sequence number of a data packet's first segment; parity packets carry
  // neither.
  std::optional<FecPacket> packet = ParseFecPacket(datagram);
  if (!packet) return;
  std::optional<uint32_t> conv, sn;
  if (packet->type == kTypeData && packet->kcp.size() >= kOverhead) {
    // Only a well-formed first segment names a conversation: stray datagrams that merely look
    // like a data packet must not open sessions.
    SegmentHeader h = DecodeHeader(packet->kcp.data());
    if (h.cmd < kCmdPush || h.cmd > kCmdWindowTell || h.len > packet->kcp.size() - kOverhead) {
      return;
    }
    conv = h.conv;
    sn = h.sn;
  }
  std::shared_ptr<Session> session;
  std::shared_ptr<Session> replaced;
  {
    base::MutexLock lk(mu_);
    if (closed_) return;
    auto it = sessions_.find(std::string(from.Key()));
    if (it != sessions_.end()) {
      if (!conv || *conv == it->second->Conv()) {
        session = it->second;
      } else if (*sn == 0) {
        replaced = std::move(it->second);
        sessions_.erase(it);
      } else {
        return;
      }
    }
    if (!session && conv && backlog_.size() < kAcceptBacklog) {
      session = NewPeerSession(from, *conv);
      sessions_[std::string(from.Key())] = session;
      backlog_.push_back(session);
      accept_cv_.notify_one();
    }
  }
  if (replaced) (void)replaced->Close();  // nothing to do if closing fails
  if (session) session->OnDatagram(datagram, from, now_ms);
}

SessionResult Listener::AcceptSession() {
  base::MutexLock lk(mu_);
  accept_cv_.wait(lk.Native(), [this]() REQUIRES(mu_) { return closed_ || !backlog_.empty(); });
  if (closed_) return {nullptr, base::kErrClosed};
  std::shared_ptr<Session> session = std::move(backlog_.front());
  backlog_.pop_front();
  return {session, {}};
}

base::ConnResult Listener::Accept() {
  SessionResult r = AcceptSession();
  return {r.session, r.err};
}

base::Error Listener::Close() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    base::MutexLock lk(mu_);
    if (closed_) return base::kErrClosed;
    closed_ = true;
    for (auto& [key, s] : sessions_) sessions.push_back(s);
    sessions_.clear();
    backlog_.clear();
    accept_cv_.notify_all();
  }
  UpdateLoop::Default().RemoveSocket(socket_->Fd());
  for (auto& s : sessions) s->OnListenerClosed();
  return socket_->Close();
}

base::Addr Listener::Addr() const {
  return socket_->LocalAddr();
}

ListenerResult Listen(std::string_view address, const Config& config) {
  base::UDPConnResult udp = base::ListenUDP(address);
  if (udp.err) return {nullptr, udp.err};
  (void)udp.conn->SetReadBuffer(config.socket_buffer_bytes);   // a refused size keeps the default
  (void)udp.conn->SetWriteBuffer(config.socket_buffer_bytes);  // a refused size keeps the default
  auto listener = std::make_shared<Listener>(udp.conn, config);
  if (base::Error err = UpdateLoop::Default().AddSocket(udp.conn->Fd(), listener)) {
    (void)udp.conn->Close();  // nothing to do if closing fails
    return {nullptr, err};
  }
  return {listener, {}};
}

}  // namespace qev::platform::kcp
