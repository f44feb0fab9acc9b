/*
 * Runs the client side of UDP hole punching. Prepare discovers the mapped addresses and opens the
 * socket, ExchangeInfo trades messages for the peer's addresses and a detect behaviour, and
 * MakeHole carries that behaviour out. MakeHole sends its direct probes and port sweeps first,
 * then starts tasks for random-port probes and for one waiter per socket. The waiters share a
 * Collector, where the first valid answer wins. All tasks are joined before MakeHole returns, so
 * none outlives the attempt.
 */
#include "pkg/nathole/nathole.h"
#include "base/mutex.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/random.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/timer.h"
#include "pkg/msg/types.h"
#include "pkg/nathole/nathole_testing.h"
#include "pkg/util/xlog/xlog.h"
#include "vantik/pool/buf.h"

namespace qev::nathole {
namespace {

// Sleeps for `d` on `clock`; false when `ctx` ended first.
// `ms` milliseconds of a reply from the network, as a duration: the reply's number may be up to
// the largest of its kind, and one beyond a hundred years (for ever, here) is cut to that, so
// that a deadline it gives is still a time.
base::Duration Millis(int64_t ms) {
  // The first factor is 64-bit because the product, 3,153,600,000,000, doesn't fit in 32 bits.
  // Negative values become 0, which sleepFor treats as no wait.
  constexpr int64_t kMax = int64_t{100} * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, kMax));
}

bool sleepFor(const base::Context& ctx, base::Duration d, base::Clock* clock) {
  // Checked first so that an ended context gives false even for a zero wait.
  if (ctx.Err()) return false;
  if (d <= base::Duration::zero()) return true;
  base::Timer t = base::NewTimer(d, clock);
  int i = base::Select(base::RecvCase(t.C()), base::DoneCase(ctx.Done()));
  t.Stop();
  return i == 0;
}

// Only neighbours are compared: A, A, B becomes A, B, but A, B, A stays as it is. Order is kept,
// since it decides which address is probed first.
std::vector<std::string> dropAdjacentRepeats(std::vector<std::string> list) {
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

// Sends `m` and waits for the reply that carries the same transaction id. `*out` is non-null
// exactly when no error is returned.
base::Error requestReply(const base::Context& ctx, transport::MessageTransporter& transporter,
                         const std::string& transactionID, msg::MessagePtr m,
                         base::Duration timeout, std::shared_ptr<msg::NatHoleResp>* out) {
  auto [timeoutCtx, cancel] = base::WithTimeout(ctx, timeout);
  msg::MessagePtr reply;
  base::Error err =
      transporter.Do(timeoutCtx, std::move(m), transactionID, msg::natHoleReplyType(), &reply);
  cancel();
  if (err) return base::Errorf("get natHoleRespMsg error: %w", err);
  *out = std::dynamic_pointer_cast<msg::NatHoleResp>(reply);
  // The cast gives null for a missing reply as well as for one of another type.
  if (!*out) return base::NewError("get natHoleRespMsg error: invalid message type");
  return {};
}

std::string localText(const base::UDPConnPtr& conn) {
  return conn->LocalAddr().String();
}

// The waiters of one attempt and the first success among them.
struct Collector {
  // Guards the result fields, which the waiter tasks write and MakeHole reads.
  base::Mutex mu;
  bool over GUARDED_BY(mu) = false;  // the attempt has returned or given up
  std::optional<MakeHoleResult> winner GUARDED_BY(mu);
  // Counts waiters that ended without becoming the winner, including those whose task couldn't be
  // started.
  size_t failed GUARDED_BY(mu) = 0;
  base::Error lastErr GUARDED_BY(mu);
  base::DoneSignal settled;  // a winner arrived, or every waiter failed
};

}  // namespace

// Writes the port ranges as a bracketed list, for example [{From:5000 To:5003} {From:6000
// To:6000}], and [] when there are none.
std::string DetectBehaviorText(const msg::NatHoleDetectBehavior& b) {
  std::string ports = "[";
  for (size_t i = 0; i < b.CandidatePorts.size(); ++i) {
    if (i) ports += " ";
    ports += base::Sprintf("{From:%d To:%d}", b.CandidatePorts[i].From, b.CandidatePorts[i].To);
  }
  ports += "]";
  return base::Sprintf(
      "{Role:%s Mode:%d TTL:%d SendDelayMs:%d ReadTimeoutMs:%d CandidatePorts:%s "
      "SendRandomPorts:%d ListenRandomPorts:%d}",
      b.Role, b.Mode, b.TTL, b.SendDelayMs, b.ReadTimeoutMs, ports, b.SendRandomPorts,
      b.ListenRandomPorts);
}

// Asks whether the proxy can be reached this way, without sending any addresses. Success is a
// reply with an empty error text.
base::Error PreCheck(const base::Context& ctx, transport::MessageTransporter& transporter,
                     const std::string& proxyName, base::Duration timeout) {
  auto m = std::make_shared<msg::NatHoleVisitor>();
  m->TransactionID = NewTransactionID();
  m->ProxyName = proxyName;
  m->PreCheck = true;
  std::shared_ptr<msg::NatHoleResp> resp;
  // The id in the message and the id waited for must be the same, or the reply is never matched.
  const std::string id = m->TransactionID;
  if (base::Error err = requestReply(ctx, transporter, id, m, timeout, &resp)) return err;
  if (!resp->Error.empty()) return base::NewError(resp->Error);
  return {};
}

ExchangeResult ExchangeInfo(const base::Context& ctx, transport::MessageTransporter& transporter,
                            const std::string& transactionID, msg::MessagePtr m,
                            base::Duration timeout) {
  std::shared_ptr<msg::NatHoleResp> resp;
  if (base::Error err =
          requestReply(ctx, transporter, transactionID, std::move(m), timeout, &resp)) {
    return {nullptr, err};
  }
  if (!resp->Error.empty()) {
    return {nullptr, base::Errorf("natHoleRespMsg get error info: %s", resp->Error)};
  }
  // Without candidates there is no peer address to aim at, so this is refused here rather than
  // after a silent wait in MakeHole.
  if (resp->CandidateAddrs.empty()) {
    return {nullptr, base::NewError("natHoleRespMsg get empty candidate addresses")};
  }
  return {resp, {}};
}

PrepareOutcome Prepare(const std::vector<std::string>& stunServers, bool disableAssistedAddrs) {
  DiscoverResult found = Discover(stunServers, "");
  if (found.err) return {{}, base::Errorf("discover error: %w", found.err)};
  if (found.addrs.size() < 2) return {{}, base::NewError("discover error: not enough addresses")};
  LocalIPTextsResult local = ListLocalIPsForNatHole(10);
  // Local addresses are optional: without them no assisted addresses are offered and the
  // public-network test finds no match, but the preparation goes on.
  if (local.err) local.ips.clear();
  NatFeatureResult feature = ClassifyNATFeature(found.addrs, local.ips);
  if (feature.err) return {{}, base::Errorf("classify nat feature error: %w", feature.err)};

  base::ResolveAddrResult laddr = base::ResolveUDPAddr(found.localAddr.String());
  if (laddr.err) return {{}, base::Errorf("resolve local udp addr error: %w", laddr.err)};
  // Discover has closed its socket by now. Binding the same local port again matters, because the
  // mapped addresses in `found` belong to that port; another port would get other mappings.
  base::UDPConnResult l = base::ListenUDP(base::JoinHostPort(
      laddr.addr.ip.empty() ? "0.0.0.0" : laddr.addr.ip.String(), std::to_string(laddr.addr.port)));
  if (l.err) return {{}, base::Errorf("listen local udp addr error: %w", l.err)};

  PrepareResult out;
  out.Addrs = found.addrs;
  if (!disableAssistedAddrs) {
    for (const std::string& ip : local.ips) {
      // Assisted addresses pair each local IP with the bound port, so a peer on the same network
      // can reach this socket directly.
      out.AssistedAddrs.push_back(base::JoinHostPort(ip, std::to_string(laddr.addr.port)));
    }
  }
  out.ListenConn = l.conn;
  out.NatType = feature.feature.NatType;
  out.Behavior = feature.feature.Behavior;
  return {out, {}};
}

// Bounds the work that a reply can demand, before MakeHole opens a socket or sends anything.
base::Error checkDetectBehavior(const msg::NatHoleDetectBehavior& b) {
  if (b.ListenRandomPorts > kMaxListenRandomPorts) {
    return base::Errorf("nat hole reply asks for %d extra sockets, at most %d are allowed",
                        b.ListenRandomPorts, kMaxListenRandomPorts);
  }
  if (b.SendRandomPorts > kMaxSendRandomPorts) {
    return base::Errorf("nat hole reply asks for %d random-port passes, at most %d are allowed",
                        b.SendRandomPorts, kMaxSendRandomPorts);
  }
  int64_t swept = 0;
  for (const msg::PortsRange& r : b.CandidatePorts) {
    // An empty range costs nothing, and the sweep loop doesn't run for it either.
    if (r.To < r.From) continue;
    // Both ends count, so 5000-5009 and 6000-6004 add 10 + 5 = 15. The width of a single range is
    // tested before it is added, which keeps the running sum small.
    if (r.To - r.From >= kMaxSweptPorts || (swept += r.To - r.From + 1) > kMaxSweptPorts) {
      return base::Errorf("nat hole reply asks to sweep more than %d ports", kMaxSweptPorts);
    }
  }
  return {};
}

// Chooses the addresses for the direct probes. The sender tries assisted addresses before the
// mapped ones. The other side uses the mapped ones, and gets an empty list when candidate ports
// are given, as the sweep then does the probing.
std::vector<std::string> detectList(const msg::NatHoleResp& resp, bool sender) {
  std::vector<std::string> list;
  if (sender) {
    list = resp.AssistedAddrs;
    list.insert(list.end(), resp.CandidateAddrs.begin(), resp.CandidateAddrs.end());
  } else if (resp.DetectBehavior.CandidatePorts.empty()) {
    list = resp.CandidateAddrs;
  }
  return dropAdjacentRepeats(std::move(list));
}

std::vector<std::string> parseIPs(const std::vector<std::string>& addrs) {
  std::vector<std::string> ips;
  for (const std::string& a : addrs) {
    base::HostPort hp = base::SplitHostPort(a);
    if (!hp.err) ips.push_back(hp.host);
  }
  return dropAdjacentRepeats(std::move(ips));
}

// Sends one probe. A positive `ttl` applies to this datagram alone: the socket's own value is read
// before and put back after, since later traffic on the socket needs its full reach.
base::Error sendSidMessage(const base::Context& ctx, const base::UDPConnPtr& conn,
                           const std::string& sid, const std::string& transactionID,
                           const std::string& addr, std::string_view key, int ttl) {
  const auto xl = util::xlog::FromContextSafe(ctx);
  if (ttl > 0) {
    xl->Tracef("send sid message from %s to %s with ttl %d", localText(conn), addr, ttl);
  } else {
    xl->Tracef("send sid message from %s to %s", localText(conn), addr);
  }
  base::ResolveAddrResult target = base::ResolveUDPAddr(addr);
  if (target.err) return target.err;
  if (!target.addr.ip.IsV4()) {
    return base::MakeError<base::AddrError>("no suitable address found", addr);
  }
  msg::NatHoleSid m;
  m.TransactionID = transactionID.empty() ? NewTransactionID() : transactionID;
  m.Sid = sid;
  // The nonce varies only in length, so probes differ in size.
  m.Nonce = std::string(static_cast<size_t>(base::RandomIntn(20)), '0');
  std::vector<uint8_t> datagram;
  if (base::Error err = EncodeMessage(m, key, &datagram)) return err;

  std::optional<int> restore;
  if (ttl > 0) {
    // Without the old value there would be nothing to restore, so the probe isn't sent at all.
    base::UDPConn::TTLResult old = conn->TTL();
    if (old.err) {
      xl->Tracef("get ttl error %v", old.err);
      return old.err;
    }
    xl->Tracef("original ttl %d", old.ttl);
    // If the new TTL is refused, the probe still goes out with the old one and there is nothing to
    // restore.
    if (base::Error err = conn->SetTTL(ttl)) {
      xl->Tracef("set ttl error %v", err);
    } else {
      restore = old.ttl;
    }
  }
  base::IoResult w = conn->WriteTo(datagram, target.addr);
  if (restore) (void)conn->SetTTL(*restore);  // best effort: the probe has been sent
  return w.err;
}

// Tries every port of every range on each distinct IP, with a pause after each probe. A failed
// send is only traced, while the end of `ctx` stops the whole sweep.
void sendSidMessageToRangePorts(const base::Context& ctx, const base::UDPConnPtr& conn,
                                const std::vector<std::string>& addrs,
                                const std::vector<msg::PortsRange>& ports, const sendFunc& send,
                                base::Clock* clock) {
  const auto xl = util::xlog::FromContextSafe(ctx);
  for (const std::string& ip : parseIPs(addrs)) {
    for (const msg::PortsRange& r : ports) {
      for (int64_t port = r.From; port <= r.To; ++port) {
        const std::string target = base::JoinHostPort(ip, std::to_string(port));
        if (base::Error err = send(conn, target)) {
          xl->Tracef("send sid message from %s to %s error: %v", localText(conn), target, err);
        }
        if (!sleepFor(ctx, kRangePortPause, clock)) return;
      }
    }
  }
}

void sendSidMessageToRandomPorts(const base::Context& ctx, const base::UDPConnPtr& conn,
                                 const std::vector<std::string>& addrs, int64_t count,
                                 const sendFunc& send, base::Clock* clock) {
  const auto xl = util::xlog::FromContextSafe(ctx);
  std::set<int> used;
  for (int64_t pass = 0; pass < count; ++pass) {
    if (ctx.Err()) return;
    int port = 0;
    // Zero means that no port was found yet, which works because candidates start at 1024. After
    // ten draws that hit used ports, the pass is skipped, so a crowded set can't stall the loop.
    for (int draw = 0; draw < 10 && port == 0; ++draw) {
      int candidate = 1024 + static_cast<int>(base::RandomIntn(65535 - 1024));
      if (!used.count(candidate)) port = candidate;
    }
    if (port == 0) continue;
    used.insert(port);
    // The same port is tried on each IP before the next pass draws another.
    for (const std::string& ip : parseIPs(addrs)) {
      const std::string target = base::JoinHostPort(ip, std::to_string(port));
      if (base::Error err = send(conn, target)) {
        xl->Tracef("send sid message from %s to %s error: %v", localText(conn), target, err);
      }
      if (!sleepFor(ctx, kRandomPortPause, clock)) return;
    }
  }
}

// Waits for a probe or an answer with the right sid and returns where it came from. The timeout
// measures silence: each datagram that is ignored starts it afresh, so the total wait can be
// longer than `timeout`.
WaitResult waitDetectMessage(const base::Context& ctx, const base::UDPConnPtr& conn,
                             const std::string& sid, std::string_view key, base::Duration timeout,
                             std::string_view role) {
  const auto xl = util::xlog::FromContextSafe(ctx);
  for (;;) {
    std::vector<uint8_t> buf = vantik::pool::GetBuf(1024);
    // fails only when closed or without deadlines
    (void)conn->SetReadDeadline(base::Now() + timeout);
    // Checked after arming: an end of `ctx` from here on moves the deadline to now.
    if (base::Error err = ctx.Err()) {
      vantik::pool::PutBuf(std::move(buf));
      return {{}, err};
    }
    base::UDPConn::ReadFromResult r = conn->ReadFrom(buf);
    (void)conn->SetReadDeadline(base::Time{});  // fails only when closed or without deadlines
    if (r.err) {
      vantik::pool::PutBuf(std::move(buf));
      return {{}, r.err};
    }
    xl->Debugf("get udp message local %s, from %s", localText(conn), r.addr.String());
    msg::NatHoleSid m;
    // Only the first r.n bytes were received. DecodeMessageInto works on its own copy, so the
    // buffer can go back to the pool right after.
    base::Error err = DecodeMessageInto(std::span<const uint8_t>(buf.data(), r.n), key, m);
    vantik::pool::PutBuf(std::move(buf));
    if (err) {
      xl->Warnf("decode sid message error: %v", err);
      continue;
    }
    if (m.Sid != sid) {
      xl->Warnf("get sid message with wrong sid: %s, expect: %s", m.Sid, sid);
      continue;
    }
    // An unanswered probe proves only the incoming direction. The sender therefore ignores it and
    // waits for a response, whereas the other side echoes it with the flag set and counts it as
    // success.
    if (!m.Response) {
      if (role == kSenderRole) continue;
      m.Response = true;
      std::vector<uint8_t> echo;
      if (base::Error encErr = EncodeMessage(m, key, &echo)) {
        xl->Warnf("encode sid message error: %v", encErr);
        continue;
      }
      (void)conn->WriteTo(echo, r.addr);  // best effort: the peer probes again
    }
    return {r.addr, {}};
  }
}

// With several sockets, all but the winner are closed before returning, `listenConn` included if
// it didn't win. With a single socket it is left open even on failure, so the caller still owns
// it. The early returns for a refused behaviour or a cancelled delay leave it open too.
MakeHoleResult MakeHole(const base::Context& ctx, base::UDPConnPtr listenConn,
                        const msg::NatHoleResp& resp, std::string_view key, base::Clock* clock) {
  const auto xl = util::xlog::FromContextSafe(ctx);
  const msg::NatHoleDetectBehavior& behavior = resp.DetectBehavior;
  if (base::Error err = checkDetectBehavior(behavior)) return {nullptr, {}, err};
  const std::string transactionID = NewTransactionID();
  const bool sender = behavior.Role == kSenderRole;
  std::vector<base::UDPConnPtr> conns = {listenConn};

  if (sender && behavior.SendDelayMs > 0 && !sleepFor(ctx, Millis(behavior.SendDelayMs), clock)) {
    return {nullptr, {}, base::Errorf("make hole canceled: %w", ctx.Err())};
  }
  // Extra sockets multiply the chance that a guessed port hits one. A socket that can't be opened
  // is simply missing from the set.
  if (!sender) {
    for (int64_t i = 0; i < behavior.ListenRandomPorts; ++i) {
      base::UDPConnResult l = base::ListenUDP("0.0.0.0:0");
      if (l.err) {
        xl->Warnf("listen random udp addr error: %v", l.err);
        continue;
      }
      conns.push_back(l.conn);
    }
  }

  const std::string sid = resp.Sid;
  const std::string keyText(key);
  // Beyond 256 every value fails alike, and the cast stays in range.
  const int ttl = static_cast<int>(std::clamp<int64_t>(behavior.TTL, 0, 256));
  // Copies everything it needs, because the random-port tasks call it from other threads of
  // control. All probes of the attempt share one transaction id.
  const sendFunc send = [=, logCtx = ctx](const base::UDPConnPtr& conn, const std::string& addr) {
    return sendSidMessage(logCtx, conn, sid, transactionID, addr, keyText, ttl);
  };

  for (const std::string& addr : detectList(resp, sender)) {
    // Each address is probed from every socket, so each socket gets its own mapping in the NAT.
    for (const base::UDPConnPtr& conn : conns) {
      if (base::Error err = send(conn, addr)) {
        xl->Tracef("send sid message from %s to %s error: %v", localText(conn), addr, err);
      }
    }
  }
  // These sweeps run in turn on the calling task, before any waiter is started; answers that
  // arrive meanwhile wait in the sockets' receive buffers.
  if (!behavior.CandidatePorts.empty()) {
    for (const base::UDPConnPtr& conn : conns) {
      sendSidMessageToRangePorts(ctx, conn, resp.CandidateAddrs, behavior.CandidatePorts, send,
                                 clock);
    }
  }

  // A separate context lets a success end the remaining tasks without touching the caller's `ctx`.
  auto [attemptCtx, endAttempt] = base::WithCancel(ctx);
  std::vector<base::Task> tasks;
  if (behavior.SendRandomPorts > 0) {
    for (const base::UDPConnPtr& conn : conns) {
      // Without a task for it, this socket only does without the random ports.
      base::TaskResult started = base::TryGo(
          [=, addrs = resp.CandidateAddrs, actx = attemptCtx] {
            sendSidMessageToRandomPorts(actx, conn, addrs, behavior.SendRandomPorts, send, clock);
          },
          {.purpose = "hole punching"});
      if (!started.err) tasks.push_back(std::move(started.task));
    }
  }

  const base::Duration wait =
      behavior.ReadTimeoutMs > 0 ? Millis(behavior.ReadTimeoutMs) : kDefaultReadTimeout;
  auto collector = std::make_shared<Collector>();
  const std::string role = behavior.Role;
  for (const base::UDPConnPtr& conn : conns) {
    base::TaskResult started = base::TryGo(
        [=, actx = attemptCtx] {
          WaitResult r = waitDetectMessage(actx, conn, sid, keyText, wait, role);
          base::MutexLock lock(collector->mu);
          // A success that comes after the winner, or after MakeHole has stopped looking, must not
          // replace the result, since its socket is about to be closed.
          if (!r.err && !collector->over && !collector->winner) {
            collector->winner = MakeHoleResult{conn, r.raddr, {}};
            collector->settled.Close();
            return;
          }
          if (r.err) collector->lastErr = r.err;
          // The winner returns without being counted, so the count can't reach the total once
          // there is one, and the signal is closed only once.
          if (++collector->failed == conns.size()) collector->settled.Close();
        },
        {.purpose = "hole punching"});
    if (started.err) {
      // This socket's wait fails at once.
      base::MutexLock lock(collector->mu);
      // Counted like any other failure; otherwise `settled` would never close when the remaining
      // waiters fail as well.
      collector->lastErr = started.err;
      if (++collector->failed == conns.size()) collector->settled.Close();
      continue;
    }
    tasks.push_back(std::move(started.task));
  }

  // One socket waits for a whole wait time of silence; several are given up on once the wait
  // time has passed since the collector began.
  const bool several = conns.size() > 1;
  if (several) {
    base::Timer giveUp = base::NewTimer(wait, clock);
    base::Select(base::DoneCase(collector->settled), base::RecvCase(giveUp.C()),
                 base::DoneCase(ctx.Done()));
    giveUp.Stop();
  } else {
    // No timer is needed here: the waiter's own read deadline ends the silence and settles the
    // collector.
    base::Select(base::DoneCase(collector->settled), base::DoneCase(ctx.Done()));
  }

  MakeHoleResult out;
  {
    base::MutexLock lock(collector->mu);
    // Set under the lock together with reading the winner, so no waiter can record a success that
    // nobody would pick up.
    collector->over = true;
    // The winner is looked at first, so a hole that was made just as `ctx` ended still counts.
    if (collector->winner) {
      out = *collector->winner;
    } else if (ctx.Err()) {
      out.err = several ? base::NewError("wait detect message canceled")
                        : base::Errorf("wait detect message error: %w", ctx.Err());
    } else if (several) {
      out.err = base::NewError("wait detect message timeout");
    } else {
      out.err = base::Errorf("wait detect message error: %w", collector->lastErr);
    }
  }
  // End the attempt: the senders stop before their next pass, the waiters wake.
  endAttempt();
  // This follows endAttempt for a reason: a waiter either sees the ended context after arming its
  // deadline, or has already armed it and is woken by the close or the new deadline. In the other
  // order it could arm a full wait again.
  for (const base::UDPConnPtr& conn : conns) {
    if (conn == out.conn) continue;
    if (several) {
      (void)conn->Close();  // nothing to do if closing fails
    } else {
      (void)conn->SetReadDeadline(base::Now());  // fails only when closed or without deadlines
    }
  }
  // Joining also ends random-port sending on the winning socket, so the caller gets it with no
  // task of this attempt still using it.
  for (base::Task& t : tasks) t.Join();
  // fails only when closed or without deadlines
  if (out.conn) (void)out.conn->SetReadDeadline(base::Time{});
  return out;
}

}  // namespace qev::nathole
