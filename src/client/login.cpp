/*
 * Carries one login attempt from an unopened connector to a ready session. `Dial` starts an
 * `AbortOnCancel` watch before it opens anything and hands it each resource to close, then fills
 * the `Login`, exchanges it on the bare stream, wraps that stream for control messages and builds
 * the `SessionContext`. The exchange must precede the wrapping, because in v2 it yields the crypto
 * context the wrapping needs. `Finish` is the turning point: until then a cancelled context closes
 * stream and connector, afterwards the session holds both.
 */
#include "client/login.h"
#include "base/mutex.h"

#include <mutex>
#include <vector>

#include "base/select.h"
#include "base/task.h"
#include "base/time.h"
#include "client/hostname.h"
#include "client/version.h"
#include "pkg/msg/readwriter.h"
#include "pkg/proto/wire/frame.h"
#include "pkg/util/net/crypto.h"

namespace qev::client {

namespace v1 = config::v1;

namespace {

// Both answers to a login must arrive within this time of sending it.
constexpr auto kLoginReadLimit = std::chrono::seconds(10);

// Closes what a login attempt opened when the run context ends before the attempt does. A task
// of its own waits for either; `Finish` settles the race: after it, nothing is closed.
class AbortOnCancel {
 public:
  explicit AbortOnCancel(const base::Context& ctx) : state_(std::make_shared<State>()) {
    base::TaskResult started = base::TryGo(
        [ctx, state = state_] {
          // The task doesn't look at which signal woke it, since `settled` decides: `Finish` sets
          // it before closing `finished`, so a wake from there returns without closing anything.
          base::Select(base::DoneCase(ctx.Done()), base::DoneCase(state->finished));
          std::vector<std::function<void()>> closers;
          {
            base::MutexLock lock(state->mu);
            if (state->settled) return;
            state->settled = state->aborted = true;
            // Taken out under the lock and run after it is released, so a slow close holds up
            // neither `Watch` nor `Finish`.
            closers.swap(state->closers);
          }
          for (auto& close : closers) close();
        },
        base::TaskOptions{.small = true, .purpose = "login"});
    task_ = std::move(started.task);
    err_ = started.err;
  }
  // `Finish` must come before `Join`: a task still in its select would otherwise be waited for
  // until the run context ends. If an abort is already running its closers, `Join` waits for them.
  ~AbortOnCancel() {
    Finish();
    task_.Join();
  }
  AbortOnCancel(const AbortOnCancel&) = delete;
  AbortOnCancel& operator=(const AbortOnCancel&) = delete;

  // Why the watch could not start (the attempt then fails with it); none when it runs.
  const base::Error& Err() const { return err_; }
  // Runs `close` if the attempt is aborted (at once when it already was).
  void Watch(std::function<void()> close) {
    {
      // The test and the insertion share one lock with the abort's swap, so a closer is either in
      // the list the task takes or run below by the caller; none falls between. One added after an
      // unaborted `Finish` is never run.
      base::MutexLock lock(state_->mu);
      if (!state_->aborted) {
        state_->closers.push_back(std::move(close));
        return;
      }
    }
    close();
  }
  // Ends the watch; false when the attempt was aborted first.
  bool Finish() {
    bool aborted;
    {
      base::MutexLock lock(state_->mu);
      aborted = state_->aborted;
      state_->settled = true;
      // Drops the references to stream and connector that the closers captured.
      state_->closers.clear();
    }
    state_->finished.Close();
    return !aborted;
  }

 private:
  struct State {
    base::Mutex mu;
    bool settled GUARDED_BY(mu) = false;
    bool aborted GUARDED_BY(mu) = false;
    // Also used only under `mu`.
    std::vector<std::function<void()>> closers;
    base::DoneSignal finished;
  };
  std::shared_ptr<State> state_;
  base::Task task_;
  base::Error err_;
};

// Clears a stream's read deadline when it goes out of scope.
struct ClearReadDeadline {
  // Held by reference, so the pointer passed in must outlive this guard.
  const base::ConnPtr& stream;
  // fails only when closed or without deadlines
  ~ClearReadDeadline() { (void)stream->SetReadDeadline({}); }
};

}  // namespace

// The fields are filled before `SetLogin`, so the authentication code is handed a complete login;
// its error is the only one returned here.
base::Error controlSessionDialer::buildLoginMsg(const std::string& previousRunID, msg::Login* out) {
  msg::Login& login = *out;
  login.Version = std::string(kVersion);
  login.Hostname = Hostname();
  login.Os = std::string(kBuildOS);
  login.Arch = std::string(kBuildArch);
  login.User = common_->User;
  // Whole seconds, rounded down: 2,500,000,000 ns gives 2.
  login.Timestamp = base::UnixNano(base::Now()) / 1000000000;
  login.RunID = previousRunID;
  login.ClientID = common_->ClientID;
  login.Metas = common_->Metadatas;
  if (client_spec_) login.ClientSpec = *client_spec_;
  login.PoolCount = common_->Transport.PoolCount;
  return auth_->SetLogin(login);
}

base::Error controlSessionDialer::exchangeLogin(const base::ConnPtr& stream,
                                                const msg::Login& login, loginExchangeResult* out) {
  const v1::ClientTransportConfig& t = common_->Transport;
  const bool v2 = t.WireProtocol == "v2";
  std::shared_ptr<msg::ReadWriter> rw;
  std::shared_ptr<proto::wire::Conn> frames;
  // Declared outside the v2 block because its payload is needed again once the server's hello has
  // arrived.
  proto::wire::Frame client_hello;
  if (v2) {
    if (base::Error err = proto::wire::WriteMagic(*stream)) return err;
    frames = proto::wire::NewConn(stream, proto::wire::kDefaultMaxFramePayloadSize);
    // Hello frames and messages share this one frame connection, so both are read and written in
    // sequence on the same stream.
    rw = msg::NewV2ReadWriterWithConn(frames);
    // An unset `Enable` counts as on, and "wss" and "quic" count as TLS whatever it says: "quic"
    // with `Enable` false gives true, "tcp" with `Enable` false gives false.
    bool tls = t.TLS.Enable.value_or(true) || t.Protocol == "wss" || t.Protocol == "quic";
    proto::wire::ClientHello hello;
    if (base::Error err =
            proto::wire::NewClientHello(t.Protocol, tls, t.TCPMux.value_or(true), &hello)) {
      return err;
    }
    if (base::Error err =
            proto::wire::NewJSONFrame(proto::wire::ClientHelloFrame, hello, &client_hello)) {
      return err;
    }
    if (base::Error err = frames->WriteFrame(client_hello)) return err;
  } else {
    rw = msg::NewV1ReadWriter(stream);
  }
  // In v2 the login follows the client hello at once, without waiting for the server's hello,
  // which is why one deadline covers both answers.
  if (base::Error err = rw->WriteMsg(login)) return err;

  // fails only when closed or without deadlines
  (void)stream->SetReadDeadline(base::Now() + kLoginReadLimit);
  // The stream lives on as the control connection, so the deadline must go on every return path;
  // left in place, it would make later reads of the session time out.
  ClearReadDeadline clear{stream};
  if (v2) {
    proto::wire::Frame answer;
    if (base::Error err = frames->ReadFrame(&answer)) return err;
    if (answer.Type != proto::wire::ServerHelloFrame) {
      return proto::wire::UnexpectedFrameType(answer.Type, proto::wire::ServerHelloFrame);
    }
    proto::wire::ServerHello hello;
    if (base::Error err = proto::wire::Conn::UnmarshalFrame(answer, &hello)) return err;
    // A refusal in the hello is returned before the crypto context is derived.
    if (!hello.Error.empty()) return base::NewError(hello.Error);
    proto::wire::CryptoContext crypto;
    // Uses the payload bytes as they crossed the wire, not the parsed hellos, whose re-encoding
    // could differ.
    if (base::Error err =
            proto::wire::NewClientCryptoContext(client_hello.Payload, answer.Payload, &crypto)) {
      return err;
    }
    out->crypto = crypto;
    out->udpPacketCodec = hello.Selected.Message.UDPPacketCodec;
  }
  // A refused login is no error here: it arrives as a normal message with `Error` set, which
  // `Dial` checks.
  return rw->ReadMsgInto(out->resp);
}

base::Error controlSessionDialer::newControlReadWriter(
    const base::ConnPtr& stream, const std::optional<proto::wire::CryptoContext>& crypto,
    base::ConnPtr* out) {
  const std::string& key = auth_->EncryptionKey();
  if (common_->Transport.WireProtocol == "v2") {
    if (!crypto) return base::NewError("missing v2 crypto negotiation");
    return util::net::NewAEADCryptoReadWriter(
        stream, std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()),
        util::net::AEADRoleClient, crypto->Algorithm, crypto->TranscriptHash, out);
  }
  return util::net::NewCryptoReadWriter(stream, key, out);
}

SessionResult controlSessionDialer::Dial(const std::string& previousRunID) {
  AbortOnCancel abort(ctx_);
  if (abort.Err()) return {nullptr, abort.Err()};
  ConnectorPtr connector = connector_creator_(ctx_, common_);
  // Registered before `Open`, so that a cancel can also interrupt an attempt stuck in opening or
  // connecting.
  abort.Watch([connector] { (void)connector->Close(); });  // nothing to do if closing fails
  if (base::Error err = connector->Open()) {
    (void)connector->Close();  // nothing to do if closing fails
    return {nullptr, err};
  }
  base::ConnResult control = connector->Connect();
  if (control.err) {
    (void)connector->Close();  // nothing to do if closing fails
    return {nullptr, control.err};
  }
  base::ConnPtr stream = control.conn;
  abort.Watch([stream] { (void)stream->Close(); });  // nothing to do if closing fails
  auto fail = [&](base::Error err) {
    (void)stream->Close();     // nothing to do if closing fails
    (void)connector->Close();  // nothing to do if closing fails
    return SessionResult{nullptr, std::move(err)};
  };

  msg::Login login;
  if (base::Error err = buildLoginMsg(previousRunID, &login)) return fail(err);
  loginExchangeResult result;
  if (base::Error err = exchangeLogin(stream, login, &result)) return fail(err);
  if (!result.resp.Error.empty()) return fail(base::NewError(result.resp.Error));

  // Stays the bare stream for "ssh-tunnel", so the message layer below works the same with and
  // without protection.
  base::ConnPtr protected_stream = stream;
  if (!client_spec_ || client_spec_->Type != "ssh-tunnel") {
    if (base::Error err = newControlReadWriter(stream, result.crypto, &protected_stream)) {
      return fail(base::Errorf("create control crypto read writer: %w", err));
    }
  }
  const std::string& wire = common_->Transport.WireProtocol;
  // The exchange's read-writer was bound to the bare stream, so the session gets a new one over
  // `protected_stream`. The v2 magic is not written again.
  std::shared_ptr<msg::ReadWriter> rw;
  if (wire == "v2") {
    rw = msg::NewV2ReadWriter(protected_stream);
  } else {
    rw = msg::NewV1ReadWriter(protected_stream);
  }
  // Must succeed before the session is built, or a late cancel could close a stream already handed
  // out. A cancel during an earlier step surfaces as that step's own error.
  if (!abort.Finish()) return fail(ctx_.Err());

  auto session = std::make_shared<SessionContext>();
  session->Common = common_;
  session->RunID = result.resp.RunID;
  session->Conn = msg::NewConn(stream, rw);
  session->Auth = auth_;
  session->Connector = NewMessageConnector(connector, wire);
  session->VnetController = vnet_;
  session->UDPPacketCodec = result.udpPacketCodec;
  return {session, {}};
}

}  // namespace qev::client
