// The sudp visitor: local UDP users of a secret UDP proxy. It reads the datagrams of every
// local user from one socket at `bindAddr`:`bindPort` and carries them as `UDPPacket` messages,
// each with the user's address, over one visitor stream at a time; the replies that come back
// go to the user whose address they carry (and only to a user seen sending, see
// `proto::udp::ForwardUserConn`).
//
// No stream exists until a datagram arrives; that datagram is the first packet of the new
// stream. A stream that fails, or that brings no message for the read limit (60 s; the proxy
// side pings every 30 s), ends; the next datagram opens a new one. A failed open costs the one
// datagram that asked for it.
//
// Connections handed to an sudp visitor (`AcceptConn`, another visitor, a plugin) have nothing
// to carry them: they are closed as they arrive. A plugin on an sudp visitor is made and closed
// but never started.
//
// Tasks (counted for `Wait`): the dispatcher, which runs one worker at a time (a reader task and
// the sender on the dispatcher's own), the socket relay and its reply task, and the task that
// closes handed-over connections. `Close` acts once under the base's write lock and closes the
// current stream, so every task ends promptly.
#pragma once

#include <memory>

#include "base/duration.h"
#include "base/net.h"
#include "base/signal.h"
#include "client/visitor/visitor.h"
#include "pkg/proto/udp/udp.h"

namespace qev::client::visitor {

inline constexpr size_t kSUDPQueueSize = 1024;
inline constexpr base::Duration kSUDPReadTimeout = std::chrono::seconds(60);

class SUDPVisitor final : public Visitor, public std::enable_shared_from_this<SUDPVisitor> {
 public:
  SUDPVisitor(BaseVisitorPtr base, std::shared_ptr<const config::v1::SUDPVisitorConfig> cfg)
      : base_(std::move(base)), cfg_(std::move(cfg)) {}

  base::Error AcceptConn(base::ConnPtr conn) override { return base_->AcceptConn(std::move(conn)); }
  // "sudp ResolveUDPAddr error: %v" (a negative port fails here) or "listen udp port %s error:
  // %v".
  base::Error Run() override;
  void Close() override;
  void Wait() override { base_->Wait(); }

 private:
  struct [[nodiscard]] VisitorConn {
    base::ConnPtr conn;
    std::function<void()> recycle;
    base::Error err;
  };

  void dispatcher();
  VisitorConn getNewVisitorConn();
  // Relays packets over `visitorConn` until it fails; returns when its reader has ended.
  void worker(const base::ConnPtr& visitorConn, proto::udp::PacketPtr firstPacket);
  // Makes `conn` the current stream; false (and `conn` closed) once the visitor is closed.
  bool setCurrent(const base::ConnPtr& conn);

  const BaseVisitorPtr base_;
  const std::shared_ptr<const config::v1::SUDPVisitorConfig> cfg_;
  const base::DoneSignal checkCloseCh_;
  // Packets for the local users, and from them.
  proto::udp::PacketQueue readCh_{kSUDPQueueSize};
  proto::udp::PacketQueue sendCh_{kSUDPQueueSize};
  // Under the base's lock:
  base::UDPConnPtr udpConn_;
  base::ConnPtr current_;  // the visitor stream in use

  friend struct SUDPTestHooks;
};

// Test access: the read limit of the sudp workers started afterwards (kSUDPReadTimeout until
// set).
struct SUDPTestHooks {
  static void SetReadTimeout(base::Duration d);
  // The address the sudp visitor's socket is bound to ("" before Run, or for another visitor).
  static std::string BoundAddr(Visitor& visitor);
};

}  // namespace qev::client::visitor
