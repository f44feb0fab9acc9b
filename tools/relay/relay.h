// The relay test peer: a small relay server for tests and the demo, on loopback.
//
// It plays the server side of everything the tunnel client does with a relay, on the project's
// own libraries in their server roles: the transport front ("tcp" with or without TLS and the
// marker byte 0x17, "websocket", "wss", "kcp", "quic"), the multiplexer server (which answers
// keep-alive pings) or one transport connection per stream, the login in wire v1 and v2 (the
// server hello, the token verifier, `LoginResp`, then stream protection unless the client's
// `ClientSpec` type is "ssh-tunnel"), and the control
// session: `Ping`/`Pong`, `NewProxy`/`NewProxyResp` with a public TCP or UDP listener per tcp or
// udp proxy, `CloseProxy`, and for every public TCP connection a `ReqWorkConn` whose work
// connection is checked (`NewWorkConn`), answered with `StartWorkConn` and joined with the public
// connection (with a pool, `max_pool_count`, a ready work connection is taken instead and a
// `ReqWorkConn` asks for its replacement). A public connection that gets no work connection
// within `public_wait` is closed; at most 8,192 are carried or waiting at once, and one beyond is
// closed as it is accepted. Out of descriptors, a listener pauses and goes on accepting. A udp
// proxy gets one work connection that carries `UDPPacket` messages. Either kind's work
// connection is decrypted and decompressed as its `NewProxy` asks.
//
// Peer to peer: a `NatHoleVisitor` on a control session names an xtcp proxy of any live session
// (the same checks as a visitor stream; a pre-check has no sign key to check). The relay makes a
// session id, asks the proxy's client for a work connection and sends it `StartWorkConn` and
// `NatHoleSid` in that client's framing; once the client's `NatHoleClient` for that id arrives,
// each side gets a `NatHoleResp` under its own transaction id with the other's addresses, the
// visitor's protocol and the detect behaviour of `NatHoleOptions`. `NatHoleReport`s are recorded.
//
// Visitors: a stream that begins with `NewVisitorConn` is paired by its proxy name with an stcp
// or sudp proxy of any live session (proxies register under their login user's prefix), after
// checks of the visitor's run id, the sign key against the proxy's secret key and the visitor's
// user against the proxy's allowed users (its own user always, "*" anyone); a refusal answers
// one of the texts below. An accepted stream is answered, then carried over a new work
// connection of the proxy: the visitor side under the secret key and its own compression, the
// proxy side under the token and the proxy's; an sudp visitor's packets are read in the
// visitor's wire and codec and written in the proxy's, and back.
//
// Both wires are accepted at once: a stream that begins with the v2 preface speaks v2, any other
// the classic framing. Every message the relay receives or sends is recorded for the test
// (`Received`, `Sent`) and logged with its secrets replaced by "<redacted>".
//
// Faults for tests are set with `SetFaults` at any time and apply from the next message on.
//
// Making a relay sets the process-wide salt of AES-128-CFB keys to the client's ("vyq").
//
// Lifecycle: `Start` binds and starts the tasks; `Stop` closes the listener, every connection,
// every public listener and waits for every task; `Start` again listens on the same address
// (the port found by the first start), as a relay that was killed and started again. The
// destructor stops. All public operations are safe from any number of tasks at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"
#include "base/sync.h"
#include "pkg/msg/msg.h"

namespace qev::tools::relay {

struct TLSOptions {
  // TLS inside the transport ("tcp", "websocket"); "wss" always has it, "kcp" never.
  bool enable = false;
  // Certificate and key files; empty: a random self-signed pair.
  std::string cert_file;
  std::string key_file;
};

// How the relay brokers a hole-punching attempt between an xtcp visitor and its proxy: exactly
// one side is the "sender" (it waits `send_delay_ms` before its first probe); both get the
// other's mapped and assisted addresses and the same probing parameters.
struct NatHoleOptions {
  std::string sender = "proxy";  // "proxy" or "visitor"
  int64_t send_delay_ms = 200;   // above 0
  int64_t read_timeout_ms = 0;   // 0: the clients' default
  int64_t ttl = 0;
  std::vector<msg::PortsRange> candidate_ports;
  int64_t send_random_ports = 0;
  int64_t listen_random_ports = 0;
};

struct Options {
  // The control address; port 0 picks a free one.
  std::string addr = "127.0.0.1:0";
  // "tcp", "websocket", "wss", "kcp" or "quic".
  std::string transport = "tcp";
  // A multiplexer server over every transport connection (not with "quic", whose streams are
  // its own).
  bool mux = true;
  TLSOptions tls;
  // The token the verifier expects, and the scopes it checks beyond the login.
  std::string token;
  std::vector<std::string> additional_scopes;
  // The host public listeners bind to.
  std::string public_host = "127.0.0.1";
  // The UDP packet codec chosen in a v2 server hello ("" or "binary-v1").
  std::string udp_packet_codec;
  // The IP reported as the public client's source in StartWorkConn in place of its real one
  // (the port is kept), so that forwarding headers are told apart from loopback; empty: the
  // real address.
  std::string reported_src_ip;
  // Where log lines go; nullptr: standard error.
  std::shared_ptr<base::Writer> log_output;
  // Log every message at debug level rather than info.
  bool quiet = false;
  // Work connections kept ready per session, as a relay server keeps them: a login that offers
  // a pool ("pool_count") gets that many asked for (at most this many) once it is answered, and
  // each one a public connection takes is asked for again. 0: none kept, each public connection
  // asks for its own.
  int64_t max_pool_count = 0;
  NatHoleOptions nat_hole;
  // How long a public connection waits for a work connection before it is closed, as a relay
  // gives it up (so that a later work connection goes to a live one).
  base::Duration public_wait = std::chrono::seconds(10);
  // Bytes kept of what the client sent on each stream (`captured` of ControlInfo, WorkInfo and
  // VisitorInfo); a long soak keeps none, or every connection's would add up.
  size_t capture_limit = 1 << 20;
};

// The relay's refusals of a visitor stream.
inline constexpr std::string_view kVisitorNoSession = "visitor run id has no live session";
inline constexpr std::string_view kVisitorUnknownProxy = "no secret proxy of that name";
inline constexpr std::string_view kVisitorWrongKey = "visitor sign key does not match";
inline constexpr std::string_view kVisitorNotAllowed = "visitor user is not allowed";

struct Faults {
  // Answers every login with this error instead of verifying the token.
  std::string login_error;
  // Waits this long before answering a login.
  base::Duration login_delay{};
  // Reads the login and never answers it.
  bool login_silent = false;
  // Ends every session right after its LoginResp.
  bool drop_after_login = false;
  // v2: the "error" of the server hello, and the frame type it is sent in.
  std::string server_hello_error;
  uint16_t server_hello_frame_type = 2;

  enum class ProxyAnswer { kOnce, kTwice, kNever, kRefuse };
  ProxyAnswer new_proxy = ProxyAnswer::kOnce;
  // The error of a refused `NewProxy`.
  std::string new_proxy_error = "port unavailable";
  // Waits this long before answering a `NewProxy`.
  base::Duration new_proxy_delay{};

  // Pings are read and not answered.
  bool ignore_ping = false;
  // The "error" of every `Pong`.
  std::string pong_error;

  // Reads every `NewVisitorConn` and never answers it.
  bool visitor_silent = false;
};

// One message as the relay saw it.
struct Record {
  int64_t session = 0;  // the control session (0: a stream that never logged in)
  std::string stream;   // "control" or "work"
  std::string wire;     // "v1" or "v2"
  msg::MessagePtr message;
};

// What the relay has seen of one control stream.
struct ControlInfo {
  int64_t session = 0;
  std::string wire;    // "v1" or "v2"
  std::string run_id;  // given in LoginResp
  // Every byte the client sent on the control stream as it arrived (inside TLS, WebSocket and
  // the multiplexer), the login included.
  std::vector<uint8_t> captured;
  bool closed = false;  // the relay is done with the stream
};

struct Counters {
  int64_t transport_conns = 0;  // transport connections accepted
  int64_t streams = 0;          // streams accepted (one per connection without multiplexer)
  int64_t tls_markers = 0;      // connections that began with the marker byte
  int64_t work_conns = 0;       // work connections answered with StartWorkConn
  int64_t pooled_work = 0;      // of those, taken ready from the session's pool
  // The Host and Origin headers of each WebSocket upgrade.
  std::vector<std::string> websocket_hosts;
  std::vector<std::string> websocket_origins;
};

// What the relay has seen of one work connection that it answered with StartWorkConn.
struct WorkInfo {
  std::string proxy;  // the proxy name of its StartWorkConn
  // Every byte the client sent on it as it arrived (inside TLS, WebSocket and the multiplexer,
  // before the relay decrypts or decompresses), NewWorkConn included; at most capture_limit.
  std::vector<uint8_t> captured;
  bool closed = false;  // the relay is done with it
};

// What the relay has seen of one visitor stream.
struct VisitorInfo {
  std::string proxy;  // the proxy name of its NewVisitorConn
  std::string error;  // the refusal it was answered with; empty once accepted
  // Every byte the visitor sent on it as it arrived (before the relay decrypts or decompresses),
  // NewVisitorConn included; at most capture_limit.
  std::vector<uint8_t> captured;
  bool closed = false;  // the relay is done with it
};

struct Impl;

class Relay {
 public:
  explicit Relay(Options options);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Listens and starts serving. Fails when the address cannot be bound.
  base::Error Start();
  // Closes everything and waits for every task; the recorded messages stay.
  void Stop();

  // The control address ("127.0.0.1:port") once started.
  std::string Addr() const;
  int Port() const;

  void SetFaults(Faults faults);
  Faults GetFaults() const;

  // Closes every live control session with its transport connection (the client sees its
  // session end; the relay keeps listening).
  void DropSessions();
  // Sends `m` on every live control session.
  void SendToSessions(const msg::Message& m);

  std::vector<Record> Received() const;
  std::vector<Record> Sent() const;
  // Records received of type T, in order.
  template <class T>
  std::vector<T> ReceivedOf() const {
    std::vector<T> out;
    for (const Record& r : Received()) {
      if (auto* m = msg::As<T>(r.message.get())) out.push_back(*m);
    }
    return out;
  }
  std::vector<ControlInfo> Controls() const;
  int LiveSessions() const;
  Counters GetCounters() const;

  // The public address of a proxy ("127.0.0.1:port") once it is registered; empty otherwise.
  std::string PublicAddr(const std::string& proxy_name) const;
  // The work connections answered so far, in order.
  std::vector<WorkInfo> WorkConns() const;
  // The visitor streams read so far, in order.
  std::vector<VisitorInfo> VisitorConns() const;
  // One end of an in-memory connection that the relay carries over a new work connection of
  // `proxy_name` (a wire name, registered or not) on the latest live session, as it carries a
  // public TCP connection: what a visitor of an sudp proxy or a public user would see. The end
  // reads EOF once the relay is done with the work connection. nullptr without a live session.
  base::ConnPtr OpenWorkConn(const std::string& proxy_name);

  // Watchdogs for tests (real time): true once the condition holds.
  bool WaitReceived(std::string_view type_name, size_t count,
                    base::Duration limit = std::chrono::seconds(30)) const;
  bool WaitLiveSessions(int count, base::Duration limit = std::chrono::seconds(30)) const;
  bool WaitPublicAddr(const std::string& proxy_name,
                      base::Duration limit = std::chrono::seconds(30)) const;
  // Until the relay is done with the control stream of session `session` (1 for the first).
  bool WaitControlClosed(int64_t session, base::Duration limit = std::chrono::seconds(30)) const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qev::tools::relay
