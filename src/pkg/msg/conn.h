// A network connection that also reads and writes control messages.
//
// Every connection operation goes straight to the wrapped connection: raw `Read` and `Write`
// bypass the message layer, so a work connection is read as messages until `StartWorkConn` and
// as raw bytes afterwards (the read-writers never read ahead). Message calls go to the
// read-writer. One reading and one writing task at most; `Close` and the deadline setters may
// be called from any task.
#pragma once

#include <memory>

#include "base/conn.h"
#include "base/conn_wrapper.h"
#include "base/context.h"
#include "pkg/msg/readwriter.h"

namespace qev::msg {

// A connection kind that carries a context of its own (a QUIC stream) implements this.
class ContextConn {
 public:
  virtual ~ContextConn() = default;
  virtual base::Context Context() const = 0;
  virtual void WithContext(base::Context ctx) = 0;
};

class Conn : public base::ConnWrapper, public ReadWriter {
 public:
  // Keeps `conn` and `rw` alive; `rw` usually reads and writes over `conn` or over a protected
  // stream on top of it.
  Conn(base::ConnPtr conn, ReadWriterPtr rw) : ConnWrapper(std::move(conn)), rw_(std::move(rw)) {}

  base::Error ReadMsg(MessagePtr* out) override { return rw_->ReadMsg(out); }
  base::Error ReadMsgInto(Message& m) override { return rw_->ReadMsgInto(m); }
  base::Error WriteMsg(const Message& m) override { return rw_->WriteMsg(m); }

  // The connection's own context when it carries one, else the background context.
  base::Context Context() const;
  // Hands `ctx` to the connection when it carries contexts; does nothing otherwise.
  void WithContext(base::Context ctx);

  const base::ConnPtr& Underlying() const { return inner(); }

 private:
  ReadWriterPtr rw_;
};

inline std::shared_ptr<Conn> NewConn(base::ConnPtr conn, ReadWriterPtr rw) {
  return std::make_shared<Conn>(std::move(conn), std::move(rw));
}

// A new message connection, or the error that left none.
struct [[nodiscard]] ConnResult {
  std::shared_ptr<Conn> conn;
  base::Error err;
};

}  // namespace qev::msg
