// The udp and sudp proxy kinds: a local UDP service published through work connections that
// carry `UDPPacket` messages, each with the payload and the address of the public sender. The
// local side is the packet forwarder (proto/udp): one local socket per sender, replies sent back
// over the same work connection addressed to that sender. A `Ping` every 30 s keeps the work
// connection in use.
//
// udp: one work connection at a time; a new one closes the previous one and its forwarder. Two
// that arrive at the same moment are taken one after the other, so exactly one stays live; one
// that arrives after `Close` is closed at once. sudp: every work connection is independent and
// lives until it fails or the proxy closes; `Close` ends them all through their heartbeat tasks.
//
// `InWorkConn` serves its work connection on the caller's task until the connection ends: the
// caller's task is its reader, beside a heartbeat task and the forwarder's reply tasks, and the
// call returns once they have all ended. The reader hands each packet to the forwarder on its own
// task, and the reply tasks and the heartbeat write their messages to the work connection
// themselves, one at a time: a datagram passes no queue between tasks in either direction. On a
// work connection that can hand what it receives to a sink (a multiplexer stream, with no
// encryption, compression or limit over it), the packets that arrive while the reader waits are
// dispatched from the session's receive task instead, and the reader is woken only for what they
// leave to it. The replies of a source that come in a burst go out in one write of the work
// connection. A reader that ends (a failed read, or its connection replaced or closed) closes its
// work connection. Every operation may be called from any task. Time comes from the session's
// clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/addr.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "client/proxy/proxy.h"
#include "pkg/msg/conn.h"
#include "pkg/proto/udp/udp.h"
#include "pkg/util/net/conn.h"

namespace qev::client::proxy {

inline constexpr base::Duration kUDPHeartbeatInterval = std::chrono::seconds(30);

// The sending side of one UDP work connection, shared by the tasks that write to it: one write
// at a time, and after a failed one everything that follows is dropped. `closed` is closed with
// the work connection and ends the tasks that write.
//
// The replies of every source share the writes: the bursts that come while a write is out wait
// together and go out in the next one, written by one of their tasks while the others wait for
// it. A reply so waits for the write in progress and its own, however many sources have replies
// too; one write per source would hold it for one write per busy source, which adds up to
// hundreds of milliseconds where each write waits for room in a full transport.
struct UDPWorkWriter {
  using Trace = std::function<void(const msg::UDPPacket&)>;
  using Failed = std::function<void(const base::Error&)>;

  UDPWorkWriter(std::shared_ptr<msg::Conn> c, std::shared_ptr<util::net::BatchWriteConn> b)
      : conn(std::move(c)), batch(std::move(b)) {}

  // Writes `replies`, one source's burst in order, together with the bursts of other sources
  // waiting beside it, each packet after `trace` has logged it; returns once they are written
  // (or dropped after a failure: `failed` runs once, on the first write that fails). False once
  // the work connection is closed. The packets are not used after the return.
  bool WriteReplies(std::span<const msg::UDPPacket> replies, const Trace& trace,
                    const Failed& failed);
  // Bursts waiting for a write to take them (for tests).
  size_t WaitingBursts();

  const std::shared_ptr<msg::Conn> conn;
  const std::shared_ptr<util::net::BatchWriteConn> batch;  // under conn's messages
  base::DoneSignal closed;
  base::Mutex mu;                      // held through a write
  bool failed GUARDED_BY(mu) = false;  // a write failed

 private:
  base::Mutex queue_mu_;
  std::condition_variable queue_cv_;  // a write of bursts has ended
  // The bursts no write has taken yet (each stays its task's, which waits), how many bursts
  // were queued and written so far, and whether a task is writing some.
  std::vector<std::span<const msg::UDPPacket>> queued_ GUARDED_BY(queue_mu_);
  uint64_t bursts_queued_ GUARDED_BY(queue_mu_) = 0;
  uint64_t bursts_written_ GUARDED_BY(queue_mu_) = 0;
  bool writing_ GUARDED_BY(queue_mu_) = false;
  bool open_ GUARDED_BY(queue_mu_) = true;  // false once a write found the connection closed
};

// One UDP work connection: its writer and the forwarder its reader hands packets to. Closing it
// ends both, and so the forwarder's sockets and tasks.
struct UDPWork {
  std::shared_ptr<UDPWorkWriter> writer;
  std::shared_ptr<proto::udp::PacketForwarder> forwarder;

  void Close() {
    writer->closed.Close();
    forwarder->Close();
  }
};

// What the two kinds share: the base and the local service's address, resolved by `Run`. They
// take no plugin and no work-connection callback.
class LocalUDPProxy : public Proxy {
 public:
  explicit LocalUDPProxy(BaseProxyPtr base) : base_(std::move(base)) {}
  // Resolves the local service's address; its error fails the start.
  base::Error Run() override;
  void SetInWorkConnCallback(WorkConnCallback cb) override {
    base_->SetInWorkConnCallback(std::move(cb));
  }
  plugin::client::PluginPtr GetPlugin() const override { return nullptr; }

 protected:
  base::UDPAddr localAddr() const;

  BaseProxyPtr base_;

 private:
  base::UDPAddr localAddr_ GUARDED_BY(base_->mu());
};

class UDPProxy final : public LocalUDPProxy {
 public:
  using LocalUDPProxy::LocalUDPProxy;
  void Close() override;
  void InWorkConn(base::ConnPtr conn, const msg::StartWorkConn& m) override;

 private:
  void closeWorkConnLocked() REQUIRES(base_->mu());

  base::Mutex inWorkConnMu_;  // one InWorkConn at a time
  std::shared_ptr<UDPWork> work_ GUARDED_BY(base_->mu());
  base::ConnPtr workConn_ GUARDED_BY(base_->mu());
  // The current work connection and its forwarder are closed.
  bool closed_ GUARDED_BY(base_->mu()) = false;
  bool stopped_ GUARDED_BY(base_->mu()) = false;  // Close has run: no work connection is taken
};

class SUDPProxy final : public LocalUDPProxy {
 public:
  using LocalUDPProxy::LocalUDPProxy;
  void Close() override;
  void InWorkConn(base::ConnPtr conn, const msg::StartWorkConn& m) override;

 private:
  base::DoneSignal closeCh_;
};

// The udp proxy of a UDPProxyConfig record, else nullptr.
ProxyPtr NewUDPProxy(const BaseProxyPtr& base, const ProxyConfigurerPtr& cfg);
// The sudp proxy of an SUDPProxyConfig record, else nullptr.
ProxyPtr NewSUDPProxy(const BaseProxyPtr& base, const ProxyConfigurerPtr& cfg);

}  // namespace qev::client::proxy
