// Peer to peer: the relay as the matchmaker of a hole-punching attempt between an xtcp visitor
// and its proxy.
#include "base/mutex.h"
#include "base/pipe.h"
#include "pkg/util/util/util.h"
#include "tools/relay/internal.h"

namespace qev::tools::relay {
namespace {

// Both sides get the same timeout, TTL and port settings; only role and delay differ. A sender
// waits at least 1 ms, so a configured delay of 0 becomes 1, while a receiver gets 0 whatever is
// configured.
msg::NatHoleDetectBehavior Behavior(const NatHoleOptions& o, bool sender) {
  msg::NatHoleDetectBehavior b;
  b.Role = sender ? "sender" : "receiver";
  b.SendDelayMs = sender ? std::max<int64_t>(o.send_delay_ms, 1) : 0;
  b.ReadTimeoutMs = o.read_timeout_ms;
  b.TTL = o.ttl;
  b.CandidatePorts = o.candidate_ports;
  b.SendRandomPorts = o.send_random_ports;
  b.ListenRandomPorts = o.listen_random_ports;
  return b;
}

}  // namespace

void Impl::HandleNatHoleVisitor(const SessionPtr& s, msg::NatHoleVisitor m) {
  VisitRequest request{m.ProxyName, s->run_id, m.SignKey, m.Timestamp, {"xtcp"}};
  Visited v = FindVisited(request);
  // This relies on FindVisited filling `v.proxy` even when it refuses with kVisitorWrongKey. The
  // timestamp is set to 0 because the key computed below is made for 0.
  if (m.PreCheck && v.refusal == kVisitorWrongKey) {
    // A pre-check carries no sign key: check the rest with the proxy's own.
    request.timestamp = 0;
    request.sign_key = util::GetAuthKey(v.proxy.Sk, 0);
    v = FindVisited(request);
  }
  auto resp = std::make_shared<msg::NatHoleResp>();
  resp->TransactionID = m.TransactionID;
  resp->Error = v.refusal;
  // A pre-check ends here with its verdict, an empty Error meaning accepted. A real attempt that
  // passes gets no answer yet: HandleNatHoleClient sends it once the proxy's side reports.
  if (!v.refusal.empty() || m.PreCheck) {
    Send(s, resp);
    return;
  }
  const std::string sid = util::RandIDWithLen(16).first;
  {
    // The attempt must be stored before CarryPublic sends the sid out, or a quick NatHoleClient
    // would find no entry and be dropped.
    base::MutexLock lock(mu);
    nat_holes[sid] = NatHoleAttempt{s, v.owner, m};
  }
  // The work connection's other end is never read: the proxy takes its orders from NatHoleSid.
  auto [relay_end, proxy_end] = base::NewPipe();
  (void)relay_end->Close();  // nothing to do if closing fails
  CarryPublic(v.owner, m.ProxyName, proxy_end, sid);
}

void Impl::HandleNatHoleClient(const SessionPtr& s, msg::NatHoleClient m) {
  NatHoleAttempt attempt;
  {
    base::MutexLock lock(mu);
    auto it = nat_holes.find(m.Sid);
    // An unknown sid, or one belonging to another session's proxy, is ignored without an answer.
    // Moving the entry out and erasing it under one lock means a repeated NatHoleClient cannot be
    // answered twice.
    if (it == nat_holes.end() || it->second.owner != s) return;
    attempt = std::move(it->second);
    nat_holes.erase(it);
  }
  // Any setting other than "visitor" makes the proxy the sender. The two Behavior calls take
  // opposite flags, so there is one sender and one receiver.
  const bool proxySends = opts.nat_hole.sender != "visitor";
  auto toVisitor = std::make_shared<msg::NatHoleResp>();
  toVisitor->TransactionID = attempt.request.TransactionID;
  toVisitor->Sid = m.Sid;
  toVisitor->Protocol = attempt.request.Protocol;
  // The addresses cross over: the visitor gets the proxy's and the proxy gets the visitor's. Each
  // answer keeps its receiver's own TransactionID, while Protocol is the visitor's choice for
  // both.
  toVisitor->CandidateAddrs = m.MappedAddrs;
  toVisitor->AssistedAddrs = m.AssistedAddrs;
  toVisitor->DetectBehavior = Behavior(opts.nat_hole, !proxySends);
  auto toProxy = std::make_shared<msg::NatHoleResp>();
  toProxy->TransactionID = m.TransactionID;
  toProxy->Sid = m.Sid;
  toProxy->Protocol = attempt.request.Protocol;
  toProxy->CandidateAddrs = attempt.request.MappedAddrs;
  toProxy->AssistedAddrs = attempt.request.AssistedAddrs;
  toProxy->DetectBehavior = Behavior(opts.nat_hole, proxySends);
  // Sent with `mu` released, because Send records the message and takes that lock itself.
  Send(attempt.visitor, toVisitor);
  Send(s, toProxy);
}

void Impl::HoldNatHoleWork(const IdleWork& work, const std::string& sid) {
  auto m = std::make_shared<msg::NatHoleSid>();
  m->Sid = sid;
  Record(false, 0, "work", work.wire, m);
  if (work.rw->WriteMsg(*m)) return;
  // What the client sends is thrown away; the loop is there to block until a read fails, which
  // keeps the caller's task on this connection until then.
  uint8_t sink[512];
  while (!work.raw->Read(sink).err) {
  }
}

}  // namespace qev::tools::relay
