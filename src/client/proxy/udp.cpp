#include "client/proxy/udp.h"
#include "base/mutex.h"

#include "base/format.h"
#include "base/net.h"
#include "base/select.h"
#include "base/task.h"
#include "base/timer.h"
#include "pkg/msg/conn.h"
#include "pkg/msg/udp_packet.h"
#include "pkg/proto/udp/messages.h"
#include "pkg/util/net/conn.h"

namespace qev::client::proxy {
namespace {

std::string AddrText(const std::optional<msg::UDPAddr>& a) {
  return a ? a->String() : "<nil>";
}

// The work connection wrapped as the proxy's record asks and paired with its packet
// read-writer, which writes through a batching layer so that replies that come together go out
// in one write; nullptr after a failure, which is logged. `kind` names the failure. `*sinkable`
// is the work connection itself when the proxy puts no layer over it and it can hand what it
// receives to a sink, else nullptr.
std::shared_ptr<UDPWorkWriter> PrepareWorkConn(BaseProxy& base, const base::ConnPtr& conn,
                                               const char* kind, base::SinkConn** sinkable) {
  WrappedConn wrapped = base.wrapWorkConn(conn, base.encryptionKey());
  if (wrapped.err) {
    base.xl()->Errorf("wrap work connection: %v", wrapped.err);
    return nullptr;
  }
  *sinkable = wrapped.stream == conn ? dynamic_cast<base::SinkConn*>(conn.get()) : nullptr;
  // The datagrams go ahead of bulk on a multiplexed connection, however many replies share a
  // write.
  if (auto* urgent = dynamic_cast<base::UrgentConn*>(conn.get())) urgent->SetUrgent();
  // The compressors of these streams are not given back to the pools.
  base::ConnPtr presented = util::net::WrapReadWriteCloserToConn(wrapped.stream, conn);
  auto batch = std::make_shared<util::net::BatchWriteConn>(presented);
  msg::ReadWriterResult rw = msg::NewUDPPacketReadWriter(
      batch, base.clientCfg().Transport.WireProtocol, base.udpPacketCodec());
  if (rw.err) {
    base.xl()->Errorf("create %s packet read writer: %v", kind, rw.err);
    (void)presented->Close();  // nothing to do if closing fails
    return nullptr;
  }
  return std::make_shared<UDPWorkWriter>(msg::NewConn(batch, rw.rw), batch);
}

// Writes for the server with `write`, which returns its first failure; `failed` runs once, on
// the first write that fails (what follows it is dropped). False once the work connection is
// closed.
template <class Write, class Failed>
bool WriteOut(UDPWorkWriter& w, Write&& write, Failed&& failed) {
  if (w.closed.IsClosed()) return false;
  base::MutexLock lock(w.mu);
  if (w.closed.IsClosed()) return false;  // closed while this task waited for its turn
  if (w.failed) return true;
  if (base::Error err = write()) {
    w.failed = true;
    failed(err);
  }
  return true;
}

// Writes one message after `trace` has logged it.
template <class Trace, class Failed>
bool WriteOut(UDPWorkWriter& w, const msg::Message& m, Trace&& trace, Failed&& failed) {
  return WriteOut(
      w,
      [&] {
        trace();
        return w.conn->WriteMsg(m);
      },
      failed);
}

}  // namespace

bool UDPWorkWriter::WriteReplies(std::span<const msg::UDPPacket> replies, const Trace& trace,
                                 const Failed& failed) {
  base::MutexLock lock(queue_mu_);
  queued_.push_back(replies);
  const uint64_t mine = ++bursts_queued_;
  while (bursts_written_ < mine) {
    if (writing_) {
      queue_cv_.wait(lock.Native());
      continue;
    }
    // No write is out: this task writes every burst waiting, its own among them.
    writing_ = true;
    std::vector<std::span<const msg::UDPPacket>> bursts;
    bursts.swap(queued_);
    const uint64_t upto = bursts_queued_;
    lock.Unlock();
    const bool open = WriteOut(
        *this,
        [&] {
          if (bursts.size() == 1 && bursts[0].size() == 1) {
            trace(bursts[0][0]);
            return conn->WriteMsg(bursts[0][0]);
          }
          batch->BeginBatch();
          base::Error err;
          for (std::span<const msg::UDPPacket> burst : bursts) {
            for (const msg::UDPPacket& p : burst) {
              trace(p);
              if ((err = conn->WriteMsg(p))) break;
            }
            if (err) break;
          }
          base::Error flushed = batch->FlushBatch();
          return err ? err : flushed;
        },
        failed);
    lock.Lock();
    if (!open) open_ = false;
    bursts_written_ = upto;
    writing_ = false;
    queue_cv_.notify_all();
  }
  return open_;
}

size_t UDPWorkWriter::WaitingBursts() {
  base::MutexLock lock(queue_mu_);
  return queued_.size();
}

namespace {

// The packets of a work connection that can hand its bytes to a sink, decoded and dispatched on
// its receiving task while the reader waits between two packets, so that a packet reaches the
// service without waking the reader. `dispatch` is asked to send each one on; a packet it
// refuses (false) is left for the reader, which reads it and ends as it would have. The reader
// calls Wait before each read. Without a sinkable connection Wait does nothing.
class PacketSink {
 public:
  PacketSink(base::SinkConn* conn, const config::v1::ClientCommonConfig& cfg,
             const std::string& codec, std::function<bool(const msg::UDPPacket&)> dispatch)
      : conn_(conn) {
    if (!conn_) return;
    const std::string wire = cfg.Transport.WireProtocol;
    auto whole = std::make_shared<proto::udp::WholeMessages>([&](base::ConnPtr bytes) {
      msg::ReadWriterResult rw = msg::NewUDPPacketReadWriter(std::move(bytes), wire, codec);
      return rw.rw;
    });
    auto packet = std::make_shared<msg::UDPPacket>();
    conn_->SetSink([whole, packet, dispatch = std::move(dispatch)](std::span<const uint8_t> in) {
      proto::udp::WholeMessages::Result r =
          whole->Take(in, *packet, [&] { return dispatch(*packet); });
      return base::SinkConn::Taken{r.n, r.stopped};
    });
  }
  // The sink holds what the dispatch uses: it goes with the reader.
  ~PacketSink() {
    if (conn_) conn_->SetSink(nullptr);
  }
  PacketSink(const PacketSink&) = delete;
  PacketSink& operator=(const PacketSink&) = delete;

  // Until the reader has bytes to read itself, or the failure of the wait.
  base::Error Wait() { return conn_ ? conn_->WaitReadable() : base::Error(); }

 private:
  base::SinkConn* const conn_;
};

// The forwarder of one work connection, its replies to `sink`.
std::shared_ptr<proto::udp::PacketForwarder> NewForwarder(
    BaseProxy& base, const base::UDPAddr& local, proto::udp::PacketForwarder::ReplySink sink) {
  return proto::udp::PacketForwarder::New(local, std::move(sink),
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
  base::WriterLock lock(base_->mu());
  localAddr_ = r.addr;
  return {};
}

base::UDPAddr LocalUDPProxy::localAddr() const {
  base::ReaderLock lock(base_->mu());
  return localAddr_;
}

void UDPProxy::closeWorkConnLocked() {
  if (closed_) return;
  closed_ = true;
  if (workConn_) (void)workConn_->Close();  // nothing to do if closing fails
  if (work_) {
    work_->Close();
    base_->xl()->Infof("writer of udp work connection closed");
  }
}

void UDPProxy::Close() {
  base::WriterLock lock(base_->mu());
  stopped_ = true;
  closeWorkConnLocked();
}

void UDPProxy::InWorkConn(base::ConnPtr conn, const msg::StartWorkConn&) {
  base::MutexLock serial(inWorkConnMu_);
  const auto& xl = base_->xl();
  xl->Infof("incoming a new work connection for udp proxy, %s", conn->RemoteAddr().String());
  {
    base::WriterLock lock(base_->mu());
    closeWorkConnLocked();
  }
  base::SinkConn* sinkable = nullptr;
  std::shared_ptr<UDPWorkWriter> writer = PrepareWorkConn(*base_, conn, "UDP", &sinkable);
  if (!writer) return;
  const std::shared_ptr<msg::Conn> workConn = writer->conn;
  BaseProxyPtr base = base_;
  auto failed = [base](const base::Error& err) {
    base->xl()->Errorf("udp work write error: %v", err);
    base->xl()->Infof("writer of udp work connection closed");
  };
  auto work = std::make_shared<UDPWork>();
  work->writer = writer;
  // The sink holds the writer, not the work, so that the forwarder does not hold itself.
  work->forwarder = NewForwarder(
      *base_, localAddr(),
      [base, w = work->writer, failed](std::span<const msg::UDPPacket> replies) {
        return w->WriteReplies(
            replies,
            [&](const msg::UDPPacket& p) {
              base->xl()->Tracef("send udp package to workConn, len: %d", p.Content.size());
            },
            failed);
      });
  {
    base::WriterLock lock(base_->mu());
    if (stopped_) {             // closed while this connection was being prepared
      (void)workConn->Close();  // nothing to do if closing fails
      work->Close();
      return;
    }
    workConn_ = workConn;
    work_ = work;
    closed_ = false;
  }
  serial.Unlock();  // the next work connection replaces this one while it is read

  base::TaskResult heartbeat = base::TryGo(
      [base, w = work->writer, failed] {
        for (;;) {
          base::Timer pause = base::NewTimer(kUDPHeartbeatInterval, base->clock());
          base::Select(base::RecvCase(pause.C()), base::DoneCase(w->closed));
          pause.Stop();
          if (w->closed.IsClosed() ||
              !WriteOut(
                  *w, msg::Ping{}, [&] { base->xl()->Tracef("send ping message to udp workConn"); },
                  failed)) {
            break;
          }
        }
        base->xl()->Tracef("heartbeat of udp work connection closed");
      },
      base::TaskOptions{.small = true, .purpose = "UDP work connection"});
  if (heartbeat.err) {
    (void)workConn->Close();  // nothing to do if closing fails
    work->Close();
    work->forwarder->Wait();
    return;
  }
  {
    PacketSink sink(
        sinkable, base->clientCfg(), base->udpPacketCodec(), [&](const msg::UDPPacket& packet) {
          if (work->writer->closed.IsClosed()) return false;
          base->xl()->Tracef("get udp package from workConn, len: %d", packet.Content.size());
          work->forwarder->Dispatch(packet);
          return true;
        });
    for (;;) {
      msg::UDPPacket packet;
      base::Error err = sink.Wait();
      if (!err) err = workConn->ReadMsgInto(packet);
      if (err) {
        base->xl()->Warnf("read from workConn for udp error: %v", err);
        break;
      }
      base->xl()->Tracef("get udp package from workConn, len: %d", packet.Content.size());
      if (work->writer->closed.IsClosed()) {
        base->xl()->Infof("reader of udp work connection closed");
        break;
      }
      work->forwarder->Dispatch(packet);
    }
  }
  // The work connection ends with its reader, and this call with every task that served it.
  (void)workConn->Close();  // nothing to do if closing fails
  work->Close();
  heartbeat.task.Join();
  work->forwarder->Wait();
}

namespace {

// One sudp work connection: its message connection, writer and forwarder, closed together once.
struct SUDPConn {
  std::shared_ptr<msg::Conn> conn;
  UDPWork work;
  base::Mutex mu;
  bool closed GUARDED_BY(mu) = false;

  void Close() {
    base::MutexLock lock(mu);
    if (closed) return;
    closed = true;
    (void)conn->Close();  // nothing to do if closing fails
    work.Close();
  }
};

}  // namespace

void SUDPProxy::Close() {
  base::WriterLock lock(base_->mu());
  closeCh_.Close();
}

void SUDPProxy::InWorkConn(base::ConnPtr conn, const msg::StartWorkConn&) {
  const auto& xl = base_->xl();
  xl->Infof("incoming a new work connection for sudp proxy, %s", conn->RemoteAddr().String());
  base::SinkConn* sinkable = nullptr;
  std::shared_ptr<UDPWorkWriter> writer = PrepareWorkConn(*base_, conn, "SUDP", &sinkable);
  if (!writer) return;
  auto c = std::make_shared<SUDPConn>();
  c->conn = writer->conn;
  c->work.writer = writer;
  BaseProxyPtr base = base_;
  // A failed write ends the connection. The sink holds it weakly, so that the forwarder does
  // not hold itself.
  std::weak_ptr<SUDPConn> weak = c;
  auto failed = [base, weak](const base::Error& err) {
    base->xl()->Errorf("sudp work write error: %v", err);
    if (auto held = weak.lock()) held->Close();
    base->xl()->Infof("writer of sudp work connection closed");
  };
  c->work.forwarder = NewForwarder(
      *base_, localAddr(),
      [base, w = c->work.writer, failed](std::span<const msg::UDPPacket> replies) {
        return w->WriteReplies(
            replies,
            [&](const msg::UDPPacket& p) {
              base->xl()->Tracef(
                  "qevc send udp package to qevc visitor, [udp local: %v, remote: %v], [tcp work "
                  "conn local: %v, remote: %v]",
                  AddrText(p.LocalAddr), AddrText(p.RemoteAddr), w->conn->LocalAddr().String(),
                  w->conn->RemoteAddr().String());
            },
            failed);
      });
  base::DoneSignal proxyClosed = closeCh_;
  base::TaskResult heartbeat = base::TryGo(
      [base, c, proxyClosed, failed] {
        const std::shared_ptr<UDPWorkWriter>& w = c->work.writer;
        base::Ticker tick = base::NewTicker(kUDPHeartbeatInterval, base->clock());
        for (;;) {
          if (base::Select(base::DoneCase(proxyClosed), base::RecvCase(tick.C()),
                           base::DoneCase(w->closed)) != 1) {
            if (proxyClosed.IsClosed()) base->xl()->Tracef("qevc sudp proxy is closed");
            break;
          }
          if (!WriteOut(
                  *w, msg::Ping{},
                  [&] { base->xl()->Tracef("qevc send ping message to qevc visitor"); }, failed)) {
            base->xl()->Warnf("heartbeat of sudp work connection closed");
            break;
          }
        }
        tick.Stop();
        c->Close();
      },
      base::TaskOptions{.small = true, .purpose = "SUDP work connection"});
  if (heartbeat.err) {
    c->Close();
    c->work.forwarder->Wait();
    return;
  }
  {
    PacketSink sink(sinkable, base->clientCfg(), base->udpPacketCodec(),
                    [&](const msg::UDPPacket& packet) {
                      if (proxyClosed.IsClosed() || c->work.writer->closed.IsClosed()) {
                        return false;
                      }
                      c->work.forwarder->Dispatch(packet);
                      return true;
                    });
    for (;;) {
      if (proxyClosed.IsClosed()) {
        base->xl()->Tracef("qevc sudp proxy is closed");
        break;
      }
      msg::UDPPacket packet;
      base::Error err = sink.Wait();
      if (!err) err = c->conn->ReadMsgInto(packet);
      if (err) {
        base->xl()->Warnf("read from workConn for sudp error: %v", err);
        break;
      }
      if (c->work.writer->closed.IsClosed()) {
        base->xl()->Warnf("reader of sudp work connection closed");
        break;
      }
      c->work.forwarder->Dispatch(packet);
    }
  }
  // This call ends with every task that served the work connection.
  c->Close();
  heartbeat.task.Join();
  c->work.forwarder->Wait();
}

}  // namespace qev::client::proxy
