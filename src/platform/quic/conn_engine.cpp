// ConnImpl: one QUIC connection over the library, its callbacks and its packet I/O.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <chrono>
#include <cstring>

#include "platform/quic/engine.h"
#include "platform/quic/errors.h"

namespace qev::platform::quic::internal {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultHandshakeTimeout = 10s;
constexpr base::Duration kDefaultIdleTimeout = 30s;
constexpr int64_t kDefaultIncomingStreams = 100;
// Flow-control windows: the initial ones, and the ceilings the library's auto-tuning may reach.
constexpr uint64_t kStreamWindow = 2 * 1024 * 1024;
constexpr uint64_t kMaxStreamWindow = 6 * 1024 * 1024;
constexpr uint64_t kConnWindow = 4 * 1024 * 1024;
constexpr uint64_t kMaxConnWindow = 16 * 1024 * 1024;

ngtcp2_cid RandomCid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, kCidLen);
  return cid;
}

std::string CidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

uint64_t Ns(base::Duration d) {
  return static_cast<uint64_t>(d.count());
}

}  // namespace

uint64_t Timestamp() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The library's callbacks: each finds its ConnImpl in user_data and its StreamImpl in the
// stream's user data. They run inside library calls made with the endpoint lock held.
struct Callbacks {
  static ConnImpl* C(void* user) { return static_cast<ConnImpl*>(user); }

  static int RecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                            const uint8_t* data, size_t len, void* user, void* sud) {
    auto* s = static_cast<StreamImpl*>(sud);
    if (!s) return 0;
    if (C(user)->arrival_hook_) C(user)->arrival_hook_(id, len);
    if (s->read_canceled_ || s->reset_code_) {
      // Nobody reads these bytes any more: give their credit back at once.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
    } else {
      s->recv_.Append({data, len});
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received_ = true;
    s->read_cv_.notify_all();
    return 0;
  }

  static int StreamOpen(ngtcp2_conn* conn, int64_t id, void* user) {
    ConnImpl* c = C(user);
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    auto s = std::make_shared<StreamImpl>(c->shared_from_this(), id);
    ngtcp2_conn_set_stream_user_data(conn, id, s.get());
    c->streams_[id] = s;
    c->accept_queue_.push_back(std::move(s));
    c->NotifyWaiters();
    return 0;
  }

  static int StreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user,
                         void* sud) {
    ConnImpl* c = C(user);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    std::shared_ptr<StreamImpl> s = it->second;
    c->streams_.erase(it);
    uint64_t app_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
    s->engine_closed_ = true;
    if (!s->fin_received_ && !s->reset_code_ && !s->read_canceled_) s->reset_code_ = app_code;
    if (!s->fin_sent_ && !s->write_canceled_) {
      s->write_stopped_ = true;
      s->stop_code_ = app_code;
    }
    s->send_.Clear();  // the library holds no pointer into it any more
    c->MaybeReturnCredit(s.get());
    s->Notify();
    return 0;
  }

  static int StreamReset(ngtcp2_conn* conn, int64_t, uint64_t, uint64_t code, void*, void* sud) {
    auto* s = static_cast<StreamImpl*>(sud);
    if (!s) return 0;
    if (!s->reset_code_ && !s->read_canceled_) s->reset_code_ = code;
    ngtcp2_conn_extend_max_offset(conn, s->recv_.size());
    s->recv_.Clear();
    s->Notify();
    return 0;
  }

  static int Acked(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void*, void* sud) {
    auto* s = static_cast<StreamImpl*>(sud);
    if (!s || offset + len <= s->acked_) return 0;
    s->send_.Drop(offset + len - s->acked_);
    s->acked_ = offset + len;
    // A blocked writer wakes once half the buffer is free, not for every acknowledgement.
    if (s->written_ - s->acked_ <= kSendBuffer / 2) s->write_cv_.notify_all();
    return 0;
  }

  static int ExtendMaxLocalBidi(ngtcp2_conn*, uint64_t, void* user) {
    C(user)->NotifyWaiters();
    return 0;
  }

  static int ExtendMaxStreamData(ngtcp2_conn*, int64_t, uint64_t, void* user, void* sud) {
    auto* s = static_cast<StreamImpl*>(sud);
    if (!s) return 0;
    s->flow_blocked_ = false;
    C(user)->Schedule(s);
    return 0;
  }

  static int HandshakeCompleted(ngtcp2_conn*, void* user) {
    ConnImpl* c = C(user);
    if (!c->tls_->ALPNAgreed(c->session_)) {
      c->pending_err_ = base::NewError("quic: tls: no application protocol agreed");
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (c->role_ == Role::kServer) {
      c->handshake_done_ = true;
      c->NotifyWaiters();
      c->ep_->mu.AssertHeld();
      c->ep_->OnHandshakeDone(c->shared_from_this());
    }
    return 0;
  }

  // A client takes the connection for ready once the server confirmed the handshake: a server
  // that refuses the client (its certificate, say) says so before that.
  static int HandshakeConfirmed(ngtcp2_conn*, void* user) {
    ConnImpl* c = C(user);
    if (c->role_ == Role::kClient) {
      c->handshake_done_ = true;
      c->NotifyWaiters();
    }
    return 0;
  }

  // The library checked the reset's token against those the server gave us; it ends the
  // connection with NGTCP2_ERR_DRAINING next.
  static int RecvStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
    C(user)->stateless_reset_ = true;
    return 0;
  }

  static void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
  }

  static int NewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                             void* user) {
    ConnImpl* c = C(user);
    cid->datalen = cidlen;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep_->static_secret(), 32, cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    std::string key = CidKey(cid->data, cid->datalen);
    c->cids_.push_back(key);
    c->ep_->mu.AssertHeld();
    c->ep_->AddCid(key, c);
    return 0;
  }

  static int RemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    ConnImpl* c = C(user);
    std::string key = CidKey(cid->data, cid->datalen);
    std::erase(c->cids_, key);
    c->ep_->mu.AssertHeld();
    c->ep_->RemoveCid(key);
    return 0;
  }

  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnImpl*>(ref->user_data)->conn_;
  }

  static void Fill(Role role, ngtcp2_callbacks* cb) {
    *cb = {};
    if (role == Role::kClient) {
      cb->client_initial = ngtcp2_crypto_client_initial_cb;
      cb->recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
      cb->recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb->recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb->encrypt = ngtcp2_crypto_encrypt_cb;
    cb->decrypt = ngtcp2_crypto_decrypt_cb;
    cb->hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb->update_key = ngtcp2_crypto_update_key_cb;
    cb->delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb->delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb->get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb->version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb->recv_stream_data = RecvStreamData;
    cb->stream_open = StreamOpen;
    cb->stream_close = StreamClose;
    cb->stream_reset = StreamReset;
    cb->acked_stream_data_offset = Acked;
    cb->extend_max_local_streams_bidi = ExtendMaxLocalBidi;
    cb->extend_max_stream_data = ExtendMaxStreamData;
    cb->handshake_completed = HandshakeCompleted;
    cb->handshake_confirmed = HandshakeConfirmed;
    cb->recv_stateless_reset = RecvStatelessReset;
    cb->rand = Rand;
    cb->get_new_connection_id = NewConnectionId;
    cb->remove_connection_id = RemoveConnectionId;
  }
};

ConnImpl::ConnImpl(std::shared_ptr<Endpoint> ep, Role role, const SockAddr& peer,
                   std::shared_ptr<const TLSContext> tls, const Config& cfg)
    : ep_(std::move(ep)), role_(role), peer_(peer), tls_(std::move(tls)), cfg_(cfg) {}

ConnImpl::~ConnImpl() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

const SockAddr& ConnImpl::local() const {
  return ep_->socket().local();
}

ConnImpl::Result ConnImpl::NewClient(std::shared_ptr<Endpoint> ep, const SockAddr& peer,
                                     std::shared_ptr<const TLSContext> tls, const Config& cfg) {
  std::shared_ptr<ConnImpl> c(
      new ConnImpl(std::move(ep), Role::kClient, peer, std::move(tls), cfg));
  if (auto err = c->Init(RandomCid(), RandomCid(), nullptr)) return {nullptr, err};
  return {c, {}};
}

ConnImpl::Result ConnImpl::NewServer(std::shared_ptr<Endpoint> ep, const SockAddr& peer,
                                     const ngtcp2_pkt_hd& hd, std::shared_ptr<const TLSContext> tls,
                                     const Config& cfg) {
  std::shared_ptr<ConnImpl> c(
      new ConnImpl(std::move(ep), Role::kServer, peer, std::move(tls), cfg));
  if (auto err = c->Init(hd.scid, RandomCid(), &hd)) return {nullptr, err};
  return {c, {}};
}

void ConnImpl::FillSettings(const Config& cfg, ngtcp2_settings* s) {
  ngtcp2_settings_default(s);
  s->initial_ts = Timestamp();
  s->handshake_timeout =
      Ns(cfg.handshake_timeout > base::Duration::zero() ? cfg.handshake_timeout
                                                        : kDefaultHandshakeTimeout);
  s->max_window = kMaxConnWindow;
  s->max_stream_window = kMaxStreamWindow;
  s->max_tx_udp_payload_size = kMaxPayload;
}

void ConnImpl::FillParams(ngtcp2_transport_params* p) const {
  ngtcp2_transport_params_default(p);
  p->initial_max_stream_data_bidi_local = kStreamWindow;
  p->initial_max_stream_data_bidi_remote = kStreamWindow;
  p->initial_max_stream_data_uni = 0;
  p->initial_max_data = kConnWindow;
  int64_t streams = cfg_.max_incoming_streams;
  p->initial_max_streams_bidi = streams == 0 ? kDefaultIncomingStreams : streams < 0 ? 0 : streams;
  p->initial_max_streams_uni = 0;
  p->max_idle_timeout = Ns(cfg_.max_idle_timeout > base::Duration::zero() ? cfg_.max_idle_timeout
                                                                          : kDefaultIdleTimeout);
  p->max_udp_payload_size = kMaxDatagram - 28;
}

base::Error ConnImpl::Init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                           const ngtcp2_pkt_hd* hd) {
  const SockAddr& local = ep_->socket().local();
  ngtcp2_path_storage_init(&path_, local.get(), local.len, peer_.get(), peer_.len, nullptr);
  ngtcp2_callbacks cb;
  Callbacks::Fill(role_, &cb);
  ngtcp2_settings settings;
  FillSettings(cfg_, &settings);
  ngtcp2_transport_params params;
  FillParams(&params);
  int rv;
  if (role_ == Role::kServer) {
    params.original_dcid = hd->dcid;
    // The token of the connection ID the client starts with, so that it can recognise a
    // stateless reset before it takes up any of those issued later.
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                     ep_->static_secret(), 32, &scid) != 0) {
      return base::NewError("quic: stateless reset token");
    }
    rv = ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path_.path, hd->version, &cb, &settings,
                                &params, nullptr, this);
  } else {
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1, &cb,
                                &settings, &params, nullptr, this);
  }
  if (rv != 0) return base::NewError(std::string("quic: ") + ngtcp2_strerror(rv));
  conn_ref_ = {Callbacks::GetConn, this};
  if (auto err = tls_->NewSession(&conn_ref_, &session_)) return err;
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  if (cfg_.keep_alive_period > base::Duration::zero())
    ngtcp2_conn_set_keep_alive_timeout(conn_, Ns(cfg_.keep_alive_period));
  cids_.push_back(CidKey(scid.data, scid.datalen));
  // A server also answers to the client's first destination ID until the client switches.
  if (hd) cids_.push_back(CidKey(hd->dcid.data, hd->dcid.datalen));
  return {};
}

void ConnImpl::NotifyWaiters() {
  for (auto& w : waiters_) w.Close();
  waiters_.clear();
}

template <class Ready>
base::Error ConnImpl::WaitFor(const base::Context& ctx, Ready ready) {
  for (;;) {
    base::DoneSignal wake;
    {
      Lock lock(ep_->mu);
      if (ready()) return {};
      if (closed_) return close_err_;
      if (auto err = ctx.Err()) return err;
      waiters_.push_back(wake);
    }
    base::Select(base::DoneCase(wake), base::DoneCase(ctx.Done()));
  }
}

base::Error ConnImpl::WaitHandshake(const base::Context& ctx) {
  return WaitFor(ctx, [this] { return handshake_done_; });
}

ConnImpl::StreamResult ConnImpl::OpenStream(const base::Context& ctx) {
  std::shared_ptr<StreamImpl> out;
  base::Error err = WaitFor(ctx, [&] {
    if (closed_ || ngtcp2_conn_get_streams_bidi_left(conn_) == 0) return false;
    int64_t id;
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return false;
    out = std::make_shared<StreamImpl>(shared_from_this(), id);
    ngtcp2_conn_set_stream_user_data(conn_, id, out.get());
    streams_[id] = out;
    return true;
  });
  if (err) return {nullptr, err};
  return {out, {}};
}

ConnImpl::StreamResult ConnImpl::AcceptStream(const base::Context& ctx) {
  std::shared_ptr<StreamImpl> out;
  base::Error err = WaitFor(ctx, [&] {
    if (accept_queue_.empty()) return false;
    out = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    return true;
  });
  if (err) return {nullptr, err};
  return {out, {}};
}

void ConnImpl::SetArrivalHook(std::function<void(int64_t, size_t)> hook) {
  Lock lock(ep_->mu);
  arrival_hook_ = std::move(hook);
}

base::Error ConnImpl::CloseWithError(uint64_t code, std::string_view reason) {
  {
    Lock lock(ep_->mu);
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    CloseLocked(ccerr, base::MakeError<ApplicationError>(code, std::string(reason), false));
  }
  // A client's endpoint exists for this connection only: stop reading its socket now.
  if (role_ == Role::kClient) ep_->Stop(false);
  return {};
}

void ConnImpl::CloseLocked(const ngtcp2_connection_close_error& ccerr, base::Error err) {
  if (closed_) return;
  Datagram d;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, d.data, kMaxPayload,
                                                      &ccerr, Timestamp());
  if (n > 0) ep_->socket().SendOne(d.data, static_cast<size_t>(n), peer_);
  Terminate(std::move(err));
}

void ConnImpl::Terminate(base::Error err) {
  if (closed_) return;
  closed_ = true;
  close_err_ = std::move(err);
  for (auto& [id, s] : streams_) s->Notify();
  streams_.clear();
  first_list_.clear();
  bulk_list_.clear();
  accept_queue_.clear();
  NotifyWaiters();
  ep_->Wake();
}

void ConnImpl::HandleLibError(int rv) {
  if (rv == NGTCP2_ERR_DRAINING && stateless_reset_) return Terminate(kErrStatelessReset);
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      Terminate(base::MakeError<ApplicationError>(ccerr.error_code, reason, true));
    } else {
      uint64_t code = ccerr.error_code;
      if (code > kCryptoErrorBase && code < kCryptoErrorBase + 256 && reason.empty()) {
        const char* name =
            gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(code - kCryptoErrorBase));
        if (name) reason = std::string("tls: ") + name;
      }
      Terminate(base::MakeError<TransportError>(code, reason, true));
    }
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE) return Terminate(kErrIdleTimeout);
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return Terminate(kErrHandshakeTimeout);
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY)
    return Terminate(base::NewError(std::string("quic: ") + ngtcp2_strerror(rv)));

  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  base::Error err = pending_err_;
  if (rv == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    if (!err) err = tls_->HandshakeError(session_, ngtcp2_conn_get_tls_error(conn_), alert);
  } else if (rv == NGTCP2_ERR_CALLBACK_FAILURE && pending_err_) {
    // Our own refusal (no agreed application protocol): tell the peer as TLS would.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, GNUTLS_A_NO_APPLICATION_PROTOCOL, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  if (!err) err = base::NewError(std::string("quic: ") + ngtcp2_strerror(rv));
  CloseLocked(ccerr, err);
}

void ConnImpl::ReadPacket(const uint8_t* data, size_t len, const SockAddr& from, uint64_t ts) {
  if (closed_) return;
  refusals_.Heard();
  ngtcp2_path path = path_.path;
  path.remote = {const_cast<sockaddr*>(from.get()), from.len};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, ts);
  if (rv == 0 || rv == NGTCP2_ERR_DISCARD_PKT) return;
  HandleLibError(rv);
}

void ConnImpl::OnRefused(uint64_t ts) {
  if (closed_ || role_ != Role::kClient) return;
  if (refusals_.Refused(ts / 1'000'000)) Terminate(kErrPeerRefused);
}

void ConnImpl::HandleExpiry(uint64_t ts) {
  if (closed_ || ngtcp2_conn_get_expiry(conn_) > ts) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  if (rv != 0) HandleLibError(rv);
}

uint64_t ConnImpl::Expiry() const {
  return closed_ ? UINT64_MAX : ngtcp2_conn_get_expiry(conn_);
}

}  // namespace qev::platform::quic::internal
