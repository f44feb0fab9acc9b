// A logged-in control session: its messages, the public listeners of its proxies, and the work
// connections that carry public connections.
#include "base/addr.h"
#include "base/net.h"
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
      std::lock_guard lock(mu);
      auto it = s->proxies.find(close->ProxyName);
      if (it == s->proxies.end()) return;
      gone = std::move(it->second);
      s->proxies.erase(it);
      public_addrs.erase(close->ProxyName);
      changed.notify_all();
    }
    if (gone.tcp) gone.tcp->Close();
    if (gone.udp) gone.udp->Close();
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
  if (f.new_proxy == Faults::ProxyAnswer::kTwice)
    Send(s, std::make_shared<msg::NewProxyResp>(*resp));
}

base::Error Impl::OpenPublic(const SessionPtr& s, const msg::NewProxy& request,
                             std::string* remote) {
  const std::string& name = request.ProxyName;
  std::string addr = base::JoinHostPort(opts.public_host, std::to_string(request.RemotePort));
  Proxy p;
  p.request = request;
  base::ListenerPtr tcp;
  if (request.ProxyType == "tcp") {
    base::ListenResult l = base::ListenTCP(addr);
    if (l.err) return l.err;
    tcp = p.tcp = l.listener;
  } else if (request.ProxyType == "udp") {
    base::UDPConnResult u = base::ListenUDP(addr);
    if (u.err) return u.err;
    p.udp = u.conn;
  }
  std::string bound_addr = p.tcp   ? p.tcp->Addr().String()
                           : p.udp ? p.udp->LocalAddr().String()
                                   : "";
  {
    std::lock_guard lock(mu);
    auto it = s->proxies.find(name);
    if (s->closed || it != s->proxies.end()) {
      // A second registration of a live name keeps the first listener.
      if (tcp) tcp->Close();
      if (p.udp) p.udp->Close();
      if (s->closed) return base::NewError("session closed");
      bound_addr = public_addrs[name];
    } else {
      s->proxies.emplace(name, p);
      if (!bound_addr.empty()) public_addrs[name] = bound_addr;
      changed.notify_all();
    }
  }
  auto [host, port] = HostAndPort(base::Addr("tcp", bound_addr));
  *remote = bound_addr.empty() ? "" : ":" + std::to_string(port);
  if (tcp) {
    uint64_t key = Track([tcp] { tcp->Close(); });
    Spawn([this, s, name, tcp, key] {
      ServePublicTCP(s, name, tcp);
      Untrack(key);
    });
  }
  return {};
}

void Impl::ServePublicTCP(const SessionPtr& s, std::string proxy, base::ListenerPtr l) {
  for (;;) {
    base::ConnResult accepted = l->Accept();
    if (accepted.err) break;
    base::ConnPtr conn = accepted.conn;
    uint64_t key = Track([conn] { conn->Close(); });
    PendingPublic pub{proxy, conn, key};
    std::optional<IdleWork> work;
    {
      std::lock_guard lock(mu);
      if (s->closed) {
        pub.conn->Close();
        continue;
      }
      if (!s->idle.empty()) {
        work = std::move(s->idle.front());
        s->idle.pop_front();
      } else {
        s->pending.push_back(pub);
      }
    }
    if (work) {
      Pair(s, std::move(pub), std::move(*work));
    } else {
      Send(s, std::make_shared<msg::ReqWorkConn>());
    }
  }
  l->Close();
}

bool Impl::ServeWork(base::ConnPtr raw, std::shared_ptr<msg::ReadWriter> rw,
                     msg::MessagePtr first) {
  auto* work = msg::As<msg::NewWorkConn>(first.get());
  SessionPtr s;
  if (work) {
    std::lock_guard lock(mu);
    auto it = by_run_id.find(work->RunID);
    if (it != by_run_id.end()) s = it->second;
  }
  Record(true, s ? s->id : 0, "work", first);
  if (!s) return false;
  if (std::string err = VerifyNewWorkConn(*work); !err.empty()) {
    log->Warnf("[relay] work connection refused: %s", err);
    return false;
  }
  uint64_t key = Track([raw] { raw->Close(); });
  IdleWork idle{raw, rw, key};
  std::optional<PendingPublic> pub;
  {
    std::lock_guard lock(mu);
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
  Spawn([this, s, pub = std::move(pub), work = std::move(work)] {
    auto start = std::make_shared<msg::StartWorkConn>();
    start->ProxyName = pub.proxy;
    std::tie(start->SrcAddr, start->SrcPort) = HostAndPort(pub.conn->RemoteAddr());
    std::tie(start->DstAddr, start->DstPort) = HostAndPort(pub.conn->LocalAddr());
    msg::NewProxy request;
    {
      std::lock_guard lock(mu);
      ++counters.work_conns;
      auto it = s->proxies.find(pub.proxy);
      if (it != s->proxies.end()) request = it->second.request;
    }
    Record(false, s->id, "work", start);
    base::ConnPtr stream = work.raw;
    std::function<void()> recycle;
    if (!work.rw->WriteMsg(*start)) {
      if (request.UseEncryption) {
        vantik::io::StreamResult enc = vantik::io::WithEncryption(stream, opts.token);
        stream = enc.err ? nullptr : enc.stream;
      }
      if (stream && request.UseCompression) {
        vantik::io::CompressedStream c = vantik::io::WithCompressionFromPool(stream);
        stream = c.stream;
        recycle = c.recycle;
      }
      if (stream) vantik::io::Join(pub.conn, stream);
      if (recycle) recycle();
    }
    pub.conn->Close();
    work.raw->Close();
    Untrack(pub.key);
    Untrack(work.key);
  });
}

void Impl::EndSession(const SessionPtr& s) {
  std::vector<Proxy> proxies;
  std::deque<PendingPublic> pending;
  std::deque<IdleWork> idle;
  {
    std::lock_guard lock(mu);
    s->closed = true;
    sessions.erase(s->id);
    auto it = by_run_id.find(s->run_id);
    if (it != by_run_id.end() && it->second == s) by_run_id.erase(it);
    for (auto& [name, p] : s->proxies) {
      public_addrs.erase(name);
      proxies.push_back(std::move(p));
    }
    s->proxies.clear();
    pending.swap(s->pending);
    idle.swap(s->idle);
    changed.notify_all();
  }
  for (auto& p : proxies) {
    if (p.tcp) p.tcp->Close();
    if (p.udp) p.udp->Close();
  }
  for (auto& p : pending) {
    p.conn->Close();
    Untrack(p.key);
  }
  for (auto& w : idle) {
    w.raw->Close();
    Untrack(w.key);
  }
  s->drop();
}

}  // namespace qev::tools::relay
