// A logged-in control session: its messages, the public listeners of its proxies, and the work
// connections that carry public connections.
#include "base/addr.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/timer.h"
#include "pkg/msg/udp_packet.h"
#include "pkg/proto/udp/messages.h"
#include "pkg/util/net/conn.h"
#include "tools/relay/internal.h"
#include "vantik/io/io.h"

namespace qev::tools::relay {

namespace {

// The host and port of an address text; empty and 0 when it has none.
std::pair<std::string, uint16_t> HostAndPort(const base::Addr& addr) {
  base::HostPort hp = base::SplitHostPort(addr.String());
  if (hp.err) return {"", 0};
  base::PortResult port = base::ParsePort(hp.port);
  return {hp.host, static_cast<uint16_t>(port.err ? 0 : port.port)};
}

}  // namespace

void Impl::HandleMessage(const SessionPtr& s, const msg::MessagePtr& m) {
  if (auto* req = msg::As<msg::NewProxy>(m.get())) {
    Spawn([this, s, request = *req] { AnswerNewProxy(s, request); });
    return;
  }
  if (auto* close = msg::As<msg::CloseProxy>(m.get())) {
    Proxy gone;
    {
      base::MutexLock lock(mu);
      auto it = s->proxies.find(close->ProxyName);
      if (it == s->proxies.end()) return;
      gone = std::move(it->second);
      s->proxies.erase(it);
      ForgetPublicAddr(close->ProxyName, gone);
      changed.notify_all();
    }
    if (gone.tcp) (void)gone.tcp->Close();  // nothing to do if closing fails
    if (gone.udp) (void)gone.udp->Close();  // nothing to do if closing fails
    return;
  }
  if (auto* visitor = msg::As<msg::NatHoleVisitor>(m.get())) {
    Spawn([this, s, request = *visitor] { HandleNatHoleVisitor(s, request); });
    return;
  }
  if (auto* client = msg::As<msg::NatHoleClient>(m.get())) {
    Spawn([this, s, request = *client] { HandleNatHoleClient(s, request); });
    return;
  }
  if (auto* ping = msg::As<msg::Ping>(m.get())) {
    Faults f = faults();
    if (f.ignore_ping) return;
    auto pong = std::make_shared<msg::Pong>();
    pong->Error = f.pong_error.empty() ? VerifyPing(*ping) : f.pong_error;
    Send(s, pong);
  }
}

void Impl::ForgetPublicAddr(const std::string& name, const Proxy& p) {
  // A later session may have registered the name since: its address stays.
  auto it = public_addrs.find(name);
  if (it != public_addrs.end() && it->second == p.bound) public_addrs.erase(it);
}

void Impl::AnswerNewProxy(const SessionPtr& s, msg::NewProxy request) {
  Faults f = faults();
  if (f.new_proxy_delay > base::Duration::zero() && !Sleep(f.new_proxy_delay)) return;
  if (f.new_proxy == Faults::ProxyAnswer::kNever) return;
  auto resp = std::make_shared<msg::NewProxyResp>();
  resp->ProxyName = request.ProxyName;
  if (f.new_proxy == Faults::ProxyAnswer::kRefuse) {
    resp->Error = f.new_proxy_error;
  } else if (base::Error err = OpenPublic(s, request, &resp->RemoteAddr)) {
    resp->Error = err.Text();
  }
  Send(s, resp);
  if (f.new_proxy == Faults::ProxyAnswer::kTwice) {
    Send(s, std::make_shared<msg::NewProxyResp>(*resp));
  }
  if (resp->Error.empty() && request.ProxyType == "udp") RequestUDPWork(s, request.ProxyName);
}

void Impl::RequestUDPWork(const SessionPtr& s, const std::string& proxy) {
  {
    base::MutexLock lock(mu);
    if (s->closed || !s->proxies.count(proxy)) return;
  }
  TakeWork(s, PendingPublic{proxy, nullptr, 0});
}

void Impl::TakeWork(const SessionPtr& s, PendingPublic pub) {
  std::optional<IdleWork> work;
  bool closed = false;
  const uint64_t key = pub.key;
  const bool expires = pub.conn && key != 0;
  {
    base::MutexLock lock(mu);
    if (s->closed) {
      closed = true;
    } else if (!s->idle.empty()) {
      work = std::move(s->idle.front());
      s->idle.pop_front();
      if (s->pool > 0) ++counters.pooled_work;
    } else {
      s->pending.push_back(pub);
    }
  }
  if (closed) {
    if (pub.conn) (void)pub.conn->Close();  // nothing to do if closing fails
    if (pub.key) Untrack(pub.key);
    return;
  }
  if (!work && expires) {
    // The timer holds the relay weakly: a relay that is gone has closed what waited already.
    (void)base::AfterFunc(
        opts.public_wait,
        [weak = weak_from_this(), s, key] {
          if (auto self = weak.lock()) self->ExpirePending(s, key);
        },
        nullptr, base::CallbackKind::kNonBlocking);
  }
  // A pooled connection taken is replaced; without one, the request is this connection's own.
  if (work) Pair(s, std::move(pub), std::move(*work));
  if (!work || s->pool > 0) Send(s, std::make_shared<msg::ReqWorkConn>());
}

void Impl::ExpirePending(const SessionPtr& s, uint64_t key) {
  std::optional<PendingPublic> gone;
  {
    base::MutexLock lock(mu);
    for (auto it = s->pending.begin(); it != s->pending.end(); ++it) {
      if (it->key != key) continue;
      gone = std::move(*it);
      s->pending.erase(it);
      break;
    }
  }
  if (!gone) return;
  log->Warnf("[relay] public connection of %s got no work connection in time", gone->proxy);
  (void)gone->conn->Close();  // nothing to do if closing fails
  Untrack(gone->key);
}

void Impl::FillPool(const SessionPtr& s) {
  for (int64_t i = 0; i < s->pool; ++i) Send(s, std::make_shared<msg::ReqWorkConn>());
}

base::Error Impl::OpenPublic(const SessionPtr& s, const msg::NewProxy& request,
                             std::string* remote) {
  const std::string& name = request.ProxyName;
  std::string addr = base::JoinHostPort(opts.public_host, std::to_string(request.RemotePort));
  Proxy p;
  p.request = request;
  std::string bound_addr;
  if (request.ProxyType == "tcp") {
    base::ListenResult l = base::ListenTCP(addr);
    if (l.err) return l.err;
    p.tcp = l.listener;
    bound_addr = p.tcp->Addr().String();
  } else if (request.ProxyType == "udp") {
    base::UDPConnResult u = base::ListenUDP(addr);
    if (u.err) return u.err;
    p.udp = u.conn;
    bound_addr = p.udp->LocalAddr().String();
  }
  bool fresh = false;
  {
    base::MutexLock lock(mu);
    if (!s->closed && !s->proxies.count(name)) {
      fresh = true;
      p.bound = bound_addr;
      s->proxies.emplace(name, p);
      if (!bound_addr.empty()) public_addrs[name] = bound_addr;
      changed.notify_all();
    } else if (!s->closed) {
      // A second registration of a live name keeps the first listener.
      bound_addr = public_addrs[name];
    }
  }
  if (!fresh) {
    if (p.tcp) (void)p.tcp->Close();  // nothing to do if closing fails
    if (p.udp) (void)p.udp->Close();  // nothing to do if closing fails
    if (s->closed) return base::NewError("session closed");
  }
  auto [host, port] = HostAndPort(base::Addr("tcp", bound_addr));
  *remote = bound_addr.empty() ? "" : base::Concat({":", std::to_string(port)});
  // Serves a fresh public socket on a task of its own, tracked until it ends; closed at once
  // when no task starts.
  auto serve = [this](auto socket, std::function<void()> work) {
    uint64_t key = Track([socket] { (void)socket->Close(); });  // nothing to do if closing fails
    Spawn(
        [this, work = std::move(work), key] {
          work();
          Untrack(key);
        },
        [this, socket, key] {
          (void)socket->Close();  // nothing to do if closing fails
          Untrack(key);
        });
  };
  if (fresh && p.tcp) serve(p.tcp, [this, s, name, tcp = p.tcp] { ServePublicTCP(s, name, tcp); });
  if (fresh && p.udp) serve(p.udp, [this, s, name, udp = p.udp] { ServePublicUDP(s, name, udp); });
  return {};
}

void Impl::ServePublicTCP(const SessionPtr& s, std::string proxy, base::ListenerPtr l) {
  while (base::ConnPtr conn = AcceptNext(*l)) CarryPublic(s, proxy, std::move(conn));
  (void)l->Close();  // nothing to do if closing fails
}

void Impl::CarryPublic(const SessionPtr& s, const std::string& proxy, base::ConnPtr conn,
                       std::string natHoleSid) {
  base::Ticket ticket = public_conns.TryAdmit();
  if (!ticket) {
    (void)conn->Close();  // refused at once; nothing to do if closing fails
    return;
  }
  uint64_t key = Track([conn] { (void)conn->Close(); });  // nothing to do if closing fails
  TakeWork(s, PendingPublic{proxy, conn, key, std::move(natHoleSid), std::move(ticket)});
}

void Impl::ServePublicUDP(const SessionPtr& s, std::string proxy, base::UDPConnPtr socket) {
  // A reader woken for one datagram takes those that arrived with it, and the packets go out in
  // one write of the work connection, as a relay server's reader does. It takes every datagram
  // waiting, up to kGather: a write can wait for room in the transport (tens of milliseconds
  // while a KCP session's window is full of bulk), and a reader that took only one burst of 16
  // per write fell behind the players and lost their datagrams in the socket's buffer. Each
  // buffer holds the largest datagram, so none is cut; their pages are touched only as
  // datagrams fill them.
  constexpr size_t kBurst = 16;
  constexpr size_t kGather = 256;
  constexpr size_t kMaxDatagram = 65536;
  std::unique_ptr<uint8_t[]> room(new uint8_t[kBurst * kMaxDatagram]);
  std::span<uint8_t> bufs[kBurst];
  for (size_t i = 0; i < kBurst; ++i) {
    bufs[i] = std::span(room.get() + i * kMaxDatagram, kMaxDatagram);
  }
  size_t lens[kBurst];
  base::UDPAddr from[kBurst];
  std::vector<msg::UDPPacket> packets(kBurst);
  for (;;) {
    base::UDPConn::ReadFromResult r = socket->ReadFrom(bufs[0]);
    if (r.err && !base::Is(r.err, base::kErrMsgSize)) break;
    lens[0] = r.n;
    from[0] = r.addr;
    size_t got = 1 + socket->ReadWaitingFrom(std::span(bufs).subspan(1), std::span(lens).subspan(1),
                                             std::span(from).subspan(1));
    size_t taken = 0;  // packets filled
    for (;;) {
      if (packets.size() < taken + got) packets.resize(taken + got);
      for (size_t i = 0; i < got; ++i) {
        packets[taken + i].Content.assign(bufs[i].begin(),
                                          bufs[i].begin() + static_cast<ptrdiff_t>(lens[i]));
        packets[taken + i].RemoteAddr = msg::UDPAddr(from[i]);
      }
      taken += got;
      // A full burst may have more behind it.
      if (got < kBurst || taken + kBurst > kGather) break;
      got = socket->ReadWaitingFrom(bufs, lens, from);
      if (got == 0) break;
    }
    std::shared_ptr<UDPWork> work;
    {
      base::MutexLock lock(mu);
      auto it = s->proxies.find(proxy);
      if (it != s->proxies.end()) work = it->second.udp_work;
    }
    if (!work) continue;  // no work connection yet: the datagrams are dropped, as UDP may
    base::MutexLock lock(work->write_mu);
    work->batch->BeginBatch();
    for (size_t i = 0; i < taken; ++i) {
      if (work->rw->WriteMsg(packets[i])) break;  // the reader of the work connection ends it
    }
    (void)work->batch->FlushBatch();  // a broken connection ends the session on its next read
  }
  (void)socket->Close();  // nothing to do if closing fails
}

void Impl::CarryUDP(const SessionPtr& s, const std::string& proxy, const IdleWork& work,
                    const base::ConnPtr& stream) {
  // The datagrams go ahead of bulk on a multiplexed connection, however many share a write.
  if (auto* urgent = dynamic_cast<base::UrgentConn*>(work.raw.get())) urgent->SetUrgent();
  auto batch = std::make_shared<util::net::BatchWriteConn>(stream);
  msg::ReadWriterResult made = msg::NewUDPPacketReadWriter(batch, work.wire, s->udp_codec);
  if (made.err) {
    log->Warnf("[relay] udp work connection: %v", made.err);
    return;
  }
  auto carrier = std::make_shared<UDPWork>();
  carrier->rw = made.rw;
  carrier->batch = batch;
  base::UDPConnPtr socket;
  {
    base::MutexLock lock(mu);
    auto it = s->proxies.find(proxy);
    if (it == s->proxies.end() || s->closed) return;
    it->second.udp_work = carrier;
    socket = it->second.udp;
  }
  // Packets that arrive while the reader waits go out to their users from the receiving task of
  // the stream, where it can hand its bytes to a sink (no layer over it); anything else (a Ping,
  // whose Pong is a write of the stream itself) is left to the reader.
  auto* sinkable = dynamic_cast<base::SinkConn*>(stream.get());
  if (sinkable) {
    auto whole = std::make_shared<proto::udp::WholeMessages>([&](base::ConnPtr bytes) {
      return msg::NewUDPPacketReadWriter(std::move(bytes), work.wire, s->udp_codec).rw;
    });
    sinkable->SetSink([whole, socket](std::span<const uint8_t> waiting) {
      proto::udp::WholeMessages::Result r = whole->Take(waiting, [&](const msg::MessagePtr& m) {
        auto* packet = msg::As<msg::UDPPacket>(m.get());
        // UDP may lose it anyway
        if (packet && packet->RemoteAddr)
          (void)socket->WriteTo(packet->Content, *packet->RemoteAddr);
        return packet != nullptr;
      });
      return base::SinkConn::Taken{r.n, r.stopped};
    });
  }
  for (;;) {
    msg::MessagePtr m;
    if ((sinkable && sinkable->WaitReadable()) || carrier->rw->ReadMsg(&m)) break;
    if (auto* packet = msg::As<msg::UDPPacket>(m.get())) {
      // UDP may lose it anyway
      if (packet->RemoteAddr) (void)socket->WriteTo(packet->Content, *packet->RemoteAddr);
    } else if (msg::As<msg::Ping>(m.get())) {
      base::MutexLock lock(carrier->write_mu);
      (void)carrier->rw->WriteMsg(msg::Pong{});
    }
  }
  if (sinkable) sinkable->SetSink(nullptr);
  bool again = false;
  {
    base::MutexLock lock(mu);
    auto it = s->proxies.find(proxy);
    if (it != s->proxies.end() && it->second.udp_work == carrier) {
      it->second.udp_work = nullptr;
      again = !s->closed;
    }
  }
  if (again) RequestUDPWork(s, proxy);
}

bool Impl::ServeWork(base::ConnPtr raw, std::shared_ptr<msg::ReadWriter> rw, msg::MessagePtr first,
                     const std::string& wire, std::shared_ptr<CaptureConn> capture) {
  auto* work = msg::As<msg::NewWorkConn>(first.get());
  SessionPtr s;
  if (work) {
    base::MutexLock lock(mu);
    auto it = by_run_id.find(work->RunID);
    if (it != by_run_id.end()) s = it->second;
  }
  LogRecord(true, "work", *first);
  const std::string verify_err = s ? VerifyNewWorkConn(*work) : "";
  if (!s || !verify_err.empty()) {
    base::MutexLock lock(mu);
    RecordLocked(true, s ? s->id : 0, "work", wire, first);
  }
  if (!s) return false;
  if (!verify_err.empty()) {
    log->Warnf("[relay] work connection refused: %s", verify_err);
    return false;
  }
  uint64_t key = Track([raw] { (void)raw->Close(); });  // nothing to do if closing fails
  IdleWork idle{raw, rw, key, wire, std::move(capture)};
  std::optional<PendingPublic> pub;
  {
    base::MutexLock lock(mu);
    // Recorded with its placement: who waits for the record finds it pooled or paired.
    RecordLocked(true, s->id, "work", wire, first);
    if (s->closed) {
      // Stop or the session's end: the closer below ends it.
    } else if (!s->pending.empty()) {
      pub = std::move(s->pending.front());
      s->pending.pop_front();
    } else {
      s->idle.push_back(idle);
      return true;
    }
  }
  if (!pub) {
    Untrack(key);
    return false;
  }
  Pair(s, std::move(*pub), std::move(idle));
  return true;
}

void Impl::Pair(const SessionPtr& s, PendingPublic pub, IdleWork work) {
  auto refused = [this, pub, work] {
    if (pub.conn) (void)pub.conn->Close();  // nothing to do if closing fails
    (void)work.raw->Close();                // nothing to do if closing fails
    Untrack(pub.key);
    Untrack(work.key);
  };
  Spawn(
      [this, s, pub = std::move(pub), work = std::move(work)] {
        auto start = std::make_shared<msg::StartWorkConn>();
        start->ProxyName = pub.proxy;
        if (pub.conn) {
          std::tie(start->SrcAddr, start->SrcPort) = HostAndPort(pub.conn->RemoteAddr());
          std::tie(start->DstAddr, start->DstPort) = HostAndPort(pub.conn->LocalAddr());
          if (!opts.reported_src_ip.empty()) start->SrcAddr = opts.reported_src_ip;
        }
        msg::NewProxy request;
        auto state = std::make_shared<WorkState>();
        state->info.proxy = pub.proxy;
        state->capture = work.capture;
        {
          base::MutexLock lock(mu);
          ++counters.work_conns;
          works.push_back(state);
          auto it = s->proxies.find(pub.proxy);
          if (it != s->proxies.end()) request = it->second.request;
        }
        Record(false, s->id, "work", work.wire, start);
        base::ConnPtr stream = work.raw;
        std::function<void()> recycle;
        if (!pub.nat_hole_sid.empty()) {
          if (!work.rw->WriteMsg(*start)) HoldNatHoleWork(work, pub.nat_hole_sid);
        } else if (!work.rw->WriteMsg(*start)) {
          // What the proxy asked for wraps the rest of the stream, for tcp and udp alike.
          if (request.UseEncryption) {
            vantik::io::StreamResult enc = vantik::io::WithEncryption(stream, opts.token);
            stream = enc.err ? nullptr : enc.stream;
          }
          if (stream && request.UseCompression) {
            vantik::io::CompressedStream c = vantik::io::WithCompressionFromPool(stream);
            stream = c.stream;
            recycle = c.recycle;
          }
          if (stream && pub.conn) {
            vantik::io::Join(pub.conn, stream);
          } else if (stream) {
            CarryUDP(s, pub.proxy, work, stream);
          }
          if (recycle) recycle();
        }
        if (pub.conn) (void)pub.conn->Close();  // nothing to do if closing fails
        (void)work.raw->Close();                // nothing to do if closing fails
        Untrack(pub.key);
        Untrack(work.key);
        base::MutexLock lock(mu);
        state->info.closed = true;
        changed.notify_all();
      },
      refused);
}

void Impl::EndSession(const SessionPtr& s) {
  std::vector<Proxy> proxies;
  std::deque<PendingPublic> pending;
  std::deque<IdleWork> idle;
  {
    base::MutexLock lock(mu);
    s->closed = true;
    sessions.erase(s->id);
    auto it = by_run_id.find(s->run_id);
    if (it != by_run_id.end() && it->second == s) by_run_id.erase(it);
    for (auto& [name, p] : s->proxies) {
      ForgetPublicAddr(name, p);
      proxies.push_back(std::move(p));
    }
    s->proxies.clear();
    pending.swap(s->pending);
    idle.swap(s->idle);
    changed.notify_all();
  }
  for (auto& p : proxies) {
    if (p.tcp) (void)p.tcp->Close();  // nothing to do if closing fails
    if (p.udp) (void)p.udp->Close();  // nothing to do if closing fails
  }
  for (auto& p : pending) {
    if (p.conn) (void)p.conn->Close();  // nothing to do if closing fails
    Untrack(p.key);
  }
  for (auto& w : idle) {
    (void)w.raw->Close();  // nothing to do if closing fails
    Untrack(w.key);
  }
  s->drop();
}

}  // namespace qev::tools::relay
