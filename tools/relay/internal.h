// The relay's shared state and the small stream wrappers its front and sessions use.
//
// `Impl` owns everything a running relay has: the listeners, a closer for every connection and
// session (so that `Stop` can end them all), the task count, the records for the test and the
// faults. One mutex guards the records, the tables and the closers; no lock is held while a
// closer runs or while anything blocks.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/admission.h"
#include "base/conn.h"
#include "base/conn_wrapper.h"
#include "base/net.h"
#include "base/signal.h"
#include "base/sync.h"
#include "pkg/auth/token.h"
#include "pkg/msg/conn.h"
#include "pkg/msg/dispatcher.h"
#include "pkg/util/net/conn.h"
#include "platform/tls/tls.h"
#include "tools/relay/relay.h"
#include "vantik/log/log.h"

namespace qev::tools::relay {

// A connection that keeps a copy of the first `limit` bytes read from it. Over a connection that
// can hand its bytes to a sink (a multiplexer stream) it can too, and keeps what the sink takes
// as it keeps what is read; over another one, a sink is never given anything and WaitReadable
// returns at once.
class CaptureConn final : public base::ConnWrapper, public base::SinkConn {
 public:
  CaptureConn(base::ConnPtr conn, size_t limit) : ConnWrapper(std::move(conn)), limit_(limit) {}
  base::IoResult Read(std::span<uint8_t> buf) override;
  std::vector<uint8_t> Captured() const;
  void SetSink(Sink sink) override;
  base::Error WaitReadable() override;

 private:
  void Capture(std::span<const uint8_t> bytes);

  const size_t limit_;
  mutable base::Mutex mu_;
  std::vector<uint8_t> captured_ GUARDED_BY(mu_);
};

struct Session;

// What the test may read of a control stream.
struct ControlState {
  ControlInfo info;  // guarded by Impl::mu; `captured` is filled from `capture` when read
  std::shared_ptr<CaptureConn> capture;
};

// A public connection waiting for its work connection, or a work connection waiting for use.
struct PendingPublic {
  std::string proxy;  // the wire name
  base::ConnPtr conn;
  uint64_t key = 0;          // its closer
  std::string nat_hole_sid;  // xtcp: the work connection carries this NatHoleSid, then idles
  base::Ticket ticket;       // its place under kMaxPublicConns
};
struct IdleWork {
  base::ConnPtr raw;
  std::shared_ptr<msg::ReadWriter> rw;
  uint64_t key = 0;
  std::string wire;                      // "v1" or "v2"
  std::shared_ptr<CaptureConn> capture;  // what the client sent on it
};

// What the test may read of a work connection.
struct WorkState {
  WorkInfo info;  // guarded by Impl::mu; `captured` is filled from `capture` when read
  std::shared_ptr<CaptureConn> capture;
};

// What the test may read of a visitor stream.
struct VisitorState {
  VisitorInfo info;  // guarded by Impl::mu; `captured` is filled from `capture` when read
  std::shared_ptr<CaptureConn> capture;
};

// The work connection that carries a udp proxy's packets; writes from the socket's reader and
// from Pong answers share it, one at a time under write_mu. The reader's bursts go out in one
// write through `batch`, which lies under `rw`.
struct UDPWork {
  std::shared_ptr<msg::ReadWriter> rw;
  std::shared_ptr<util::net::BatchWriteConn> batch;
  base::Mutex write_mu;
};

// One registered proxy of a session.
struct Proxy {
  msg::NewProxy request;
  base::ListenerPtr tcp;              // tcp proxies
  base::UDPConnPtr udp;               // udp proxies
  std::shared_ptr<UDPWork> udp_work;  // the work connection carrying its packets, if any
  std::string bound;                  // its public address; empty for kinds without one
};

// One logged-in control session.
struct Session {
  int64_t id = 0;
  std::string run_id;
  std::string user;  // of its Login
  std::string wire;
  std::string udp_codec;  // chosen in the server hello (v2)
  std::shared_ptr<msg::Dispatcher> dispatcher;
  std::function<void()> drop;  // closes the control stream and its transport connection
  std::shared_ptr<ControlState> control;
  // Guarded by Impl::mu.
  std::map<std::string, Proxy> proxies;  // by wire name
  std::deque<PendingPublic> pending;
  std::deque<IdleWork> idle;
  bool closed = false;
  // Work connections kept ready: what the login offered, within Options::max_pool_count.
  int64_t pool = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// Public connections carried or waiting at once at most, as a relay bounds them: one beyond is
// closed as it is accepted.
inline constexpr size_t kMaxPublicConns = 8192;

struct Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Options o);

  // Runs `fn` on a small task counted for Stop. When no task can start (the refusal is
  // reported), `refused` runs instead, to close what `fn` would have served; false then.
  bool Spawn(std::function<void()> fn, const std::function<void()>& refused = nullptr);
  // Registers a closer for Stop; returns its key (0 when stopping: the closer has run already).
  uint64_t Track(std::function<void()> closer);
  void Untrack(uint64_t key);
  // Waits `d` unless the relay stops first; false when it stopped.
  bool Sleep(base::Duration d) const;
  // The next connection of `l`. A failure that may pass (base::IsTemporaryAcceptError) is logged
  // (the first of a run) and pauses, 5 ms doubling to 1 s, before the next try; nullptr once `l`
  // fails otherwise or the relay stops.
  base::ConnPtr AcceptNext(base::Listener& l) const;

  void Record(bool received, int64_t session, std::string stream, std::string wire,
              msg::MessagePtr m);
  // Record's two halves: the log line, and the entry in the lists (with mu held), for a record
  // that must appear together with a change of state made under the same lock.
  void LogRecord(bool received, const std::string& stream, const msg::Message& m);
  void RecordLocked(bool received, int64_t session, std::string stream, std::string wire,
                    msg::MessagePtr m) REQUIRES(mu);
  // Sends on a session and records it.
  void Send(const SessionPtr& s, msg::MessagePtr m);
  Faults faults() const;

  // Front (front.cpp).
  base::Error Listen();
  base::Error ListenQUIC(const std::string& addr);
  void ServeTransport(base::ConnPtr conn);
  // `probe` reads the TCP connection under `conn` (nullptr when there is none).
  void ServeMux(base::ConnPtr conn, base::TCPSendProbePtr probe);
  // The server side of TLS, after an optional marker byte; nullptr when it fails.
  base::ConnPtr TLSUp(base::ConnPtr conn);
  // The server side of the WebSocket upgrade at "/~!qev"; nullptr when it fails.
  base::ConnPtr WebSocketUp(base::ConnPtr conn);

  // Streams and sessions (stream.cpp, session.cpp). ServeStream closes the stream unless a
  // work connection keeps it; `drop` ends the transport connection it came on.
  void ServeStream(base::ConnPtr stream, std::function<void()> drop);
  std::string VerifyLogin(const msg::Login& login) const;
  std::string VerifyPing(const msg::Ping& ping) const;
  std::string VerifyNewWorkConn(const msg::NewWorkConn& work) const;
  void ServeControl(const std::shared_ptr<CaptureConn>& stream, std::function<void()> drop,
                    const std::string& wire, msg::MessagePtr login,
                    std::shared_ptr<msg::ReadWriter> plain, std::vector<uint8_t> client_hello);
  // True when the work connection was kept (paired or waiting).
  bool ServeWork(base::ConnPtr raw, std::shared_ptr<msg::ReadWriter> rw, msg::MessagePtr first,
                 const std::string& wire, std::shared_ptr<CaptureConn> capture);
  void HandleMessage(const SessionPtr& s, const msg::MessagePtr& m);
  void AnswerNewProxy(const SessionPtr& s, msg::NewProxy request);
  base::Error OpenPublic(const SessionPtr& s, const msg::NewProxy& request, std::string* addr);
  // Drops the public address of a proxy that ends, unless another session's took its place.
  void ForgetPublicAddr(const std::string& name, const Proxy& p) REQUIRES(mu);
  void ServePublicTCP(const SessionPtr& s, std::string proxy, base::ListenerPtr l);
  // Carries `conn` over a work connection of `proxy`: an idle one, else one asked for.
  // With `natHoleSid`, the work connection carries that NatHoleSid instead (xtcp).
  void CarryPublic(const SessionPtr& s, const std::string& proxy, base::ConnPtr conn,
                   std::string natHoleSid = "");
  void ServePublicUDP(const SessionPtr& s, std::string proxy, base::UDPConnPtr socket);
  // Asks for a work connection to carry a udp proxy's packets.
  void RequestUDPWork(const SessionPtr& s, const std::string& proxy);
  // Pairs `pub` with a ready work connection, asking for one to replace it when the session
  // keeps a pool, or else queues it (for Options::public_wait at most) and asks for its own.
  void TakeWork(const SessionPtr& s, PendingPublic pub);
  // Gives up the queued public connection of closer `key`, when it still waits.
  void ExpirePending(const SessionPtr& s, uint64_t key);
  // Asks for the session's pool of ready work connections.
  void FillPool(const SessionPtr& s);
  void Pair(const SessionPtr& s, PendingPublic pub, IdleWork work);
  // Carries a udp proxy's packets over `stream`, the work connection as the proxy wraps it.
  void CarryUDP(const SessionPtr& s, const std::string& proxy, const IdleWork& work,
                const base::ConnPtr& stream);
  void EndSession(const SessionPtr& s);

  // Visitors (visitor.cpp). The proxy a visitor asks for, found by its name among the live
  // sessions' proxies of the given kinds, or the refusal.
  struct VisitRequest {
    std::string proxy_name;
    std::string run_id;  // the visitor's
    std::string sign_key;
    int64_t timestamp = 0;
    std::vector<std::string> kinds;  // the proxy kinds this visitor may reach
  };
  struct Visited {
    SessionPtr owner;
    SessionPtr visitor;
    msg::NewProxy proxy;
    std::string refusal;
  };
  Visited FindVisited(const VisitRequest& request) const;
  // Serves a stream that began with NewVisitorConn; true when the stream was handed on.
  bool ServeVisitor(base::ConnPtr raw, std::shared_ptr<msg::ReadWriter> rw, msg::MessagePtr first,
                    const std::string& wire, std::shared_ptr<CaptureConn> capture);
  // Carries an sudp visitor's packets over a work connection of the proxy.
  void CarrySUDPVisitor(const Visited& v, base::ConnPtr visitor_stream,
                        const std::string& visitor_wire);

  // Peer to peer (nathole.cpp).
  struct NatHoleAttempt {
    SessionPtr visitor;
    SessionPtr owner;
    msg::NatHoleVisitor request;
  };
  void HandleNatHoleVisitor(const SessionPtr& s, msg::NatHoleVisitor m);
  void HandleNatHoleClient(const SessionPtr& s, msg::NatHoleClient m);
  // Holds an xtcp work connection after its NatHoleSid until the client closes it.
  void HoldNatHoleWork(const IdleWork& work, const std::string& sid);
  std::map<std::string, NatHoleAttempt> nat_holes GUARDED_BY(mu);  // by sid

  const Options opts;
  std::shared_ptr<vantik::log::Logger> log;
  std::optional<platform::tls::ServerConfig> tls_config;  // made by the first Listen
  const std::shared_ptr<auth::TokenAuthSetterVerifier> verifier;

  // Public connections being carried or waiting for a work connection.
  base::Admission public_conns{kMaxPublicConns, "public connection"};
  mutable base::Mutex mu;
  mutable std::condition_variable changed;  // notified on every change the waiters watch
  bool running GUARDED_BY(mu) = false;
  base::DoneSignal stopping GUARDED_BY(mu) = base::DoneSignal::Never();
  std::string bound GUARDED_BY(mu);  // host:port of the control listener
  Faults faults_ GUARDED_BY(mu);
  std::vector<relay::Record> received GUARDED_BY(mu);
  std::vector<relay::Record> sent GUARDED_BY(mu);
  std::vector<std::shared_ptr<ControlState>> controls GUARDED_BY(mu);
  std::vector<std::shared_ptr<WorkState>> works GUARDED_BY(mu);
  std::vector<std::shared_ptr<VisitorState>> visitors GUARDED_BY(mu);
  std::map<int64_t, SessionPtr> sessions GUARDED_BY(mu);  // live ones, by id
  std::map<std::string, SessionPtr> by_run_id
      GUARDED_BY(mu);  // the latest live session of each run id
  std::map<std::string, std::string> public_addrs GUARDED_BY(mu);
  Counters counters GUARDED_BY(mu);
  int64_t next_session GUARDED_BY(mu) = 0;
  std::map<uint64_t, std::function<void()>> closers GUARDED_BY(mu);
  uint64_t next_closer GUARDED_BY(mu) = 0;
  const std::shared_ptr<base::WaitGroup> tasks = std::make_shared<base::WaitGroup>();
};

// The JSON of a message with every secret replaced by "<redacted>", for log lines.
std::string Redacted(const msg::Message& m);

}  // namespace qev::tools::relay
