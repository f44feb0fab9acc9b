// UDP relays between sockets and in-process queues of `UDPPacket` records.
//
// `Forwarder` serves the proxy side: each packet from the inbound queue carries the address of
// the public user that sent it, and goes to the local service through a socket of its own for
// that source address (so the service sees one peer per user), the service's replies queued on
// the outbound queue with the user's address. The first datagram of a new source socket carries
// a PROXY protocol header when a version is set. A source's socket lives while datagrams pass in
// either direction and is closed after the idle time-out (30 s) without any, or once the inbound
// queue is closed; the next datagram of that source opens a new one. Source addresses are outside
// input and cheap to forge, so the table is bounded (1024 sources, some times the players of a
// large game server): the datagrams of a new source beyond it are dropped (the refusal is
// reported as base/task.h reports refusals, a line per burst) while the sources that pass keep
// their sockets, and a new source is served again once others have gone idle.
//
// `ForwardUserConn` serves the visitor side: it reads the datagrams of local users from one
// socket, queues them with the sender's address, and writes queued replies back. A reply goes
// only to an address that was seen as a sender on that socket, with traffic either way within the
// idle time-out (30 s); the set of senders is bounded (1024, the one idle the longest dropped
// first) and compares addresses in normal form (IPv4 and IPv4-mapped alike). The address a reply
// names comes from the far side, which must not steer the socket to hosts no local user is.
//
// `PacketForwarder` is the same proxy-side relay without the queues, for a caller that has its
// packets on a task of its own: `Dispatch` does for one packet what the dispatch task does, on
// the caller's task, and the replies go to a sink on their source's reply task. A datagram then
// travels from the caller to the service, and back from the reply task to its destination,
// without a hand-off between tasks on the way. Replies that reach a source's socket together
// (the service answered a burst) go to the sink together, in order, so that it can send them on
// in one write.
//
// Neither relay logs anything: failures drop datagrams or end a task quietly (a source whose
// reply task cannot start is refused, its datagram dropped; base/task.h reports it). Sends to the
// outbound queue never wait: a full queue drops the datagram, a closed one ends the sending task.
// Tasks: per Forwarder one dispatch task (until the inbound queue is closed and drained) and one
// reply task per active source; per ForwardUserConn one reply task (until the inbound queue is
// closed), which may outlive the call and is counted in the caller's group when one is given.
// Every task keeps what it uses alive.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/net.h"
#include "base/sync.h"
#include "pkg/msg/msg.h"

namespace qev::proto::udp {

using PacketPtr = std::shared_ptr<msg::UDPPacket>;
using PacketQueue = base::Chan<PacketPtr>;

inline constexpr base::Duration kIdleTimeout = std::chrono::seconds(30);
inline constexpr size_t kMaxSources = 1024;

// A packet holding a copy of `content` and the two addresses.
PacketPtr NewUDPPacket(std::span<const uint8_t> content, std::optional<base::UDPAddr> local,
                       std::optional<base::UDPAddr> remote);
std::span<const uint8_t> GetContent(const msg::UDPPacket& p);

struct ForwarderOptions {
  base::Duration idleTimeout = kIdleTimeout;
  size_t maxSources = kMaxSources;
};

// Starts the dispatch task for the service at `dst` and returns at once; the error when that
// task cannot start (base::kErrTaskStart). `proxyProtocolVersion` is "", "v1" or "v2"; datagrams
// are read into buffers of `bufSize` bytes.
base::Error Forwarder(base::UDPAddr dst, PacketQueue in, PacketQueue out, size_t bufSize,
                      std::string proxyProtocolVersion, ForwarderOptions options = {});

class PacketForwarder {
 public:
  // Takes the replies of one source that were waiting together (one or more, in the order they
  // came), on the reply task of that source; the packets are that task's and are reused for its
  // next replies, so a sink that keeps one copies it. False ends the reply task, as a closed
  // outbound queue does.
  using ReplySink = std::function<bool(std::span<const msg::UDPPacket>)>;

  // The most replies a sink is given at once.
  static constexpr size_t kReplyBatch = 16;

  // A relay to the service at `dst` with the arguments of `Forwarder`; it starts no task
  // until the first packet of a source.
  static std::shared_ptr<PacketForwarder> New(base::UDPAddr dst, ReplySink reply, size_t bufSize,
                                              std::string proxyProtocolVersion,
                                              ForwarderOptions options = {});

  // Delivers one packet to the service. One caller at a time.
  void Dispatch(const msg::UDPPacket& p);
  // Closes every source's socket, so that their reply tasks end now rather than at the idle
  // time-out; a packet dispatched afterwards is dropped. Safe from any task, more than once.
  void Close();
  // After Close: waits until every reply task has ended, so that nothing calls the sink any
  // more. Not from a reply task (the sink).
  void Wait();

  struct State;

 private:
  explicit PacketForwarder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct ForwardUserConnOptions {
  base::Duration senderIdle = kIdleTimeout;  // how long a sender may be answered after traffic
  size_t maxSenders = kMaxSources;
  base::Clock* clock = nullptr;  // for the senders' idle times; the real clock by default
  // Told Done once the reply task has ended (ForwardUserConn Adds), so that the caller can wait
  // for it; none: nobody waits.
  std::shared_ptr<base::WaitGroup> replyGroup;
};

// Relays between `socket` and the queues on the caller's task; returns when the socket fails
// (for instance once it is closed) or the outbound queue is closed, at once with the error when
// the reply task cannot start (base::kErrTaskStart).
base::Error ForwardUserConn(base::UDPConnPtr socket, PacketQueue in, PacketQueue out,
                            size_t bufSize, ForwardUserConnOptions options = {});

}  // namespace qev::proto::udp
