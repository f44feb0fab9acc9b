#include "yamux/session.h"
#include "base/mutex.h"

#include "base/heap.h"
#include "base/select.h"
#include "base/task.h"

namespace qev::yamux {
namespace {

// Ping requests waiting for the replier; more are dropped.
constexpr size_t kPingReplyBacklog = 16;
// Stream ids from here on are never handed out.
constexpr uint32_t kStreamIDLimit = 4294967294u;

// The session whose task (or gated timer callback) the calling thread runs, if any.
thread_local const Session* t_own_session = nullptr;

// Marks the calling thread as running a task of `session` for the life of the mark.
class OwnTaskMark {
 public:
  explicit OwnTaskMark(const Session* session) : before_(t_own_session) { t_own_session = session; }
  ~OwnTaskMark() { t_own_session = before_; }
  OwnTaskMark(const OwnTaskMark&) = delete;
  OwnTaskMark& operator=(const OwnTaskMark&) = delete;

 private:
  const Session* const before_;
};

}  // namespace

bool Session::CallbackGate::Run(const std::function<void(Session&)>& fn) {
  Session* session;
  {
    base::MutexLock lock(mu_);
    if (!session_) return false;
    session = session_;
    ++running_;
  }
  {
    OwnTaskMark mark(session);
    fn(*session);
  }
  base::MutexLock lock(mu_);
  if (--running_ == 0) idle_.notify_all();
  return true;
}

void Session::CallbackGate::Shut(bool wait) {
  base::MutexLock lock(mu_);
  session_ = nullptr;
  if (wait) idle_.wait(lock.Native(), [&]() REQUIRES(mu_) { return running_ == 0; });
}

SessionResult NewSession(base::ConnPtr conn, std::optional<Config> config, bool client,
                         base::Clock* clock) {
  Config settings = config ? std::move(*config) : DefaultConfig();
  if (base::Error err = VerifyConfig(settings)) return {nullptr, err};
  auto session = std::make_shared<Session>(Session::Passkey{}, std::move(conn), std::move(settings),
                                           client, clock ? clock : &base::RealClock());
  if (base::Error err = session->Start()) return {nullptr, err};
  return {session, {}};
}

SessionResult Client(base::ConnPtr conn, std::optional<Config> config) {
  return NewSession(std::move(conn), std::move(config), true, nullptr);
}

SessionResult Server(base::ConnPtr conn, std::optional<Config> config) {
  return NewSession(std::move(conn), std::move(config), false, nullptr);
}

SessionResult SessionTestHooks::New(base::ConnPtr conn, std::optional<Config> config, bool client,
                                    base::Clock* clock) {
  return NewSession(std::move(conn), std::move(config), client, clock);
}

Session::Session(Passkey, base::ConnPtr conn, Config config, bool client, base::Clock* clock)
    : next_stream_id_(client ? 1 : 2),
      config_(std::move(config)),
      logger_(LoggerOf(config_)),
      conn_(std::move(conn)),
      clock_(clock),
      buf_read_(*conn_),
      syn_ch_(static_cast<size_t>(config_.AcceptBacklog)),
      accept_ch_(static_cast<size_t>(config_.AcceptBacklog)),
      send_ch_(64),
      ping_reply_ch_(kPingReplyBacklog),
      tasks_(std::make_shared<base::WaitGroup>()),
      gate_(std::make_shared<CallbackGate>(this)),
      schedule_(SendSchedule::kTurnBytes,
                config_.SendProbe ? SendSchedule::kChunkBody : SendSchedule::kBlockingChunkBody) {
  base::Addr local = conn_->LocalAddr();
  base::Addr remote = conn_->RemoteAddr();
  if (!local.empty() && !remote.empty()) {
    local_addr_ = std::move(local);
    remote_addr_ = std::move(remote);
  } else {
    local_addr_ = base::Addr("yamux", "yamux:local");
    remote_addr_ = base::Addr("yamux", "yamux:remote");
  }
}

Session::~Session() {
  // A timer that fired before the session was closed may still run (the owner let go without
  // closing it); it reaches the session through the gate, which waits for it here. On such a
  // callback itself (it let go of the last stream) there is nothing to wait for.
  gate_->Shut(t_own_session != this);
}

bool Session::OnOwnTask() const {
  return t_own_session == this;
}

base::Error Session::Spawn(void (Session::*fn)()) {
  tasks_->Add(1);  // a refused start tells the group Done itself
  return base::TryGo(
             [self = shared_from_this(), fn] {
               OwnTaskMark mark(self.get());
               ((*self).*fn)();
             },
             base::TaskOptions{.small = true, .group = tasks_, .purpose = "multiplexed session"})
      .err;
}

base::Error Session::Start() {
  // A loop that cannot start ends the session, as the end of that loop would; Close waits for
  // the receive and send loops, so a loop that never ran counts as ended.
  if (base::Error err = Spawn(&Session::RecvLoop)) {
    recv_done_.Close();
    send_done_.Close();
    (void)Close();  // nothing to do if closing fails
    return err;
  }
  if (base::Error err = Spawn(&Session::SendLoop)) {
    send_done_.Close();
    (void)Close();  // nothing to do if closing fails
    return err;
  }
  if (base::Error err = Spawn(&Session::PingReplyLoop)) {
    (void)Close();  // nothing to do if closing fails
    return err;
  }
  if (config_.EnableKeepAlive) {
    // A session whose connection failed at once may be closed already: it arms nothing then.
    // The timer holds the gate, not the session, so a pending ping never keeps a dropped session.
    base::MutexLock lock(keep_alive_mu_);
    if (!keep_alive_ended_) {
      keep_alive_ = base::AfterFunc(
          config_.KeepAliveInterval,
          [gate = gate_] { gate->Run([](Session& session) { session.KeepAliveFired(); }); }, clock_,
          base::CallbackKind::kMayBlock);
    }
  }
  return {};
}

StreamResult Session::OpenStream() {
  if (IsClosed()) return {nullptr, EndedErr()};
  if (remote_go_away_.load() == 1) return {nullptr, kErrRemoteGoAway};
  if (base::Select(base::SendCase(syn_ch_, Empty{}), base::DoneCase(shutdown_ch_)) == 1) {
    return {nullptr, EndedErr()};
  }
  uint32_t id = next_stream_id_.load();
  do {
    if (id >= kStreamIDLimit) {
      syn_ch_.TryRecv();
      return {nullptr, kErrStreamsExhausted};
    }
  } while (!next_stream_id_.compare_exchange_weak(id, id + 2));

  StreamPtr stream = Stream::New(shared_from_this(), id, StreamState::kIdle);
  {
    base::MutexLock lock(stream_mu_);
    // Close empties the table once; a stream entered after that would never be closed.
    if (IsClosed()) {
      syn_ch_.TryRecv();
      return {nullptr, EndedErr()};
    }
    streams_[id] = stream;
    inflight_.insert(id);
  }
  if (config_.StreamOpenTimeout > base::Duration::zero()) {
    stream->StartOpenTimer(config_.StreamOpenTimeout);
  }
  if (base::Error err = stream->SendWindowUpdate()) {
    // The stream stays in the table and in flight: a late Ack for it gives a slot back again.
    if (!syn_ch_.TryRecv()) {
      Logf(*logger_, "[ERR] yamux: aborted stream open without inflight syn semaphore");
    }
    return {nullptr, IsClosed() ? EndedErr() : err};
  }
  // A session that ended meanwhile closed the new stream with the others, and a closed stream
  // sends no SYN: that open reports why the session ended rather than a stream that never opened.
  if (IsClosed()) return {nullptr, EndedErr()};
  return {stream, {}};
}

base::ConnResult Session::Open() {
  StreamResult r = OpenStream();
  return {r.stream, r.err};
}

StreamResult Session::AcceptStream() {
  return AcceptStreamWithContext(base::Background());
}

StreamResult Session::AcceptStreamWithContext(const base::Context& ctx) {
  std::optional<StreamPtr> got;
  switch (base::Select(base::RecvCase(accept_ch_, &got), base::DoneCase(shutdown_ch_),
                       base::DoneCase(ctx.Done()))) {
    case 1:
      return {nullptr, ShutdownErr()};
    case 2:
      return {nullptr, ctx.Err()};
    default:
      break;
  }
  if (!got || !*got) return {nullptr, ShutdownErr()};
  StreamPtr stream = std::move(*got);
  if (base::Error err = stream->SendWindowUpdate()) return {nullptr, err};
  return {stream, {}};
}

base::ConnResult Session::Accept() {
  StreamResult r = AcceptStream();
  return {r.stream, r.err};
}

base::Error Session::GoAway() {
  local_go_away_.store(1);
  auto frame = std::make_shared<SendFrame>(true);
  frame->hdr.Encode(kTypeGoAway, 0, 0, kGoAwayNormal);
  return WaitForSendErr(frame);
}

PingResult Session::Ping() {
  base::DoneSignal reply;
  uint32_t id;
  {
    base::MutexLock lock(ping_mu_);
    id = ping_id_++;
    pings_.insert_or_assign(id, reply);
  }
  auto frame = std::make_shared<SendFrame>(true);
  frame->hdr.Encode(kTypePing, kFlagSyn, 0, id);
  if (base::Error err = WaitForSendErr(frame)) {
    base::MutexLock lock(ping_mu_);
    pings_.erase(id);
    return {{}, err};
  }
  const base::Time start = clock_->Now();
  base::Timer timer = base::NewTimer(config_.ConnectionWriteTimeout, clock_);
  switch (base::Select(base::DoneCase(reply), base::RecvCase(timer.C()),
                       base::DoneCase(shutdown_ch_))) {
    case 0:
      timer.Stop();
      return {clock_->Since(start), {}};
    case 1: {
      base::MutexLock lock(ping_mu_);
      pings_.erase(id);
      return {{}, kErrTimeout};
    }
    default:
      timer.Stop();
      return {{}, kErrSessionShutdown};
  }
}

void Session::KeepAliveFired() {
  PingResult ping = Ping();
  if (ping.err) {
    if (ping.err != kErrSessionShutdown) {
      Logf(*logger_, "[ERR] yamux: keepalive failed: %v", ping.err);
      ExitErr(kErrKeepAliveTimeout);
    }
    return;
  }
  // The next ping waits a whole interval from the end of this one.
  base::MutexLock lock(keep_alive_mu_);
  if (keep_alive_) keep_alive_->Reset(config_.KeepAliveInterval);
}

size_t Session::NumStreams() const {
  base::MutexLock lock(stream_mu_);
  return streams_.size();
}

void Session::CloseStream(uint32_t id) {
  base::MutexLock lock(stream_mu_);
  // The id leaves the in-flight set with its slot, so a stream that ends twice (a close
  // time-out meeting the peer's Fin) cannot give back a slot held by another.
  if (inflight_.erase(id) > 0 && !syn_ch_.TryRecv()) {
    Logf(*logger_, "[ERR] yamux: SYN tracking out of sync");
  }
  streams_.erase(id);
}

void Session::EstablishStream(uint32_t id) {
  base::MutexLock lock(stream_mu_);
  if (inflight_.erase(id) == 0) {
    Logf(*logger_, "[ERR] yamux: established stream without inflight SYN (no tracking entry)");
  }
  if (!syn_ch_.TryRecv()) {
    Logf(*logger_, "[ERR] yamux: established stream without inflight SYN (didn't have semaphore)");
  }
}

base::Error Session::ShutdownErr() {
  base::MutexLock lock(shutdown_err_mu_);
  return shutdown_err_;
}

base::Error Session::EndedErr() {
  base::Error cause = ShutdownErr();
  if (!cause || cause == kErrSessionShutdown) return kErrSessionShutdown;
  // The cause's own text (a failed TLS handshake reads as it does without the multiplexer),
  // still matchable as the end of the session.
  return base::WrapAllWithText(cause.Text(), {cause, kErrSessionShutdown});
}

void Session::ExitErr(base::Error cause) {
  {
    base::MutexLock lock(shutdown_err_mu_);
    if (!shutdown_err_) shutdown_err_ = std::move(cause);
  }
  (void)Close();  // nothing to do if closing fails
}

base::Error Session::Close() {
  const auto self = shared_from_this();  // a stream dropped below may hold the last reference
  Shutdown();
  // The owner's close returns once nothing of the session runs; a close from the session's own
  // task (a failed read, write or keep-alive) cannot wait for itself, and leaves that wait to
  // the owner's close.
  const bool own = OnOwnTask();
  gate_->Shut(!own);
  if (!own) tasks_->Wait();
  return {};
}

void Session::Shutdown() {
  std::unordered_map<uint32_t, StreamPtr> dropped;
  base::MutexLock lock(shutdown_mu_);
  if (shutdown_) return;
  shutdown_ = true;
  {
    base::MutexLock err_lock(shutdown_err_mu_);
    if (!shutdown_err_) shutdown_err_ = kErrSessionShutdown;
  }
  shutdown_ch_.Close();
  (void)conn_->Close();  // nothing to do if closing fails
  recv_done_.Wait();
  {
    // The table is emptied for good (OpenStream enters nothing once the session has ended), and
    // its streams are closed by force outside the table's lock, which flag handling takes
    // under a stream's state lock. The table and the queues hold streams, and streams hold the
    // session: letting go of them frees both.
    base::MutexLock streams_lock(stream_mu_);
    dropped.swap(streams_);
    inflight_.clear();
  }
  for (auto& entry : dropped) entry.second->ForceClose();
  send_done_.Wait();
  {
    // A frame being written from its sender's task ends with the closed connection; nothing
    // writes after this.
    base::MutexLock write_lock(write_mu_);
  }
  while (accept_ch_.TryRecv()) {
  }
  {
    base::MutexLock keep_alive_lock(keep_alive_mu_);
    keep_alive_ended_ = true;
    if (keep_alive_) keep_alive_->Stop();
    keep_alive_.reset();
  }
  {
    base::MutexLock ping_lock(ping_mu_);
    pings_.clear();
  }
  // The session's buffers and its connection's are about to go: the heap gives them back soon.
  base::ReleaseFreedMemorySoon();
}

}  // namespace qev::yamux
