// Visitor streams: the pairing of a visitor with a secret proxy by name, and the carrying of an
// accepted visitor stream over a work connection of that proxy.
#include <algorithm>

#include "base/mutex.h"
#include "base/pipe.h"
#include "pkg/msg/udp_packet.h"
#include "pkg/util/net/conn.h"
#include "pkg/util/util/util.h"
#include "tools/relay/internal.h"
#include "vantik/io/io.h"

namespace qev::tools::relay {

namespace {

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Copies messages from one read-writer to the other until either fails.
void Pump(msg::ReadWriter& from, msg::ReadWriter& to) {
  for (;;) {
    msg::MessagePtr m;
    if (from.ReadMsg(&m) || to.WriteMsg(*m)) return;
  }
}

}  // namespace

Impl::Visited Impl::FindVisited(const VisitRequest& r) const {
  Visited v;
  base::MutexLock lock(mu);
  auto visitor = by_run_id.find(r.run_id);
  if (visitor == by_run_id.end()) {
    v.refusal = kVisitorNoSession;
    return v;
  }
  v.visitor = visitor->second;
  // The newest session that registered the name wins.
  for (auto it = sessions.rbegin(); it != sessions.rend() && !v.owner; ++it) {
    auto p = it->second->proxies.find(r.proxy_name);
    if (p == it->second->proxies.end() || !Contains(r.kinds, p->second.request.ProxyType)) continue;
    v.owner = it->second;
    v.proxy = p->second.request;
  }
  if (!v.owner) {
    v.refusal = kVisitorUnknownProxy;
  } else if (r.sign_key != util::GetAuthKey(v.proxy.Sk, r.timestamp)) {
    v.refusal = kVisitorWrongKey;
  } else if (v.visitor->user != v.owner->user && !Contains(v.proxy.AllowUsers, "*") &&
             !Contains(v.proxy.AllowUsers, v.visitor->user)) {
    v.refusal = kVisitorNotAllowed;
  }
  return v;
}

bool Impl::ServeVisitor(base::ConnPtr raw, std::shared_ptr<msg::ReadWriter> rw,
                        msg::MessagePtr first, const std::string& wire,
                        std::shared_ptr<CaptureConn> capture) {
  const msg::NewVisitorConn& m = *msg::As<msg::NewVisitorConn>(first.get());
  auto state = std::make_shared<VisitorState>();
  state->info.proxy = m.ProxyName;
  state->capture = std::move(capture);
  {
    base::MutexLock lock(mu);
    visitors.push_back(state);
  }
  auto mark_closed = [this, state] {
    base::MutexLock lock(mu);
    state->info.closed = true;
    changed.notify_all();
  };
  Visited v =
      FindVisited(VisitRequest{m.ProxyName, m.RunID, m.SignKey, m.Timestamp, {"stcp", "sudp"}});
  const int64_t session = v.visitor ? v.visitor->id : 0;
  Record(true, session, "visitor", wire, first);

  if (faults().visitor_silent) {
    uint8_t sink[512];
    while (!raw->Read(sink).err) {
    }
    mark_closed();
    return false;
  }
  auto resp = std::make_shared<msg::NewVisitorConnResp>();
  resp->ProxyName = m.ProxyName;
  resp->Error = v.refusal;
  {
    base::MutexLock lock(mu);
    state->info.error = v.refusal;
  }
  Record(false, session, "visitor", wire, resp);
  if (rw->WriteMsg(*resp) || !v.refusal.empty()) {
    mark_closed();
    return false;
  }

  // The visitor's side of the stream, under the secret key and its own compression.
  base::ConnPtr stream = raw;
  if (m.UseEncryption) {
    vantik::io::StreamResult enc = vantik::io::WithEncryption(stream, v.proxy.Sk);
    if (enc.err) {
      mark_closed();
      return false;
    }
    stream = enc.stream;
  }
  if (m.UseCompression) stream = vantik::io::WithCompressionFromPool(stream).stream;
  stream = util::net::WrapCloseNotifyConn(util::net::WrapReadWriteCloserToConn(stream, raw),
                                          [mark_closed](base::Error) { mark_closed(); });
  if (v.proxy.ProxyType == "sudp") {
    CarrySUDPVisitor(v, stream, wire);
  } else {
    CarryPublic(v.owner, m.ProxyName, stream);
  }
  return true;
}

void Impl::CarrySUDPVisitor(const Visited& v, base::ConnPtr visitor_stream,
                            const std::string& visitor_wire) {
  // The proxy's side is a pipe carried like a public connection: its packets are framed in the
  // proxy's wire and codec, the visitor's in the visitor's.
  auto [relay_end, proxy_end] = base::NewPipe();
  msg::ReadWriterResult to_visitor =
      msg::NewUDPPacketReadWriter(visitor_stream, visitor_wire, v.visitor->udp_codec);
  msg::ReadWriterResult to_proxy =
      msg::NewUDPPacketReadWriter(relay_end, v.owner->wire, v.owner->udp_codec);
  if (to_visitor.err || to_proxy.err) {
    log->Warnf("[relay] sudp visitor: %v", to_visitor.err ? to_visitor.err : to_proxy.err);
    (void)visitor_stream->Close();  // nothing to do if closing fails
    return;
  }
  auto close_both = [visitor_stream, relay_end = relay_end] {
    (void)visitor_stream->Close();  // nothing to do if closing fails
    (void)relay_end->Close();       // nothing to do if closing fails
  };
  uint64_t key = Track(close_both);
  CarryPublic(v.owner, v.proxy.ProxyName, proxy_end);
  base::DoneSignal back;
  Spawn(
      [to_visitor, to_proxy, close_both, back] {
        Pump(*to_proxy.rw, *to_visitor.rw);
        close_both();
        back.Close();
      },
      [close_both, back] {
        close_both();
        back.Close();
      });
  Pump(*to_visitor.rw, *to_proxy.rw);
  close_both();
  back.Wait();
  Untrack(key);
}

}  // namespace qev::tools::relay
