/*
 * Starts and stops the relay, keeps its records and answers the test's questions about them. Start
 * marks the relay running and then listens; tasks come from Spawn and closers from Track, and Stop
 * runs the closers and waits for the tasks. Messages pass through Record, which logs them
 * redacted, files them as received or sent and wakes the Wait methods. Those methods recheck their
 * condition under the relay's one mutex, so a change they watch must be made under it and followed
 * by a notify. Captured stream bytes have a lock of their own and are joined to the records only
 * when read.
 */
#include "tools/relay/relay.h"
#include "base/mutex.h"

#include <cstdio>
#include <cstring>

#include "base/addr.h"
#include "base/json/value.h"
#include "base/pipe.h"
#include "base/strings.h"
#include "base/task.h"
#include "tools/relay/internal.h"
#include "vantik/crypto/crypto.h"

namespace qev::tools::relay {

namespace {

class StderrWriter final : public base::Writer {
 public:
  base::IoResult Write(std::span<const uint8_t> data) override {
    size_t n = std::fwrite(data.data(), 1, data.size(), stderr);
    std::fflush(stderr);
    // A partial write is reported with the count that did get out, so the caller can tell it from
    // a full one.
    return {n, n == data.size() ? base::Error() : base::kErrShortWrite};
  }
};

// Keys whose values are secrets in some message: privilege and sign keys, the secret key of
// stcp and xtcp proxies, HTTP passwords.
bool IsSecretKey(std::string_view key) {
  // The match is exact and case-sensitive. A message field that holds a secret under another key
  // is logged in full until its key is added here.
  return key == "privilege_key" || key == "sign_key" || key == "sk" || key == "http_pwd";
}

void RedactTree(base::json::Value& v) {
  if (v.is_array()) {
    for (auto& e : v.array()) RedactTree(e);
  } else if (v.is_object()) {
    for (auto& [key, value] : v.object()) {
      // A secret is replaced whole, even if it is an object or array, and an empty string is
      // replaced too. Null stays, so {"sk":"abc","x":{"sk":null}} becomes
      // {"sk":"<redacted>","x":{"sk":null}}.
      if (IsSecretKey(key) && !value.is_null()) {
        value = base::json::Value::String("<redacted>");
      } else {
        RedactTree(value);
      }
    }
  }
}

}  // namespace

std::string Redacted(const msg::Message& m) {
  std::string text;
  // Failures return a bracketed text instead of the message, so the raw JSON is never logged
  // unredacted.
  if (base::Error err = m.Type().marshal(m, &text)) return base::Concat({"<", err.Text(), ">"});
  base::json::Value tree;
  if (base::json::ParseValue(text, &tree)) return "<unreadable>";
  RedactTree(tree);
  std::string out;
  (void)base::json::Marshal(tree, &out);  // cannot fail for this record
  // The writer escapes the angle brackets; the log line shows them.
  constexpr std::string_view kEscaped = "\\u003credacted\\u003e";
  // Searching from the start each time still ends, since the replacement contains no escaped form
  // to find again.
  for (size_t at; (at = out.find(kEscaped)) != std::string::npos;) {
    out.replace(at, kEscaped.size(), "<redacted>");
  }
  return out;
}

base::IoResult CaptureConn::Read(std::span<uint8_t> buf) {
  base::IoResult r = inner()->Read(buf);
  // Captured before the error is looked at, so bytes that arrive together with an error are kept
  // too.
  Capture(buf.first(r.n));
  return r;
}

void CaptureConn::Capture(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  base::MutexLock lock(mu_);
  // The inner min keeps the subtraction from wrapping below zero. With a limit of 100 and 90 bytes
  // held, a read of 30 keeps 10; once 100 are held, nothing more is kept.
  size_t keep = std::min(bytes.size(), limit_ - std::min(limit_, captured_.size()));
  captured_.insert(captured_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(keep));
}

void CaptureConn::SetSink(Sink sink) {
  auto* sinking = dynamic_cast<base::SinkConn*>(inner().get());
  if (!sinking) return;
  // An empty sink is passed on as nullptr; wrapping it would install a callback that calls an
  // empty function.
  if (!sink) {
    sinking->SetSink(nullptr);
    return;
  }
  // The bytes are kept before the sink passes them on (a test may look as soon as they are
  // through); what it leaves is dropped again, to be kept when it is read.
  sinking->SetSink([this, sink = std::move(sink)](std::span<const uint8_t> waiting) {
    size_t before = 0;
    {
      base::MutexLock lock(mu_);
      before = captured_.size();
    }
    Capture(waiting);
    // Called without `mu_`, so the sink may itself look at Captured.
    Taken taken = sink(waiting);
    base::MutexLock lock(mu_);
    // With 10 bytes held and 8 waiting, 18 are held during the call; if the sink takes 3, the
    // capture is cut back to 13 and the other 5 are added when they come again. If the limit
    // already stopped the capture short of `kept`, nothing is cut.
    const size_t kept = before + std::min(taken.n, waiting.size());
    if (captured_.size() > kept) captured_.resize(kept);
    return taken;
  });
}

base::Error CaptureConn::WaitReadable() {
  auto* sinking = dynamic_cast<base::SinkConn*>(inner().get());
  return sinking ? sinking->WaitReadable() : base::Error();
}

std::vector<uint8_t> CaptureConn::Captured() const {
  base::MutexLock lock(mu_);
  return captured_;
}

// `opts` is declared before `verifier` and so is initialised first; the verifier's arguments
// depend on that order.
Impl::Impl(Options o)
    : opts(std::move(o)), verifier(auth::NewTokenAuth(opts.additional_scopes, opts.token)) {
  namespace vlog = vantik::log;
  std::shared_ptr<base::Writer> out = opts.log_output;
  if (!out) out = std::make_shared<StderrWriter>();
  log = vlog::New(vlog::WithOutput(out), vlog::WithLevel(vlog::kInfoLevel));
}

// The Impl must already be owned by a shared_ptr, as shared_from_this requires. `refused` runs on
// the caller's own thread, before Spawn returns.
bool Impl::Spawn(std::function<void()> fn, const std::function<void()>& refused) {
  // Counted until the task has ended and let go of what it holds, the relay included.
  tasks->Add(1);  // a refused start tells the group Done itself
  base::TaskResult started =
      base::TryGo([self = shared_from_this(), fn = std::move(fn)] { fn(); },
                  base::TaskOptions{.small = true, .group = tasks, .purpose = "relay task"});
  if (!started.err) return true;
  if (refused) refused();
  return false;
}

// Checking `running` and storing the closer under one lock leaves no gap: either Stop takes the
// closer from the table, or it runs here, after the lock is released.
uint64_t Impl::Track(std::function<void()> closer) {
  {
    base::MutexLock lock(mu);
    if (running) {
      // Keys start at 1, which leaves 0 free to mean that the closer has already run.
      uint64_t key = ++next_closer;
      closers.emplace(key, std::move(closer));
      return key;
    }
  }
  closer();
  return 0;
}

// An unknown key, 0 included, is ignored. Once Stop has taken the table, this no longer prevents
// the closer from running.
void Impl::Untrack(uint64_t key) {
  base::MutexLock lock(mu);
  closers.erase(key);
}

bool Impl::Sleep(base::Duration d) const {
  base::DoneSignal stop;
  {
    base::MutexLock lock(mu);
    // Waiting on a copy leaves `mu` free, which Stop needs in order to close the signal.
    stop = stopping;
  }
  return !stop.WaitFor(d);
}

base::ConnPtr Impl::AcceptNext(base::Listener& l) const {
  base::Duration pause = std::chrono::milliseconds(5);
  for (;;) {
    base::ConnResult accepted = l.Accept();
    if (!accepted.err) return accepted.conn;
    if (!base::IsTemporaryAcceptError(accepted.err)) return nullptr;
    // The pause is 5 ms only at the first failure of a call and grows after it, so it also serves
    // as the mark for logging once.
    if (pause == std::chrono::milliseconds(5)) log->Warnf("[relay] %v; trying again", accepted.err);
    if (!Sleep(pause)) return nullptr;
    pause = std::min<base::Duration>(pause * 2, std::chrono::seconds(1));
  }
}

Faults Impl::faults() const {
  base::MutexLock lock(mu);
  return faults_;
}

void Impl::Record(bool in, int64_t session, std::string stream, std::string wire,
                  msg::MessagePtr m) {
  // Logged before the lock is taken, so that building and writing the line does not hold up
  // others. It must also come before `m` is moved away.
  LogRecord(in, stream, *m);
  base::MutexLock lock(mu);
  RecordLocked(in, session, std::move(stream), std::move(wire), std::move(m));
}

void Impl::LogRecord(bool in, const std::string& stream, const msg::Message& m) {
  const std::string_view type = m.Type().name;
  auto line = vantik::log::Entry(log, "[relay] ");
  if (opts.quiet) {
    // The logger is made at info level, so with `quiet` these debug lines fall below it; the lists
    // are filled all the same.
    line.Debugf("%s %s %s %s", in ? "recv" : "send", stream, type, Redacted(m));
  } else {
    line.Infof("%s %s %s %s", in ? "recv" : "send", stream, type, Redacted(m));
  }
}

void Impl::RecordLocked(bool in, int64_t session, std::string stream, std::string wire,
                        msg::MessagePtr m) {
  (in ? received : sent)
      .push_back(relay::Record{session, std::move(stream), std::move(wire), std::move(m)});
  changed.notify_all();
}

void Impl::Send(const SessionPtr& s, msg::MessagePtr m) {
  // Recorded before it is sent, so a test that sees the client react already finds the message in
  // Sent. An entry there does not prove delivery.
  Record(false, s->id, "control", s->wire, m);
  (void)s->dispatcher->Send(std::move(m));  // fails only once the session is closing
}

Relay::Relay(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  // The salt of every AES-128-CFB key, the same as the client's.
  vantik::crypto::SetKeySalt("vyq");
}

Relay::~Relay() {
  Stop();
}

base::Error Relay::Start() {
  {
    base::MutexLock lock(impl_->mu);
    if (impl_->running) return base::NewError("relay already running");
    // Set before Listen, because Track runs a closer at once while the relay is not running. The
    // fresh signal lets a stopped relay start again, as Stop closed the previous one.
    impl_->running = true;
    impl_->stopping = base::DoneSignal();
  }
  if (base::Error err = impl_->Listen()) {
    // Listen may have opened something before it failed; Stop runs whatever closers were
    // registered and waits for the tasks.
    Stop();
    return err;
  }
  return {};
}

// Must not be called from a relay task: it waits for all of them, the caller included. A call that
// finds the relay not running returns at once.
void Relay::Stop() {
  std::map<uint64_t, std::function<void()>> closers;
  {
    base::MutexLock lock(impl_->mu);
    if (!impl_->running) return;
    impl_->running = false;
    impl_->stopping.Close();
    closers.swap(impl_->closers);
  }
  // Closers run without `mu`, since they may need it, and before the wait, since they are what
  // ends tasks blocked on a connection.
  for (auto& [key, close] : closers) close();
  impl_->tasks->Wait();
}

std::string Relay::Addr() const {
  base::MutexLock lock(impl_->mu);
  return impl_->bound;
}

int Relay::Port() const {
  base::PortResult port = base::ParsePort(base::SplitHostPort(Addr()).port);
  // An address whose port cannot be parsed gives 0 rather than an error.
  return port.err ? 0 : port.port;
}

void Relay::SetFaults(Faults faults) {
  base::MutexLock lock(impl_->mu);
  impl_->faults_ = std::move(faults);
}

Faults Relay::GetFaults() const {
  return impl_->faults();
}

void Relay::DropSessions() {
  std::vector<SessionPtr> live;
  {
    base::MutexLock lock(impl_->mu);
    for (auto& [id, s] : impl_->sessions) live.push_back(s);
  }
  // The copied pointers keep the sessions alive while they are dropped outside the lock. The table
  // is not changed here, so use WaitLiveSessions to see them gone.
  for (auto& s : live) s->drop();
}

void Relay::SendToSessions(const msg::Message& m) {
  std::vector<SessionPtr> live;
  {
    base::MutexLock lock(impl_->mu);
    for (auto& [id, s] : impl_->sessions) live.push_back(s);
  }
  for (auto& s : live) {
    // Each session gets its own copy, made by a round trip through JSON, because the record keeps
    // the pointer that is sent. A message that fails the trip is skipped for that session without
    // a report.
    msg::MessagePtr copy = m.Type().make();
    std::string json;
    if (m.Type().marshal(m, &json) || m.Type().unmarshal(json, *copy)) continue;
    impl_->Send(s, copy);
  }
}

std::vector<Record> Relay::Received() const {
  base::MutexLock lock(impl_->mu);
  return impl_->received;
}

std::vector<Record> Relay::Sent() const {
  base::MutexLock lock(impl_->mu);
  return impl_->sent;
}

namespace {

// A record of a stream beside the capture its `captured` is filled from.
template <class Info>
using Copied = std::vector<std::pair<Info, std::shared_ptr<CaptureConn>>>;

// Copies of the records of `states`, taken with the relay's lock held.
template <class State>
Copied<decltype(State::info)> CopyStates(const std::vector<std::shared_ptr<State>>& states) {
  Copied<decltype(State::info)> out;
  for (auto& state : states) out.emplace_back(state->info, state->capture);
  return out;
}

// The copied records, each with what its capture holds (read after the lock is released: a
// capture has a lock of its own).
template <class Info>
std::vector<Info> WithCaptures(Copied<Info> copied) {
  std::vector<Info> out;
  for (auto& [info, capture] : copied) {
    // A stream without a capture leaves `captured` as it was copied. The bytes are read later than
    // the rest of the record, so they may include some that arrived after it was copied.
    if (capture) info.captured = capture->Captured();
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

std::vector<ControlInfo> Relay::Controls() const {
  Copied<ControlInfo> copied;
  {
    base::MutexLock lock(impl_->mu);
    copied = CopyStates(impl_->controls);
  }
  return WithCaptures(std::move(copied));
}

int Relay::LiveSessions() const {
  base::MutexLock lock(impl_->mu);
  return static_cast<int>(impl_->sessions.size());
}

Counters Relay::GetCounters() const {
  base::MutexLock lock(impl_->mu);
  return impl_->counters;
}

std::string Relay::PublicAddr(const std::string& proxy_name) const {
  base::MutexLock lock(impl_->mu);
  auto it = impl_->public_addrs.find(proxy_name);
  return it == impl_->public_addrs.end() ? "" : it->second;
}

std::vector<WorkInfo> Relay::WorkConns() const {
  Copied<WorkInfo> copied;
  {
    base::MutexLock lock(impl_->mu);
    copied = CopyStates(impl_->works);
  }
  return WithCaptures(std::move(copied));
}

std::vector<VisitorInfo> Relay::VisitorConns() const {
  Copied<VisitorInfo> copied;
  {
    base::MutexLock lock(impl_->mu);
    copied = CopyStates(impl_->visitors);
  }
  return WithCaptures(std::move(copied));
}

base::ConnPtr Relay::OpenWorkConn(const std::string& proxy_name) {
  SessionPtr s;
  {
    base::MutexLock lock(impl_->mu);
    // The table is ordered by id, so its last entry is the live session with the highest id: of 1
    // and 3, it picks 3.
    if (!impl_->sessions.empty()) s = impl_->sessions.rbegin()->second;
  }
  if (!s) return nullptr;
  auto [relay_end, test_end] = base::NewPipe();
  // The pipe's relay end stands in for an accepted public connection, and the test talks through
  // the other end.
  impl_->CarryPublic(s, proxy_name, relay_end);
  return test_end;
}

bool Relay::WaitReceived(std::string_view type_name, size_t count, base::Duration limit) const {
  base::MutexLock lock(impl_->mu);
  // The wait releases `mu` while it sleeps and returns the condition's final value at the limit.
  // The whole list is counted, so messages received before the call count too.
  return impl_->changed.wait_for(lock.Native(), limit, [&]() REQUIRES(impl_->mu) {
    size_t n = 0;
    for (const auto& r : impl_->received) n += r.message->Type().name == type_name;
    return n >= count;
  });
}

bool Relay::WaitLiveSessions(int count, base::Duration limit) const {
  base::MutexLock lock(impl_->mu);
  return impl_->changed.wait_for(lock.Native(), limit, [&]() REQUIRES(impl_->mu) {
    // The count must match exactly; a number passed through between two wakeups can be missed.
    return static_cast<int>(impl_->sessions.size()) == count;
  });
}

bool Relay::WaitPublicAddr(const std::string& proxy_name, base::Duration limit) const {
  base::MutexLock lock(impl_->mu);
  return impl_->changed.wait_for(lock.Native(), limit, [&]() REQUIRES(impl_->mu) {
    return impl_->public_addrs.count(proxy_name) > 0;
  });
}

}  // namespace qev::tools::relay

namespace qev::tools::relay {

bool Relay::WaitControlClosed(int64_t session, base::Duration limit) const {
  base::MutexLock lock(impl_->mu);
  return impl_->changed.wait_for(lock.Native(), limit, [&]() REQUIRES(impl_->mu) {
    for (const auto& c : impl_->controls) {
      // The first record with this session id decides. An id without a record is waited for until
      // the limit, then gives false.
      if (c->info.session == session) return c->info.closed;
    }
    return false;
  });
}

}  // namespace qev::tools::relay
