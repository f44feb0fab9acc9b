#include "client/proxy/udp.h"

#include "base/format.h"
#include "base/net.h"
#include "base/select.h"
#include "base/task.h"
#include "base/timer.h"
#include "pkg/msg/conn.h"
#include "pkg/msg/udp_packet.h"
#include "pkg/util/net/conn.h"

namespace qev::client::proxy {
namespace {

std::string AddrText(const std::optional<msg::UDPAddr>& a) {
  return a ? a->String() : "<nil>";
}

// The work connection wrapped as the proxy's record asks and paired with its packet
// read-writer; nullptr after a failure, which is logged. `kind` names the failure.
std::shared_ptr<msg::Conn> PrepareWorkConn(BaseProxy& base, const base::ConnPtr& conn,
                                           const char* kind) {
  WrappedConn wrapped = base.wrapWorkConn(conn, base.encryptionKey());
  if (wrapped.err) {
    base.xl()->Errorf("wrap work connection: %v", wrapped.err);
    return nullptr;
  }
  // The compressors of these streams are not given back to the pools.
  base::ConnPtr presented = util::net::WrapReadWriteCloserToConn(wrapped.stream, conn);
  msg::ReadWriterResult rw = msg::NewUDPPacketReadWriter(
      presented, base.clientCfg().Transport.WireProtocol, base.udpPacketCodec());
  if (rw.err) {
    base.xl()->Errorf("create %s packet read writer: %v", kind, rw.err);
    presented->Close();
    return nullptr;
  }
  return msg::NewConn(presented, rw.rw);
}

// Takes the next message for the server from the queues; nullptr once they are closed.
msg::MessagePtr NextOutgoing(UDPQueues& q) {
  std::optional<proto::udp::PacketPtr> packet;
  std::optional<msg::MessagePtr> ping;
  if (base::Select(base::RecvCase(q.sendCh, &packet), base::RecvCase(q.pingCh, &ping)) == 0) {
    return packet ? *packet : nullptr;
  }
  return ping ? *ping : nullptr;
}

void StartForwarder(BaseProxy& base, const base::UDPAddr& local, const UDPQueues& q) {
  proto::udp::Forwarder(local, q.readCh, q.sendCh,
                        static_cast<size_t>(base.clientCfg().UDPPacketSize),
                        base.baseCfg().Transport.ProxyProtocolVersion);
}

}  // namespace

ProxyPtr NewUDPProxy(const BaseProxyPtr& base, const ProxyConfigurerPtr& cfg) {
  if (!dynamic_cast<config::v1::UDPProxyConfig*>(cfg.get())) return nullptr;
  return std::make_shared<UDPProxy>(base);
}

ProxyPtr NewSUDPProxy(const BaseProxyPtr& base, const ProxyConfigurerPtr& cfg) {
  if (!dynamic_cast<config::v1::SUDPProxyConfig*>(cfg.get())) return nullptr;
  return std::make_shared<SUDPProxy>(base);
}

base::Error LocalUDPProxy::Run() {
  const config::v1::ProxyBaseConfig& cfg = base_->baseCfg();
  base::ResolveAddrResult r =
      base::ResolveUDPAddr(base::JoinHostPort(cfg.LocalIP, std::to_string(cfg.LocalPort)));
  if (r.err) return r.err;
  std::unique_lock lock(base_->mu());
  localAddr_ = r.addr;
  return {};
}

base::UDPAddr LocalUDPProxy::localAddr() const {
  std::shared_lock lock(base_->mu());
  return localAddr_;
}

void UDPProxy::closeWorkConnLocked() {
  if (closed_) return;
  closed_ = true;
  if (workConn_) workConn_->Close();
  if (queues_) queues_->Close();
}

void UDPProxy::Close() {
  std::unique_lock lock(base_->mu());
  stopped_ = true;
  closeWorkConnLocked();
}

void UDPProxy::InWorkConn(base::ConnPtr conn, const msg::StartWorkConn&) {
  std::lock_guard serial(inWorkConnMu_);
  const auto& xl = base_->xl();
  xl->Infof("incoming a new work connection for udp proxy, %s", conn->RemoteAddr().String());
  {
    std::unique_lock lock(base_->mu());
    closeWorkConnLocked();
  }
  std::shared_ptr<msg::Conn> workConn = PrepareWorkConn(*base_, conn, "UDP");
  if (!workConn) return;
  auto q = std::make_shared<UDPQueues>();
  base::UDPAddr local = localAddr();
  {
    std::unique_lock lock(base_->mu());
    if (stopped_) {  // closed while this connection was being prepared
      workConn->Close();
      return;
    }
    workConn_ = workConn;
    queues_ = q;
    closed_ = false;
  }
  BaseProxyPtr base = base_;
  base::TaskOptions small{.small = true};
  base::Go(
      [base, workConn, q] {
        while (msg::MessagePtr m = NextOutgoing(*q)) {
          if (auto* p = msg::As<msg::UDPPacket>(m.get())) {
            base->xl()->Tracef("send udp package to workConn, len: %d", p->Content.size());
          } else {
            base->xl()->Tracef("send ping message to udp workConn");
          }
          if (base::Error err = workConn->WriteMsg(*m)) {
            base->xl()->Errorf("udp work write error: %v", err);
            break;
          }
        }
        base->xl()->Infof("writer of udp work connection closed");
      },
      small);
  base::Go(
      [base, workConn, q] {
        for (;;) {
          auto packet = std::make_shared<msg::UDPPacket>();
          if (base::Error err = workConn->ReadMsgInto(*packet)) {
            base->xl()->Warnf("read from workConn for udp error: %v", err);
            return;
          }
          base->xl()->Tracef("get udp package from workConn, len: %d", packet->Content.size());
          if (!q->readCh.Send(packet)) {
            base->xl()->Infof("reader of udp work connection closed");
            return;
          }
        }
      },
      small);
  base::Go(
      [base, q] {
        for (;;) {
          base::Timer pause = base::NewTimer(kUDPHeartbeatInterval, base->clock());
          base::Select(base::RecvCase(pause.C()), base::DoneCase(q->closed));
          pause.Stop();
          if (q->closed.IsClosed() || !q->pingCh.Send(std::make_shared<msg::Ping>())) break;
        }
        base->xl()->Tracef("heartbeat of udp work connection closed");
      },
      small);
  StartForwarder(*base_, local, *q);
}

namespace {

// One sudp work connection: its message connection and queues, closed together once.
struct SUDPConn {
  std::shared_ptr<msg::Conn> conn;
  UDPQueues q;
  std::mutex mu;
  bool closed = false;

  void Close() {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    conn->Close();
    q.Close();
  }
};

}  // namespace

void SUDPProxy::Close() {
  std::unique_lock lock(base_->mu());
  closeCh_.Close();
}

void SUDPProxy::InWorkConn(base::ConnPtr conn, const msg::StartWorkConn&) {
  const auto& xl = base_->xl();
  xl->Infof("incoming a new work connection for sudp proxy, %s", conn->RemoteAddr().String());
  std::shared_ptr<msg::Conn> workConn = PrepareWorkConn(*base_, conn, "SUDP");
  if (!workConn) return;
  auto c = std::make_shared<SUDPConn>();
  c->conn = workConn;
  base::UDPAddr local = localAddr();
  BaseProxyPtr base = base_;
  base::DoneSignal proxyClosed = closeCh_;
  base::TaskOptions small{.small = true};
  base::Go(
      [base, c] {
        while (msg::MessagePtr m = NextOutgoing(c->q)) {
          if (auto* p = msg::As<msg::UDPPacket>(m.get())) {
            base->xl()->Tracef(
                "qevc send udp package to qevc visitor, [udp local: %v, remote: %v], [tcp work "
                "conn local: %v, remote: %v]",
                AddrText(p->LocalAddr), AddrText(p->RemoteAddr), c->conn->LocalAddr().String(),
                c->conn->RemoteAddr().String());
          } else {
            base->xl()->Tracef("qevc send ping message to qevc visitor");
          }
          if (base::Error err = c->conn->WriteMsg(*m)) {
            base->xl()->Errorf("sudp work write error: %v", err);
            break;
          }
        }
        c->Close();
        base->xl()->Infof("writer of sudp work connection closed");
      },
      small);
  base::Go(
      [base, c, proxyClosed] {
        for (;;) {
          if (proxyClosed.IsClosed()) {
            base->xl()->Tracef("qevc sudp proxy is closed");
            break;
          }
          auto packet = std::make_shared<msg::UDPPacket>();
          if (base::Error err = c->conn->ReadMsgInto(*packet)) {
            base->xl()->Warnf("read from workConn for sudp error: %v", err);
            break;
          }
          if (!c->q.readCh.Send(packet)) {
            base->xl()->Warnf("reader of sudp work connection closed");
            break;
          }
        }
        c->Close();
      },
      small);
  base::Go(
      [base, c, proxyClosed] {
        base::Ticker tick = base::NewTicker(kUDPHeartbeatInterval, base->clock());
        for (;;) {
          if (base::Select(base::DoneCase(proxyClosed), base::RecvCase(tick.C()),
                           base::DoneCase(c->q.closed)) != 1) {
            if (proxyClosed.IsClosed()) base->xl()->Tracef("qevc sudp proxy is closed");
            break;
          }
          if (!c->q.pingCh.Send(std::make_shared<msg::Ping>())) {
            base->xl()->Warnf("heartbeat of sudp work connection closed");
            break;
          }
        }
        tick.Stop();
        c->Close();
      },
      small);
  StartForwarder(*base_, local, c->q);
}

}  // namespace qev::client::proxy
