// A connected stream socket as a `Conn` (internal to base): the platform's Socket with the
// connection's network and addresses, its failures as OpErrors, writes that do not wait
// (`TryWriter`) and a count of the bytes written. Thread-safety as for Socket; TryWrite belongs
// to the writing task.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/net_dial.h"

namespace qev::base::net_internal {

#ifdef _WIN32
// The SIO_TCP_INFO requests the send probes have made (tcp_info_win.cpp), for tests.
uint64_t TCPInfoQueries();
#endif

class StreamConn final : public Conn, public TryWriter {
 public:
  StreamConn(std::unique_ptr<Socket> sock, std::string net, Addr local, Addr remote)
      : sock_(std::move(sock)),
        net_(std::move(net)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}

  IoResult Read(std::span<uint8_t> buf) override {
    Socket::Use use(*sock_);
    if (!use) return {0, Fail("read", kErrClosed)};
    IoResult r = sock_->Read(buf);
    if (r.err && r.err != kEOF) r.err = Fail("read", r.err);
    return r;
  }
  IoResult Write(std::span<const uint8_t> data) override {
    Socket::Use use(*sock_);
    if (!use) return {0, Fail("write", kErrClosed)};
    if (Error kept = std::exchange(kept_, {})) return {0, Fail("write", kept)};
    IoResult r = sock_->Write(data);
    written_.fetch_add(r.n, std::memory_order_relaxed);
    if (r.err) r.err = Fail("write", r.err);
    return r;
  }
  size_t TryWrite(std::span<const uint8_t> data) override {
    Socket::Use use(*sock_);
    if (!use || kept_) return 0;
    IoResult r = sock_->TryWrite(data);
    written_.fetch_add(r.n, std::memory_order_relaxed);
    kept_ = r.err;
    return r.n;
  }
  // The bytes handed to the socket so far (the Windows send probe counts what waits unsent).
  uint64_t Written() const { return written_.load(std::memory_order_relaxed); }
  Error Close() override { return Fail("close", sock_->Close()); }
  // Calls fn with the socket's handle, which stays open while fn runs; false once closed.
  template <class F>
  bool WithHandle(F&& fn) {
    Socket::Use use(*sock_);
    if (!use) return false;
    fn(NativeOf(*sock_));
    return true;
  }
  bool IsTCP() const { return net_ == "tcp"; }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(Time t) override { return Fail("set", sock_->SetReadDeadline(t)); }
  Error SetWriteDeadline(Time t) override { return Fail("set", sock_->SetWriteDeadline(t)); }

 private:
  // The operation error for `cause`; success stays success.
  Error Fail(const char* op, Error cause) const {
    return cause ? NewOpError(op, net_, local_, remote_, std::move(cause)) : Error();
  }

  std::unique_ptr<Socket> sock_;
  const std::string net_;
  const Addr local_;
  const Addr remote_;
  Error kept_;  // the failure TryWrite met, for the next Write; the writing task's
  std::atomic<uint64_t> written_{0};
};

}  // namespace qev::base::net_internal
