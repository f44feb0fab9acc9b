// A UDP socket as a `UDPConn` (internal to base): the platform's Socket with the connection's
// addresses, its failures as OpErrors. The reads of waiting datagrams (ReceiveWaiting) and the
// descriptor number are each platform's. Thread-safety as for Socket.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "base/mutex.h"
#include "base/net_dial.h"

namespace qev::base::net_internal {

struct [[nodiscard]] WaitingResult {
  size_t count = 0;  // datagrams read
  Error failure;     // the cause that stopped the reads, if one did
};
// Reads the datagrams already waiting on `sock` (which needs a live Use) into `bufs` in turn,
// without waiting: their lengths into `lens` and, unless `from` is empty, their senders into
// `from`; `lens` and a non-empty `from` hold as many as `bufs`. Stops when none is waiting, at
// the platform's batch size, or at a failure.
WaitingResult ReceiveWaiting(Socket& sock, std::span<const std::span<uint8_t>> bufs,
                             std::span<size_t> lens, std::span<UDPAddr> from);

class UDPSocketConn final : public UDPConn {
 public:
  UDPSocketConn(std::unique_ptr<Socket> sock, int family, Addr local, Addr remote)
      : sock_(std::move(sock)),
        family_(family),
        local_(std::move(local)),
        remote_(std::move(remote)) {}

  IoResult Read(std::span<uint8_t> buf) override {
    Socket::Use use(*sock_);
    if (!use) return {0, Fail("read", kErrClosed, remote_)};
    if (Error kept = TakeKept()) return {0, Fail("read", kept, remote_)};
    IoResult r = sock_->Read(buf);
    if (r.err) r.err = Fail("read", r.err, remote_);
    return r;
  }
  IoResult Write(std::span<const uint8_t> data) override {
    Socket::Use use(*sock_);
    if (!use) return {0, Fail("write", kErrClosed, remote_)};
    IoResult r = sock_->Write(data);
    if (r.err) r.err = Fail("write", r.err, remote_);
    return r;
  }
  ReadFromResult ReadFrom(std::span<uint8_t> buf) override;
  IoResult WriteTo(std::span<const uint8_t> datagram, const UDPAddr& addr) override;
  size_t ReadWaiting(std::span<const std::span<uint8_t>> bufs, std::span<size_t> lens) override {
    return Waiting(bufs, lens, {});
  }
  size_t ReadWaitingFrom(std::span<const std::span<uint8_t>> bufs, std::span<size_t> lens,
                         std::span<UDPAddr> from) override {
    return from.empty() ? 0 : Waiting(bufs, lens, from);
  }

  Error Close() override { return Fail("close", sock_->Close(), remote_); }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(Time t) override { return Fail("set", sock_->SetReadDeadline(t), remote_); }
  Error SetWriteDeadline(Time t) override {
    return Fail("set", sock_->SetWriteDeadline(t), remote_);
  }

  Error SetReadBuffer(int bytes) override { return SetOption("set", SOL_SOCKET, SO_RCVBUF, bytes); }
  Error SetWriteBuffer(int bytes) override {
    return SetOption("set", SOL_SOCKET, SO_SNDBUF, bytes);
  }
  TTLResult TTL() const override;
  Error SetTTL(int ttl) override { return SetOption("set", IPPROTO_IP, IP_TTL, ttl); }
  int Fd() const override;

 private:
  Error Fail(const char* op, Error cause, const Addr& addr) const {
    return cause ? NewOpError(op, "udp", local_, addr, std::move(cause)) : Error();
  }
  Error SetOption(const char* op, int level, int name, int value);
  // The reads of waiting datagrams; unless `from` is empty, their senders go there too, and no
  // more are read than it holds.
  size_t Waiting(std::span<const std::span<uint8_t>> bufs, std::span<size_t> lens,
                 std::span<UDPAddr> from);
  // The failure ReadWaiting met, which the next read reports (the cause, not yet an OpError).
  void Keep(Error cause) {
    base::MutexLock lock(kept_mu_);
    kept_ = std::move(cause);
    has_kept_.store(true, std::memory_order_release);
  }
  Error TakeKept() {
    if (!has_kept_.load(std::memory_order_acquire)) return {};
    base::MutexLock lock(kept_mu_);
    has_kept_.store(false, std::memory_order_relaxed);
    return std::exchange(kept_, {});
  }

  std::unique_ptr<Socket> sock_;
  const int family_;
  const Addr local_;
  const Addr remote_;
  std::atomic<bool> has_kept_{false};
  base::Mutex kept_mu_;
  Error kept_ GUARDED_BY(kept_mu_);
};

}  // namespace qev::base::net_internal
