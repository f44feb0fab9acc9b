// Endpoint: the loop thread of one UDP socket, datagram routing and the accepting of connections.
#include <gnutls/crypto.h>

#include <cstring>
#include <new>
#include <system_error>

#include "base/format.h"
#include "base/mutex.h"
#include "base/task.h"
#include "platform/quic/engine.h"
#include "platform/quic/errors.h"

namespace qev::platform::quic::internal {
namespace {

constexpr size_t kInBatch = 64;
constexpr size_t kOutBatch = 64;
constexpr int kReceiveRounds = 8;
// A timer due sooner than this is taken as due now: sleeping for a few microseconds (mostly the
// pacing of a busy sender) costs a scheduler round trip that a loaded machine makes long.
constexpr uint64_t kShortWait = 200 * 1000;

std::string Key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace

Endpoint::Endpoint(base::UDPConnPtr socket, bool owned, Options options)
    : socket_(std::move(socket)),
      owned_(owned),
      sock_(socket_->Fd(), false),
      opts_(std::move(options)) {
  // A server's reset tokens outlive its process (see TLSContext::reset_secret); a client's need
  // not.
  if (opts_.role == Role::kServer && opts_.tls &&
      opts_.tls->reset_secret().size() == sizeof secret_) {
    std::memcpy(secret_, opts_.tls->reset_secret().data(), sizeof secret_);
  } else {
    gnutls_rnd(GNUTLS_RND_RANDOM, secret_, sizeof secret_);
  }
  for (size_t i = 0; i < kOutBatch; i++) out_.push_back(std::make_unique<Datagram>());
}

Endpoint::Result Endpoint::New(base::UDPConnPtr socket, bool owned, Options options) {
  std::shared_ptr<Endpoint> ep(new Endpoint(std::move(socket), owned, std::move(options)));
  if (auto err = ep->sock_.Init()) {
    if (owned) (void)ep->socket_->Close();  // nothing to do if closing fails
    return {nullptr, err};
  }
  return {ep, {}};
}

Endpoint::~Endpoint() {
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      Stop(true);
    }
  }
}

base::Error Endpoint::Start() {
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error& e) {
    base::Error err = base::WrapWithText(
        base::Sprintf("%v: %s", base::kErrTaskStart, e.code().message()), base::kErrTaskStart);
    base::ReportRefused("QUIC endpoint", err);
    return err;
  } catch (const std::bad_alloc&) {
    base::Error err = base::WrapWithText(base::Sprintf("%v: out of memory", base::kErrTaskStart),
                                         base::kErrTaskStart);
    base::ReportRefused("QUIC endpoint", err);
    return err;
  }
  sock_.Wake();  // the first pass sends a client's Initial
  return {};
}

void Endpoint::Stop(bool close_conns) {
  base::MutexLock serial(stop_mu_);
  std::vector<std::shared_ptr<ConnImpl>> conns;
  {
    base::MutexLock lock(mu);
    if (close_conns) {
      for (auto& c : conns_) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
        c->CloseLocked(ccerr, kErrListenerClosed);
      }
    }
    stopping_ = true;
    for (auto& w : accept_waiters_) w.Close();
    accept_waiters_.clear();
    accepted_.clear();
  }
  sock_.Wake();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  {
    // The loop is over: break the cycles between the endpoint and its connections.
    base::MutexLock lock(mu);
    for (auto& c : conns_) c->Terminate(kErrListenerClosed);
    conns.swap(conns_);
    by_cid_.clear();
  }
  if (owned_) (void)socket_->Close();  // nothing to do if closing fails
}

void Endpoint::AddConn(const std::shared_ptr<ConnImpl>& c) {
  conns_.push_back(c);
  for (const auto& cid : c->cids()) by_cid_[cid] = c.get();
}

void Endpoint::AddCid(const std::string& cid, ConnImpl* c) {
  by_cid_[cid] = c;
}

void Endpoint::RemoveCid(const std::string& cid) {
  by_cid_.erase(cid);
}

Datagram* Endpoint::OutSlot() {
  return out_count_ < out_.size() ? out_[out_count_].get() : nullptr;
}

void Endpoint::Flush() {
  if (out_sent_ == out_count_) return;
  Datagram* batch[kOutBatch];
  size_t n = 0;
  for (size_t i = out_sent_; i < out_count_; i++) batch[n++] = out_[i].get();
  size_t left = sock_.Send(batch, n);
  out_sent_ = out_count_ - left;
  if (left == 0) out_sent_ = out_count_ = 0;
}

int64_t Endpoint::TimeoutNs(uint64_t now) {
  uint64_t next = UINT64_MAX;
  for (auto& c : conns_) next = std::min(next, c->Expiry());
  if (next == UINT64_MAX) return -1;
  return next <= now ? 0 : static_cast<int64_t>(next - now);
}

// One pass: wait, receive a batch, then under the lock feed it to the connections, run their
// timers and let them write; the system calls happen outside the lock, so that stream calls of
// other threads wait only for the library's work.
void Endpoint::Loop() {
  std::vector<Datagram> in(kInBatch * kReceiveRounds);
  bool idle_spin = false;
  for (;;) {
    int64_t timeout;
    bool want_write;
    {
      base::MutexLock lock(mu);
      if (stopping_) break;
      timeout = more_ ? 0 : TimeoutNs(Timestamp());
      want_write = out_sent_ < out_count_;
    }
    if (idle_spin) {
      // The last pass did nothing: sleep until the timer, at least a little, so that a timer the
      // library keeps in the past cannot turn the loop into a spin.
      timeout = std::max<int64_t>(timeout, 50 * 1000);
    } else if (timeout >= 0 && timeout < static_cast<int64_t>(kShortWait)) {
      timeout = 0;
    }
    sock_.Wait(timeout, want_write);
    size_t received = 0;
    for (int round = 0; round < kReceiveRounds; round++) {
      size_t n = sock_.Receive(in.data() + received, kInBatch);
      received += n;
      if (n < kInBatch) break;
    }
    Flush();  // what a full socket buffer held back last time
    // The system hands a socket's pending error out before its datagrams.
    bool refused = sock_.TakeRefused();
    bool wrote = false, done = false;
    {
      base::MutexLock lock(mu);
      if (stopping_) break;
      uint64_t ts = Timestamp();
      if (refused && opts_.role == Role::kClient) {
        for (auto& c : conns_) c->OnRefused(ts);
      }
      for (size_t i = 0; i < received; i++) Dispatch(in[i], ts);
      ts = Timestamp();
      for (size_t i = 0; i < conns_.size(); i++) conns_[i]->HandleExpiry(ts);
      more_ = false;
      if (out_sent_ == out_count_) {
        bool full = false;
        for (size_t i = 0; i < conns_.size() && !full; i++) full = !conns_[i]->WritePackets(ts);
        wrote = out_count_ > 0;
        more_ = full;
      }
      Reap();
      done = opts_.role == Role::kClient && conns_.empty();
    }
    Flush();
    idle_spin = timeout == 0 && received == 0 && !wrote;
    if (done) break;
  }
}

void Endpoint::Reap() {
  for (size_t i = 0; i < conns_.size();) {
    if (!conns_[i]->closed()) {
      i++;
      continue;
    }
    for (const auto& cid : conns_[i]->cids()) {
      auto it = by_cid_.find(cid);
      if (it != by_cid_.end() && it->second == conns_[i].get()) by_cid_.erase(it);
    }
    conns_.erase(conns_.begin() + static_cast<ptrdiff_t>(i));
  }
}

void Endpoint::Dispatch(Datagram& d, uint64_t ts) {
  if (opts_.peer && !SameEndpoint(d.addr, *opts_.peer)) return;
  ngtcp2_version_cid vc;
  // Anything that does not parse as QUIC (or asks for another version) is dropped.
  if (ngtcp2_pkt_decode_version_cid(&vc, d.data, d.len, kCidLen) != 0) return;
  auto it = by_cid_.find(Key(vc.dcid, vc.dcidlen));
  if (it != by_cid_.end()) {
    it->second->ReadPacket(d.data, d.len, d.addr, ts);
    return;
  }
  if (opts_.role == Role::kClient) {
    // A client's endpoint carries one connection and takes datagrams from its server alone: one
    // whose connection ID is not ours is still for it, as a stateless reset is (random bytes
    // where the ID would be); the library tells a reset from a stray packet.
    if (!conns_.empty()) conns_.front()->ReadPacket(d.data, d.len, d.addr, ts);
    return;
  }
  if (vc.version != 0) {
    NewServerConn(d, ts, vc);
  } else {
    SendStatelessReset(d, vc, ts);
  }
}

// A short-header packet of a connection this server does not know: one of a process that ran on
// this address before, say. A stateless reset tells its sender at once that the connection is
// gone, which a client recognises when this server's reset secret is the one it had then. The
// reset is shorter than the packet it answers (a keep-alive ping is barely 40 bytes), so that two
// endpoints cannot keep answering each other, and this endpoint sends at most kResetsPerSecond of
// them.
void Endpoint::SendStatelessReset(const Datagram& d, const ngtcp2_version_cid& vc, uint64_t ts) {
  constexpr int kResetsPerSecond = 100;
  // The shortest reset: the fewest unpredictable bytes the library takes (the first byte among
  // them), then the token.
  constexpr size_t kMinReset = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  constexpr size_t kMaxReset = 64;
  if (d.len <= kMinReset) return;
  if (ts - reset_window_ts_ >= 1'000'000'000) {
    reset_window_ts_ = ts;
    resets_sent_ = 0;
  }
  if (resets_sent_ >= kResetsPerSecond) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret_, sizeof secret_, &cid) != 0) {
    return;
  }
  size_t len = std::min(d.len - 1, kMaxReset);
  uint8_t rand[kMaxReset];
  size_t randlen = len - NGTCP2_STATELESS_RESET_TOKENLEN;
  gnutls_rnd(GNUTLS_RND_NONCE, rand, randlen);
  Datagram out;
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(out.data, kMaxDatagram, token, rand, randlen);
  if (n <= 0) return;
  resets_sent_++;
  sock_.SendOne(out.data, static_cast<size_t>(n), d.addr);
}

void Endpoint::NewServerConn(Datagram& d, uint64_t ts, const ngtcp2_version_cid& vc) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, d.data, d.len) != 0) return;
  if (opts_.max_connections > 0 && created_ >= opts_.max_connections) {
    RefuseConn(d, vc);
    return;
  }
  auto [c, err] = ConnImpl::NewServer(shared_from_this(), d.addr, hd, opts_.tls, opts_.config);
  if (err) return;
  created_++;
  AddConn(c);
  c->ReadPacket(d.data, d.len, d.addr, ts);
}

void Endpoint::RefuseConn(Datagram& d, const ngtcp2_version_cid& vc) {
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, vc.scid, vc.scidlen);
  ngtcp2_cid_init(&scid, vc.dcid, vc.dcidlen);
  Datagram out;
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(out.data, kMaxPayload, vc.version, &dcid,
                                                        &scid, kConnectionRefused, nullptr, 0);
  if (n > 0) sock_.SendOne(out.data, static_cast<size_t>(n), d.addr);
}

void Endpoint::OnHandshakeDone(const std::shared_ptr<ConnImpl>& c) {
  if (stopping_) return;
  accepted_.push_back(c);
  for (auto& w : accept_waiters_) w.Close();
  accept_waiters_.clear();
}

ConnImpl::Result Endpoint::Accept(const base::Context& ctx) {
  for (;;) {
    base::DoneSignal wake;
    {
      base::MutexLock lock(mu);
      while (!accepted_.empty()) {
        auto c = std::move(accepted_.front());
        accepted_.pop_front();
        if (!c->closed()) return {c, {}};
      }
      if (stopping_) return {nullptr, kErrListenerClosed};
      if (auto err = ctx.Err()) return {nullptr, err};
      accept_waiters_.push_back(wake);
    }
    base::Select(base::DoneCase(wake), base::DoneCase(ctx.Done()));
  }
}

}  // namespace qev::platform::quic::internal
