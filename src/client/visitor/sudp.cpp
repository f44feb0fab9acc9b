/*
 * Moves datagrams between one local UDP socket and one relay stream at a time, with two queues in
 * between. The socket relay puts what users send on `sendCh_` and takes replies from `readCh_`.
 * The dispatcher takes a packet from `sendCh_`, opens a stream for it and runs the worker, which
 * then drains that queue itself while its reader task fills `readCh_`. `Run` starts these tasks;
 * `Close` ends them by closing the signal, the socket, the stream in use and the queues.
 */
#include "client/visitor/sudp.h"
#include "base/mutex.h"

#include <atomic>

#include "base/addr.h"
#include "base/format.h"
#include "base/select.h"
#include "base/task.h"
#include "pkg/msg/conn.h"
#include "pkg/msg/udp_packet.h"
#include "pkg/util/net/conn.h"

namespace qev::client::visitor {

namespace {

// Atomic because a test may set it while a worker's reader loads it on another task.
std::atomic<int64_t> readTimeoutNanos{base::Duration(kSUDPReadTimeout).count()};

}  // namespace

void SUDPTestHooks::SetReadTimeout(base::Duration d) {
  readTimeoutNanos = d.count();
}

std::string SUDPTestHooks::BoundAddr(Visitor& visitor) {
  auto* sudp = dynamic_cast<SUDPVisitor*>(&visitor);
  if (!sudp) return "";
  base::ReaderLock lock(sudp->base_->mu());
  // The socket's own address: with `BindPort` 0 this holds the port the system picked, while the
  // address `Run` logs still ends in ":0".
  return sudp->udpConn_ ? sudp->udpConn_->LocalAddr().String() : "";
}

// An error return undoes nothing: a socket already open and tasks already started stay until
// `Close`.
base::Error SUDPVisitor::Run() {
  const config::v1::VisitorBaseConfig& cfg = *cfg_->GetBaseConfig();
  base::ResolveAddrResult resolved =
      base::ResolveUDPAddr(base::JoinHostPort(cfg.BindAddr, std::to_string(cfg.BindPort)));
  if (resolved.err) return base::Errorf("sudp ResolveUDPAddr error: %v", resolved.err);
  const std::string addr = resolved.addr.String();
  base::UDPConnResult listened = base::ListenUDP(addr);
  if (listened.err) return base::Errorf("listen udp port %s error: %v", addr, listened.err);
  {
    // `Close` and `BoundAddr` read `udpConn_` under this lock, possibly from other tasks.
    base::WriterLock lock(base_->mu());
    udpConn_ = listened.conn;
  }
  const auto& xl = base_->xl();
  xl->Infof("sudp start to work, listen on %s", addr);
  if (base_->plugin()) {
    xl->Warnf("an sudp visitor does not run plugin %s: connections handed to it are closed",
              base_->plugin()->Name());
  }

  // The dispatcher works on the visitor's members, so its task keeps the visitor alive; the two
  // tasks after it hold just the parts they use.
  auto self = shared_from_this();
  if (base::Error err = base_->Spawn([self] { self->dispatcher(); })) return err;
  // Its reply task, which ends once Close has closed readCh_, is counted as the visitor's too.
  if (base::Error err = base_->Spawn([socket = listened.conn, in = readCh_, out = sendCh_,
                                      size = static_cast<size_t>(base_->clientCfg().UDPPacketSize),
                                      group = base_->tasks()] {
        // ends when the socket is closed
        (void)proto::udp::ForwardUserConn(socket, in, out, size, {.replyGroup = group});
      })) {
    return err;
  }
  // Nothing carries stream connections here: each one handed over is closed as it comes.
  return base_->Spawn([base = base_] {
    for (;;) {
      base::ConnResult handed = base->internalLn()->Accept();
      if (handed.err) return;
      base->xl()->Debugf("sudp visitor closes a connection handed to it");
      (void)handed.conn->Close();  // nothing to do if closing fails
    }
  });
}

void SUDPVisitor::Close() {
  base::WriterLock lock(base_->mu());
  if (checkCloseCh_.IsClosed()) return;
  checkCloseCh_.Close();
  // Runs with the base's write lock held, so it must not take that lock itself.
  base_->Close();
  if (udpConn_) (void)udpConn_->Close();  // nothing to do if closing fails
  if (current_) (void)current_->Close();  // nothing to do if closing fails
  readCh_.Close();
  sendCh_.Close();
}

bool SUDPVisitor::setCurrent(const base::ConnPtr& conn) {
  {
    base::WriterLock lock(base_->mu());
    // Checked under the lock `Close` holds, so no stream slips through: either `Close` finds it in
    // `current_` and closes it, or the signal is already set here and it is closed below.
    if (!checkCloseCh_.IsClosed()) {
      current_ = conn;
      return true;
    }
  }
  // Null when the dispatcher is merely clearing the slot.
  if (conn) (void)conn->Close();  // nothing to do if closing fails
  return false;
}

void SUDPVisitor::dispatcher() {
  const auto& xl = base_->xl();
  for (;;) {
    std::optional<proto::udp::PacketPtr> first;
    // Index 0 is the close signal; an empty `first` means the queue itself was closed.
    if (base::Select(base::DoneCase(checkCloseCh_), base::RecvCase(sendCh_, &first)) == 0 ||
        !first) {
      xl->Infof("qevc sudp visitor proxy is closed");
      return;
    }
    VisitorConn c = getNewVisitorConn();
    if (c.err) {
      xl->Warnf("newVisitorConn to qevs error: %v, try to reconnect", c.err);
      continue;
    }
    if (setCurrent(c.conn)) worker(c.conn, std::move(*first));
    setCurrent(nullptr);
    // Comes after `worker`, which joins its reader before returning, so nothing still uses the
    // stream's layers. It also runs when `setCurrent` refused the stream.
    c.recycle();
    if (checkCloseCh_.IsClosed()) return;
  }
}

// On success the caller must call `recycle` once it has finished with the stream; a failure
// carries one that does nothing.
SUDPVisitor::VisitorConn SUDPVisitor::getNewVisitorConn() {
  const config::v1::VisitorBaseConfig& cfg = *cfg_->GetBaseConfig();
  base::ConnResult raw = base_->dialRawVisitorConn(cfg);
  if (raw.err) return {nullptr, [] {}, raw.err};
  WrappedVisitorConn wrapped = wrapVisitorConn(raw.conn, cfg);
  if (wrapped.err) {
    (void)raw.conn->Close();  // nothing to do if closing fails
    return {nullptr, [] {}, wrapped.err};
  }
  // Deadlines reach the stream under the encryption and compression.
  return {util::net::WrapReadWriteCloserToConn(wrapped.stream, raw.conn), wrapped.recycle, {}};
}

void SUDPVisitor::worker(const base::ConnPtr& visitorConn, proto::udp::PacketPtr firstPacket) {
  const auto& xl = base_->xl();
  xl->Debugf("starting sudp proxy worker");
  msg::ReadWriterResult rw =
      msg::NewUDPPacketReadWriter(visitorConn, base_->clientCfg().Transport.WireProtocol,
                                  udpPacketCodecFromHelper(base_->helper()));
  if (rw.err) {
    xl->Errorf("create SUDP packet read writer: %v", rw.err);
    (void)visitorConn->Close();  // nothing to do if closing fails
    return;
  }
  std::shared_ptr<msg::Conn> conn = msg::NewConn(visitorConn, rw.rw);
  base::DoneSignal workerClosed;

  base::TaskResult reader = base::TryGo(
      [xl, conn, workerClosed, readCh = readCh_]() mutable {
        // Loaded once per worker, so a later change does not reach a running reader.
        const base::Duration limit(readTimeoutNanos.load());
        for (;;) {
          // fails only when closed or without deadlines
          (void)conn->SetReadDeadline(base::Now() + limit);
          msg::MessagePtr m;
          if (base::Error err = conn->ReadMsg(&m)) {
            xl->Warnf("read from workconn for user udp conn error: %v", err);
            break;
          }
          (void)conn->SetReadDeadline({});  // fails only when closed or without deadlines
          // A ping needs no handling, as its arrival alone renews the limit: with 60 s, a ping at
          // 30 s lets the next read wait until 90 s.
          if (msg::As<msg::Ping>(m.get())) {
            xl->Debugf("qevc visitor get ping message from qevc");
          } else if (auto packet = std::dynamic_pointer_cast<msg::UDPPacket>(m)) {
            // Taken before the move, after which `packet` can no longer be relied on.
            const size_t len = packet->Content.size();
            if (!readCh.Send(std::move(packet))) {
              xl->Infof("reader of udp work connection closed");
              break;
            }
            xl->Tracef("qevc visitor get udp packet from workConn, len: %d", len);
          }
        }
        (void)conn->Close();  // nothing to do if closing fails
        // Wakes the sender, which may be waiting on an idle `sendCh_` and would not notice the
        // dead stream before the next datagram.
        workerClosed.Close();
      },
      base::TaskOptions{.small = true, .purpose = "SUDP visitor connection"});
  if (reader.err) {
    (void)conn->Close();  // nothing to do if closing fails
    return;
  }

  auto send = [&](const proto::udp::PacketPtr& p) {
    if (base::Error err = conn->WriteMsg(*p)) {
      xl->Warnf("sender of udp work connection closed: %v", err);
      return false;
    }
    xl->Tracef("send udp package to workConn, len: %d", p->Content.size());
    return true;
  };
  // The packet that caused the stream to be opened goes out before the queue is looked at again. A
  // failed write ends the loop and loses the packet being written.
  for (bool ok = send(firstPacket); ok;) {
    std::optional<proto::udp::PacketPtr> next;
    if (base::Select(base::DoneCase(workerClosed), base::RecvCase(sendCh_, &next)) == 0) break;
    if (!next) {
      xl->Infof("sender of udp work connection closed");
      break;
    }
    ok = send(*next);
  }
  (void)conn->Close();  // nothing to do if closing fails
  // The close has to come first: it ends a read that could otherwise hold this join until the read
  // limit.
  reader.task.Join();
  xl->Infof("sudp worker is closed");
}

}  // namespace qev::client::visitor
