// A connected stream socket as a `Conn` (internal to base): the platform's Socket with the
// connection's network and addresses, its failures as OpErrors, and writes that do not wait
// (`TryWriter`). Thread-safety as for Socket; TryWrite belongs to the writing task.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/net_dial.h"

namespace qev::base::net_internal {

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
    if (r.err) r.err = Fail("write", r.err);
    return r;
  }
  size_t TryWrite(std::span<const uint8_t> data) override {
    Socket::Use use(*sock_);
    if (!use || kept_) return 0;
    IoResult r = sock_->TryWrite(data);
    kept_ = r.err;
    return r.n;
  }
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
};

}  // namespace qev::base::net_internal
