// A GnuTLS session over a `Conn`.
//
// The session's transport functions call Read and Write of the connection underneath, so its
// deadlines and Close reach the session's I/O. A time-out there becomes EAGAIN for the library,
// which leaves a handshake or a receive resumable. The library allows one thread to receive
// while another sends; the state below makes sure that the handshake runs alone (callers that
// arrive meanwhile wait on `cv_`), and that Close sends its alert only while no write is inside.
#include <errno.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/addr.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/tls/tls.h"
#include "platform/tls/tls_internal.h"

namespace qev::platform::tls {
namespace {

using base::Error;
using base::IoResult;
using base::Time;

// How much one read of the connection underneath may take.
constexpr size_t kReadAhead = 64 * 1024;

// The largest plaintext of one record.
constexpr size_t kMaxRecord = 16 * 1024;

// The bytes of a record's header: type, version and length.
constexpr size_t kRecordHeader = 5;

// What a session reads ahead while it waits for the next record: enough for a small record whole.
constexpr size_t kSmallReadAhead = 2048;

// How long Close may spend on the close_notify alert.
constexpr base::Duration kCloseNotifyTimeout = std::chrono::seconds(5);

bool Passed(Time t) {
  return !base::IsZero(t) && base::Now() >= t;
}

Time Earliest(Time a, Time b) {
  if (base::IsZero(a)) return b;
  if (base::IsZero(b)) return a;
  return std::min(a, b);
}

// Whether `name` may go out as SNI: a host name, not an IP address, nor a text with a port or
// other characters that servers refuse as a name.
bool IsSNIHostName(std::string_view name) {
  if (name.empty() || base::ParseIP(name)) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Error VerifyError(gnutls_session_t s) {
  unsigned status = gnutls_session_get_verify_cert_status(s);
  std::string why = "tls: certificate verification failed";
  gnutls_datum_t text{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
    std::string detail(reinterpret_cast<char*>(text.data), text.size);
    gnutls_free(text.data);
    why += ": " + std::string(base::TrimSpace(detail));
  }
  return base::NewError(why);
}

// What the credentials of a session are built from, as a digest: sessions whose settings give
// the same one share their credentials. The parts are length-prefixed, so that no two settings
// spell the same text.
std::string CredentialsKey(bool server, const std::optional<Certificate>& own,
                           const CertPool* roots) {
  std::string text = server ? "server" : "client";
  auto part = [&text](std::string_view p) {
    text += std::to_string(p.size());
    text += ':';
    text += p;
  };
  if (own) {
    text += "|own";
    part(own->cert_pem);
    part(own->key_pem);
  }
  if (roots) {
    text += roots->includes_system() ? "|roots+system" : "|roots";
    for (const std::string& der : roots->certs()) part(der);
  }
  uint8_t digest[32];
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), digest) < 0) {
    return "";  // not shared: the text holds the private key, which no table keeps
  }
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

class Session final : public TLSConn {
 public:
  Session(base::ConnPtr inner, bool server, ClientConfig client, ServerConfig srv)
      : inner_(std::move(inner)),
        server_(server),
        client_(std::move(client)),
        srv_(std::move(srv)) {}
  ~Session() override {
    // A session that was closed has closed its connection already: the last owner lets go of
    // it without touching the connection again.
    if (!closed_) (void)inner_->Close();  // nothing to do if closing fails
    if (session_) gnutls_deinit(session_);
  }

  IoResult Read(std::span<uint8_t> buf) override;
  IoResult Write(std::span<const uint8_t> data) override;
  Error Close() override;
  base::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  Error Handshake() override { return EnsureHandshake(Role::kHandshaker); }
  std::string ServerName() const override;
  std::string NegotiatedProtocol() const override;

 private:
  // Who runs the handshake: its I/O obeys that caller's deadline besides each direction's own.
  enum class Role { kNone, kReader, kWriter, kHandshaker };

  Error EnsureHandshake(Role role);
  // Runs the handshake (set-up included) with no lock held. `fatal` tells a failure that ends
  // the session from a time-out that a later call may resume.
  Error RunHandshake(bool* fatal);
  Error Setup();
  Error HandshakeFailure(int rv);
  // Between two records, with nothing read ahead and nothing decrypted waiting: waits for the
  // peer's next record here, not inside the library, which would hold a receive buffer of a full
  // record for as long as the connection stays idle. What comes goes to the small buffer, for
  // Pull to hand over. A failure is the Read's result, as the library's receive would give it.
  Error WaitForRecord();
  Error ReadFailure(ssize_t rv);
  // The error of a failed send or uncork, which ends writing.
  Error SendFailure(ssize_t rv);
  Error ApplyDeadlinesLocked(bool read, bool write) REQUIRES(mu_);
  Time CallerDeadlineLocked(Role role) const REQUIRES(mu_);

  static ssize_t Pull(gnutls_transport_ptr_t p, void* data, size_t size);
  static ssize_t Push(gnutls_transport_ptr_t p, const void* data, size_t size);
  static int PullTimeout(gnutls_transport_ptr_t, unsigned) { return 1; }

  const base::ConnPtr inner_;
  const bool server_;
  const ClientConfig client_;
  const ServerConfig srv_;
  std::shared_ptr<const internal::Credentials> creds_;  // set up with the session
  gnutls_session_t session_ = nullptr;

  mutable base::Mutex mu_;
  std::condition_variable cv_;  // the handshake ended, a deadline moved, or Close
  bool closed_ GUARDED_BY(mu_) = false;
  bool hs_done_ GUARDED_BY(mu_) = false;
  Role hs_runner_ GUARDED_BY(mu_) = Role::kNone;
  Error hs_err_ GUARDED_BY(mu_);          // a handshake failure that ends the session
  bool writing_ GUARDED_BY(mu_) = false;  // a Write, or Close's alert, is in the send side
  Time read_deadline_ GUARDED_BY(mu_);
  Time write_deadline_ GUARDED_BY(mu_);
  std::string peer_server_name_ GUARDED_BY(mu_);
  std::string alpn_ GUARDED_BY(mu_);

  // Used by the one thread inside the receive side (the handshake runner, then the reader).
  // Bytes read from the connection ahead of the library's requests, at in_data_: in the
  // read-ahead buffer while records flow, in the small one while waiting for the next record.
  std::vector<uint8_t> in_;
  uint8_t in_small_[kSmallReadAhead];
  const uint8_t* in_data_ = nullptr;
  size_t in_pos_ = 0, in_len_ = 0;
  bool in_streaming_ = false;  // the last read filled its buffer: more is likely waiting
  Error pull_err_;
  bool pull_eof_ = false;
  Error read_err_;  // a failure that ends reading (end of stream, a fatal alert)
  // Used by the one thread inside the send side.
  Error push_err_;
  Error write_err_;  // a failure that ends writing
};

Time Session::CallerDeadlineLocked(Role role) const {
  switch (role) {
    case Role::kReader:
      return read_deadline_;
    case Role::kWriter:
      return write_deadline_;
    case Role::kHandshaker:
      return Earliest(read_deadline_, write_deadline_);
    case Role::kNone:
      break;
  }
  return {};
}

Error Session::ApplyDeadlinesLocked(bool read, bool write) {
  Time r = read_deadline_, w = write_deadline_;
  if (hs_runner_ != Role::kNone) {
    Time caller = CallerDeadlineLocked(hs_runner_);
    r = Earliest(r, caller);
    w = Earliest(w, caller);
    read = write = true;
  }
  if (read) {
    if (Error err = inner_->SetReadDeadline(r)) return err;
  }
  if (write) return inner_->SetWriteDeadline(w);
  return {};
}

Error Session::SetReadDeadline(Time t) {
  base::MutexLock lock(mu_);
  read_deadline_ = t;
  cv_.notify_all();
  return ApplyDeadlinesLocked(true, false);
}

Error Session::SetWriteDeadline(Time t) {
  base::MutexLock lock(mu_);
  write_deadline_ = t;
  cv_.notify_all();
  return ApplyDeadlinesLocked(false, true);
}

std::string Session::ServerName() const {
  if (!server_) return client_.server_name;
  base::MutexLock lock(mu_);
  return peer_server_name_;
}

std::string Session::NegotiatedProtocol() const {
  base::MutexLock lock(mu_);
  return alpn_;
}

Error Session::EnsureHandshake(Role role) {
  base::MutexLock lock(mu_);
  for (;;) {
    if (closed_) return base::kErrClosed;
    if (hs_done_) return {};
    if (hs_err_) return hs_err_;
    Time deadline = CallerDeadlineLocked(role);
    if (Passed(deadline)) return base::kErrTimeout;
    if (hs_runner_ == Role::kNone) break;
    if (base::IsZero(deadline)) {
      cv_.wait(lock.Native());
    } else {
      cv_.wait_until(lock.Native(), deadline);
    }
  }
  hs_runner_ = role;
  Error err = ApplyDeadlinesLocked(false, false);
  lock.Unlock();
  bool fatal = false;
  if (!err) err = RunHandshake(&fatal);
  lock.Lock();
  hs_runner_ = Role::kNone;
  if (!err) {
    hs_done_ = true;
  } else if (fatal) {
    hs_err_ = err;
  }
  (void)ApplyDeadlinesLocked(true, true);  // fails only when closed or without deadlines
  cv_.notify_all();
  if (closed_) return base::kErrClosed;
  return err;
}

Error Session::Setup() {
  std::optional<Certificate> own;
  const CertPool* roots = nullptr;
  CertPool system;
  internal::CertPoolAccess::MarkSystem(system);
  if (server_) {
    CertificateResult cert{srv_.certificate, {}};
    if (srv_.get_certificate) cert = srv_.get_certificate();
    if (cert.err) return cert.err;
    own = std::move(cert.cert);
    if (srv_.client_cas) roots = &*srv_.client_cas;
  } else {
    own = client_.certificate;
    if (!client_.insecure_skip_verify) {
      if (client_.server_name.empty()) {
        return base::NewError("tls: a server name is needed to verify the server's certificate");
      }
      roots = client_.roots ? &*client_.roots : &system;
    }
  }
  internal::Credentials::SharedResult shared =
      internal::Credentials::Shared(CredentialsKey(server_, own, roots), [&](auto& creds) {
        if (Error err = creds.Init()) return err;
        if (own) {
          if (Error err = creds.SetKeyPair(own->cert_pem, own->key_pem)) return err;
        }
        if (roots) return creds.SetRoots(*roots);
        return Error{};
      });
  if (shared.err) return shared.err;
  creds_ = std::move(shared.creds);
  int rv = gnutls_init(&session_, (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS);
  if (rv < 0) {
    session_ = nullptr;
    return internal::LibError("session", rv);
  }
  if ((rv = gnutls_set_default_priority(session_)) < 0) return internal::LibError("priority", rv);
  if ((rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, creds_->get())) < 0)
    return internal::LibError("credentials", rv);
  if (server_) {
    if (srv_.client_cas) {
      gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
      gnutls_session_set_verify_cert(session_, nullptr, 0);
    }
  } else {
    const std::string& name = client_.server_name;
    if (IsSNIHostName(name) &&
        (rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, name.data(), name.size())) < 0)
      return internal::LibError("server name", rv);
    if (!client_.insecure_skip_verify) gnutls_session_set_verify_cert(session_, name.c_str(), 0);
  }
  const std::vector<std::string>& protos = server_ ? srv_.next_protos : client_.next_protos;
  if (!protos.empty()) {
    std::vector<gnutls_datum_t> list;
    for (const std::string& p : protos) list.push_back(internal::Datum(p));
    unsigned flags = server_ ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0;
    if ((rv = gnutls_alpn_set_protocols(session_, list.data(), list.size(), flags)) < 0)
      return internal::LibError("application protocols", rv);
  }
  gnutls_handshake_set_timeout(session_, 0);
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_pull_function(session_, Pull);
  gnutls_transport_set_pull_timeout_function(session_, PullTimeout);
  gnutls_transport_set_push_function(session_, Push);
  return {};
}

Error Session::RunHandshake(bool* fatal) {
  if (!session_) {
    if (Error err = Setup()) {
      *fatal = true;
      return err;
    }
  }
  for (;;) {
    pull_err_ = push_err_ = {};
    pull_eof_ = false;
    int rv = gnutls_handshake(session_);
    if (rv == 0) break;
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
      Error err = pull_err_ ? pull_err_ : push_err_;
      if (err) return err;
      continue;
    }
    if (!gnutls_error_is_fatal(rv)) continue;
    *fatal = true;
    return HandshakeFailure(rv);
  }
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session_, &proto) == 0) {
    base::MutexLock lock(mu_);
    alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  if (server_) {
    char name[256];
    size_t len = sizeof name;
    unsigned type = 0;
    if (gnutls_server_name_get(session_, name, &len, &type, 0) == 0 && type == GNUTLS_NAME_DNS) {
      base::MutexLock lock(mu_);
      peer_server_name_.assign(name, strnlen(name, len));
    }
  }
  return {};
}

Error Session::HandshakeFailure(int rv) {
  if (rv == GNUTLS_E_PULL_ERROR && pull_err_) return pull_err_;
  if (rv == GNUTLS_E_PUSH_ERROR && push_err_) return push_err_;
  if (pull_eof_) {
    return rv == GNUTLS_E_PREMATURE_TERMINATION ? base::kEOF : base::kErrUnexpectedEOF;
  }
  if (rv == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    Error err = VerifyError(session_);
    gnutls_alert_send_appropriate(session_, rv);
    return err;
  }
  if (rv == GNUTLS_E_FATAL_ALERT_RECEIVED) {
    const char* name = gnutls_alert_get_name(gnutls_alert_get(session_));
    return base::NewError(std::string("tls: handshake failed: the peer sent the alert: ") +
                          (name ? name : "unknown"));
  }
  gnutls_alert_send_appropriate(session_, rv);
  return base::NewError(std::string("tls: handshake failed: ") + gnutls_strerror(rv));
}

IoResult Session::Read(std::span<uint8_t> buf) {
  if (Error err = EnsureHandshake(Role::kReader)) return {0, err};
  if (read_err_) return {0, read_err_};
  if (buf.empty()) return {0, {}};
  {
    base::MutexLock lock(mu_);
    if (closed_) return {0, base::kErrClosed};
    if (Passed(read_deadline_)) return {0, base::kErrTimeout};
  }
  if (Error err = WaitForRecord()) return {0, err};
  for (;;) {
    pull_err_ = {};
    pull_eof_ = false;
    ssize_t n = gnutls_record_recv(session_, buf.data(), buf.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) {
      read_err_ = base::kEOF;
      return {0, read_err_};
    }
    if (n == GNUTLS_E_REHANDSHAKE || n == GNUTLS_E_WARNING_ALERT_RECEIVED) continue;
    if ((n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) && !pull_err_) continue;
    return {0, ReadFailure(n)};
  }
}

Error Session::WaitForRecord() {
  if (in_streaming_ || in_pos_ < in_len_ || gnutls_record_check_pending(session_) > 0) return {};
  std::vector<uint8_t>().swap(in_);
  for (;;) {
    IoResult r = inner_->Read(in_small_);
    if (r.n > 0) {
      in_data_ = in_small_;
      in_pos_ = 0;
      in_len_ = r.n;
      in_streaming_ = r.n == sizeof in_small_;
      return {};
    }
    if (!r.err) continue;
    {
      base::MutexLock lock(mu_);
      if (closed_) return base::kErrClosed;
    }
    // As the library's receive would end: the end between two records is the end of stream, a
    // time-out leaves the session usable, any other failure ends reading.
    if (base::IsTimeout(r.err)) return r.err;
    read_err_ = r.err == base::kEOF ? base::kEOF : r.err;
    return read_err_;
  }
}

Error Session::ReadFailure(ssize_t rv) {
  {
    base::MutexLock lock(mu_);
    if (closed_) return base::kErrClosed;
  }
  if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) return pull_err_;
  if (pull_eof_) {
    read_err_ = rv == GNUTLS_E_PREMATURE_TERMINATION ? base::kEOF : base::kErrUnexpectedEOF;
  } else if (rv == GNUTLS_E_PULL_ERROR && pull_err_) {
    read_err_ = pull_err_;
  } else if (rv == GNUTLS_E_FATAL_ALERT_RECEIVED) {
    const char* name = gnutls_alert_get_name(gnutls_alert_get(session_));
    read_err_ =
        base::NewError(std::string("tls: the peer sent the alert: ") + (name ? name : "unknown"));
  } else {
    read_err_ = internal::LibError("receive", static_cast<int>(rv));
  }
  return read_err_;
}

IoResult Session::Write(std::span<const uint8_t> data) {
  if (Error err = EnsureHandshake(Role::kWriter)) return {0, err};
  {
    base::MutexLock lock(mu_);
    if (closed_) return {0, base::kErrClosed};
    if (Passed(write_deadline_)) return {0, base::kErrTimeout};
    writing_ = true;
  }
  size_t sent = 0;
  Error err = write_err_;
  // Records of a large write leave together, in one write underneath.
  const bool cork = data.size() > kMaxRecord;
  if (cork && !err) gnutls_record_cork(session_);
  while (!err && sent < data.size()) {
    push_err_ = {};
    ssize_t rv = gnutls_record_send(session_, data.data() + sent, data.size() - sent);
    if (rv > 0) {
      sent += static_cast<size_t>(rv);
    } else {
      err = SendFailure(rv);
    }
  }
  if (cork && !err) {
    push_err_ = {};
    int rv = gnutls_record_uncork(session_, 0);
    if (rv < 0) err = SendFailure(rv);
  }
  if (cork && err) sent = 0;  // how much of the corked data went out is not known
  base::MutexLock lock(mu_);
  writing_ = false;
  if (err && closed_) err = base::kErrClosed;
  return {sent, err};
}

Error Session::SendFailure(ssize_t rv) {
  if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED || rv == GNUTLS_E_PUSH_ERROR) {
    // A record the library sealed is partly out: the stream cannot go on after it, so a
    // time-out here ends writing, as any failure underneath does.
    write_err_ = push_err_ ? push_err_ : base::kErrTimeout;
  } else {
    write_err_ = internal::LibError("send", static_cast<int>(rv));
  }
  return write_err_;
}

Error Session::Close() {
  bool notify = false;
  {
    base::MutexLock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    notify = hs_done_ && !writing_ && !write_err_;
    writing_ = writing_ || notify;
    cv_.notify_all();
  }
  if (notify) {
    // fails only when closed or without deadlines
    (void)inner_->SetWriteDeadline(base::Now() + kCloseNotifyTimeout);
    gnutls_bye(session_, GNUTLS_SHUT_WR);
  }
  return inner_->Close();
}

ssize_t Session::Pull(gnutls_transport_ptr_t p, void* data, size_t size) {
  auto* s = static_cast<Session*>(p);
  // The library asks for a record's header and then its body; reading ahead lets one read of
  // the connection serve several records.
  if (s->in_pos_ < s->in_len_) {
    size_t n = std::min(size, s->in_len_ - s->in_pos_);
    std::memcpy(data, s->in_data_ + s->in_pos_, n);
    s->in_pos_ += n;
    return static_cast<ssize_t>(n);
  }
  // With nothing read ahead, a request no larger than a record's header, after a read that
  // found no more than it took (the peer's records do not stream in), is where the session waits
  // for the peer's next record, for as long as the connection is idle: that read goes to the
  // small buffer, which holds a small record whole, and the read-ahead buffer is given back
  // meanwhile, so that an idle session holds none. Within a record, and while records stream
  // in, the read-ahead buffer is taken again.
  std::span<uint8_t> into;
  if (size <= kRecordHeader && !s->in_streaming_) {
    std::vector<uint8_t>().swap(s->in_);
    into = s->in_small_;
  } else {
    if (s->in_.empty()) s->in_.resize(kReadAhead);
    into = s->in_;
  }
  for (;;) {
    IoResult r = s->inner_->Read(into);
    if (r.n > 0) {
      size_t n = std::min(size, r.n);
      std::memcpy(data, into.data(), n);
      s->in_data_ = into.data();
      s->in_pos_ = n;
      s->in_len_ = r.n;
      s->in_streaming_ = r.n == into.size();
      return static_cast<ssize_t>(n);
    }
    if (r.err == base::kEOF) {
      s->pull_eof_ = true;
      return 0;
    }
    if (!r.err) continue;
    s->pull_err_ = r.err;
    errno = base::IsTimeout(r.err) ? EAGAIN : ECONNRESET;
    return -1;
  }
}

ssize_t Session::Push(gnutls_transport_ptr_t p, const void* data, size_t size) {
  auto* s = static_cast<Session*>(p);
  IoResult r = s->inner_->Write({static_cast<const uint8_t*>(data), size});
  if (r.n > 0) return static_cast<ssize_t>(r.n);
  s->push_err_ = r.err ? r.err : base::kErrShortWrite;
  errno = base::IsTimeout(s->push_err_) ? EAGAIN : EPIPE;
  return -1;
}

}  // namespace

TLSConnPtr Client(base::ConnPtr conn, ClientConfig config) {
  return std::make_shared<Session>(std::move(conn), false, std::move(config), ServerConfig{});
}

TLSConnPtr Server(base::ConnPtr conn, ServerConfig config) {
  return std::make_shared<Session>(std::move(conn), true, ClientConfig{}, std::move(config));
}

}  // namespace qev::platform::tls
