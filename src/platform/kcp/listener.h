// A KCP listener: one UDP socket, one session per source address.
//
// The first data packet from a new address that carries a KCP segment makes a session with that
// packet's conversation id; later datagrams from the address go to that session. A packet with
// another conversation id and sequence number 0 from a known address replaces its session (the
// peer started over on the same port). At most kAcceptBacklog sessions wait for Accept; packets
// from further new addresses are dropped until Accept takes some.
//
// Close stops reading the socket, closes every session of the listener, accepted or not, and
// closes the socket. Accept, Close and Addr are safe from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/conn.h"
#include "base/mutex.h"
#include "base/net.h"
#include "platform/kcp/session.h"
#include "platform/kcp/update_loop.h"

namespace qev::platform::kcp {

class Listener final : public base::Listener,
                       public UpdateLoop::Endpoint,
                       public std::enable_shared_from_this<Listener> {
 public:
  static constexpr size_t kAcceptBacklog = 128;

  // Use Listen; public for make_shared.
  Listener(base::UDPConnPtr socket, const Config& config);
  ~Listener() override;

  base::ConnResult Accept() override;
  // Accept, with the session's own type.
  SessionResult AcceptSession();
  base::Error Close() override;
  base::Addr Addr() const override;

  void OnDatagram(std::span<const uint8_t> datagram, const RawAddr& from, uint32_t now_ms) override;

 private:
  std::shared_ptr<Session> NewPeerSession(const RawAddr& from, uint32_t conv);
  void Forget(const std::string& key, const Session* session);

  const base::UDPConnPtr socket_;
  const Config config_;

  base::Mutex mu_;
  std::condition_variable accept_cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_
      GUARDED_BY(mu_);  // by source address
  std::deque<std::shared_ptr<Session>> backlog_ GUARDED_BY(mu_);
};

struct [[nodiscard]] ListenerResult {
  std::shared_ptr<Listener> listener;
  base::Error err;
};

// Listens on `address` ("host:port"; port 0 picks a free one, see Addr()).
ListenerResult Listen(std::string_view address, const Config& config = {});

}  // namespace qev::platform::kcp
