// `ConnWrapper`: a connection that passes every call to the connection it wraps, the base of the
// wrappers that change one or two calls (a close that reports itself, gathered writes, replayed
// reads) and leave the rest as they are.
//
// The wrapper keeps `inner` alive. Its thread-safety is that of `inner`, as far as the calls a
// derived class overrides keep to it.
#pragma once

#include <memory>
#include <span>

#include "base/conn.h"

namespace qev::base {

class ConnWrapper : public Conn {
 public:
  explicit ConnWrapper(ConnPtr inner) : inner_(std::move(inner)) {}

  IoResult Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  IoResult Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  Error Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(Time t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return inner_->SetWriteDeadline(t); }

 protected:
  const ConnPtr& inner() const { return inner_; }

 private:
  const ConnPtr inner_;
};

}  // namespace qev::base
