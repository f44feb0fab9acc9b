// The local services the tunnel benchmark puts on public addresses, standing for a user's game
// server: a bulk service, an echo service and a UDP echo, each on a loopback port of its own, in
// this process; and plain TCP and UDP relays to measure the tunnel's hops against.
//
// Bulk protocol, per request: one byte 'U' or 'D' and a big-endian 64-bit length. 'U' reads that
// many bytes and answers one byte; 'D' sends that many bytes. Requests follow one another on a
// connection until it ends.
//
// One owner, who keeps the services until every path through them is done with; the destructor
// closes the listeners and every connection and waits for the tasks.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/task.h"

namespace qev::bench {

inline constexpr size_t kBulkChunk = 256 * 1024;

// The header of a bulk request of `bytes` in direction `kind` ('U' or 'D').
inline std::array<uint8_t, 9> BulkHeader(char kind, uint64_t bytes) {
  std::array<uint8_t, 9> head{static_cast<uint8_t>(kind)};
  base::big_endian::PutUint64(std::span(head).subspan(1), bytes);
  return head;
}

// Accepts on a listener and serves each connection on a small task of its own. The destructor
// closes the listener and every connection it accepted, and waits (5 s at most) for the tasks.
class Acceptor {
 public:
  using Handler = std::function<void(const base::ConnPtr&)>;

  Acceptor(const std::string& addr, Handler handler) {
    base::ListenResult l = base::ListenTCP(addr);
    if (l.err) return;
    listener_ = l.listener;
    addr_ = listener_->Addr().String();
    accept_ = base::Go([listener = listener_, handler = std::move(handler), state = state_] {
      for (;;) {
        base::ConnResult c = listener->Accept();
        if (c.err) return;
        {
          base::MutexLock lock(state->mu);
          state->conns.push_back(c.conn);
        }
        state->live.fetch_add(1);
        base::Go(
            [conn = c.conn, handler, state] {
              handler(conn);
              (void)conn->Close();  // nothing to do if closing fails
              state->live.fetch_sub(1);
            },
            base::TaskOptions{.small = true})
            .Detach();
      }
    });
  }

  ~Acceptor() {
    if (!listener_) return;
    (void)listener_->Close();  // nothing to do if closing fails
    accept_.Join();
    {
      base::MutexLock lock(state_->mu);
      for (auto& c : state_->conns) (void)c->Close();  // nothing to do if closing fails
    }
    // Connection tasks hold the state; each ends once its connection is closed.
    for (int i = 0; i < 5000 && state_->live.load() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // "127.0.0.1:port"; empty when the address could not be bound.
  const std::string& addr() const { return addr_; }

 private:
  struct State {
    base::Mutex mu;
    std::vector<base::ConnPtr> conns
        GUARDED_BY(mu);  // every accepted connection, closed at the end
    std::atomic<int> live{0};
  };
  base::ListenerPtr listener_;
  std::string addr_;
  base::Task accept_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class LocalServices {
 public:
  LocalServices() {
    bulk_addr_ = Listen("127.0.0.1:0", &LocalServices::ServeBulk);
    echo_addr_ = Listen("127.0.0.1:0", &LocalServices::ServeEcho);
    base::UDPConnResult u = base::ListenUDP("127.0.0.1:0");
    if (u.err) return;
    udp_ = u.conn;
    (void)udp_->SetReadBuffer(4 << 20);   // a refused size keeps the default
    (void)udp_->SetWriteBuffer(4 << 20);  // a refused size keeps the default
    udp_addr_ = udp_->LocalAddr().String();
    udp_task_ = base::Go([udp = udp_] {
      uint8_t buf[2048];
      for (;;) {
        base::UDPConn::ReadFromResult r = udp->ReadFrom(buf);
        if (r.err) return;
        (void)udp->WriteTo(std::span(buf, r.n), r.addr);  // the benchmark counts what arrives
      }
    });
  }

  ~LocalServices() {
    if (udp_) (void)udp_->Close();  // nothing to do if closing fails
    if (udp_task_.Joinable()) udp_task_.Join();
  }
  LocalServices(const LocalServices&) = delete;
  LocalServices& operator=(const LocalServices&) = delete;

  bool ok() const { return !bulk_addr_.empty() && !echo_addr_.empty() && udp_; }
  const std::string& bulk_addr() const { return bulk_addr_; }
  const std::string& echo_addr() const { return echo_addr_; }
  const std::string& udp_addr() const { return udp_addr_; }
  static int Port(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

  // One more listener of the bulk service (the target of a forward set up elsewhere).
  bool ListenBulkAt(const std::string& addr) {
    return !Listen(addr, &LocalServices::ServeBulk).empty();
  }

 private:
  std::string Listen(const std::string& addr, void (*serve)(base::Conn&)) {
    acceptors_.push_back(
        std::make_unique<Acceptor>(addr, [serve](const base::ConnPtr& c) { serve(*c); }));
    return acceptors_.back()->addr();
  }

  static void ServeBulk(base::Conn& c) {
    std::vector<uint8_t> buf(kBulkChunk, 'b');
    uint8_t head[9];
    while (!base::ReadFull(c, head).err) {
      uint64_t left = base::big_endian::Uint64(std::span(head + 1, 8));
      if (head[0] == 'U') {
        while (left > 0) {
          base::IoResult r = c.Read(std::span(buf.data(), std::min<uint64_t>(left, buf.size())));
          left -= r.n;
          if (r.err) return;
        }
        const uint8_t ack = 'k';
        if (base::WriteAll(c, std::span(&ack, 1)).err) return;
      } else if (head[0] == 'D') {
        while (left > 0) {
          size_t n = std::min<uint64_t>(left, buf.size());
          if (base::WriteAll(c, std::span(buf.data(), n)).err) return;
          left -= n;
        }
      } else {
        return;
      }
    }
  }

  static void ServeEcho(base::Conn& c) {
    uint8_t buf[16384];
    for (;;) {
      base::IoResult r = c.Read(buf);
      if (r.n > 0 && base::WriteAll(c, std::span(buf, r.n)).err) return;
      if (r.err) return;
    }
  }

  std::string bulk_addr_, echo_addr_, udp_addr_;
  base::UDPConnPtr udp_;
  base::Task udp_task_;
  std::vector<std::unique_ptr<Acceptor>> acceptors_;
};

// A plain user-space TCP relay: each accepted connection is dialed on to `target` and copied
// both ways with read and write, one task per direction, 16 KiB at a time (the tunnel's copy
// size). Two of them chained are the reference for the tunnel's two hops, relay and client.
class PlainRelay {
 public:
  explicit PlainRelay(const std::string& target)
      : acceptor_("127.0.0.1:0", [target](const base::ConnPtr& in) {
          base::ConnResult out = base::DialTCP(target);
          if (out.err) return;
          base::Task back =
              base::Go([in, out = out.conn] { Copy(*in, *out); }, base::TaskOptions{.small = true});
          Copy(*out.conn, *in);
          back.Join();
        }) {}

  const std::string& addr() const { return acceptor_.addr(); }

 private:
  // Copies until `src` ends, then closes both so that the other direction ends too.
  static void Copy(base::Conn& dst, base::Conn& src) {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      base::IoResult r = src.Read(buf);
      if (r.n > 0 && base::WriteAll(dst, std::span(buf.data(), r.n)).err) break;
      if (r.err) break;
    }
    (void)dst.Close();  // nothing to do if closing fails
    (void)src.Close();  // nothing to do if closing fails
  }

  Acceptor acceptor_;
};

// A plain user-space UDP relay: datagrams that arrive on its socket go on to `target` through a
// socket of their own per source address, read by a reply task of that source that sends what
// comes back to the source. The same shape as the tunnel's UDP hops (one receiving task, one
// reply task per source) without the tunnel; two chained are the reference for its two hops.
// The destructor closes every socket and waits for the tasks.
class PlainUdpRelay {
 public:
  explicit PlainUdpRelay(const std::string& target) : target_(target) {
    base::UDPConnResult u = base::ListenUDP("127.0.0.1:0");
    if (u.err) return;
    socket_ = u.conn;
    (void)socket_->SetReadBuffer(4 << 20);   // a refused size keeps the default
    (void)socket_->SetWriteBuffer(4 << 20);  // a refused size keeps the default
    addr_ = socket_->LocalAddr().String();
    recv_ = base::Go([this] { Receive(); });
  }

  ~PlainUdpRelay() {
    if (!socket_) return;
    (void)socket_->Close();  // nothing to do if closing fails
    recv_.Join();
    base::MutexLock lock(mu_);
    // nothing to do if closing fails
    for (auto& [key, source] : sources_) (void)source.conn->Close();
    for (auto& [key, source] : sources_) source.reply.Join();
  }
  PlainUdpRelay(const PlainUdpRelay&) = delete;
  PlainUdpRelay& operator=(const PlainUdpRelay&) = delete;

  // "127.0.0.1:port"; empty when no socket could be bound.
  const std::string& addr() const { return addr_; }

 private:
  struct Source {
    base::UDPConnPtr conn;
    base::Task reply;
  };

  void Receive() {
    uint8_t buf[2048];
    for (;;) {
      base::UDPConn::ReadFromResult r = socket_->ReadFrom(buf);
      if (r.err) return;
      base::UDPConnPtr out;
      {
        base::MutexLock lock(mu_);
        auto it = sources_.find(r.addr.String());
        if (it == sources_.end()) {
          base::UDPConnResult d = base::DialUDP(target_);
          if (d.err) continue;
          (void)d.conn->SetReadBuffer(4 << 20);   // a refused size keeps the default
          (void)d.conn->SetWriteBuffer(4 << 20);  // a refused size keeps the default
          Source s{d.conn, base::Go([socket = socket_, conn = d.conn, to = r.addr] {
                     uint8_t back[2048];
                     for (;;) {
                       base::IoResult got = conn->Read(back);
                       if (got.err) return;
                       // the benchmark counts what arrives
                       (void)socket->WriteTo(std::span(back, got.n), to);
                     }
                   })};
          it = sources_.emplace(r.addr.String(), std::move(s)).first;
        }
        out = it->second.conn;
      }
      (void)out->Write(std::span(buf, r.n));  // the benchmark counts what arrives
    }
  }

  const std::string target_;
  base::UDPConnPtr socket_;
  std::string addr_;
  base::Task recv_;
  base::Mutex mu_;
  std::map<std::string, Source> sources_;  // by source address, until the relay ends
};

}  // namespace qev::bench
