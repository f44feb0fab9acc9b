// The stcp visitor: local users of a secret TCP proxy. It listens on `bindAddr`:`bindPort` (no
// local listener when the port is negative) and on its internal listener, where other visitors
// and its plugin hand connections over; for each connection it opens and announces a stream to
// the relay server, puts the record's encryption and compression on it and joins the two until
// either side ends. A failure ends only that user connection; one that offers closing with an
// error (`CloseNotifyConn`) is closed with it.
//
// Tasks (counted for `Wait`): the two accept loops and one task per user connection until its
// join, which holds the visitor and ends once `Close` has closed that connection. A joined
// connection runs on a task of the context's owner (visitor.h) and keeps running after `Close`
// until either side ends. Nothing changes after `Run`.
#pragma once

#include <memory>

#include "client/visitor/visitor.h"

namespace qev::client::visitor {

class STCPVisitor final : public Visitor, public std::enable_shared_from_this<STCPVisitor> {
 public:
  STCPVisitor(BaseVisitorPtr base, std::shared_ptr<const config::v1::STCPVisitorConfig> cfg)
      : base_(std::move(base)), cfg_(std::move(cfg)) {}

  base::Error AcceptConn(base::ConnPtr conn) override { return base_->AcceptConn(std::move(conn)); }
  // Takes no lock; safe to call more than once.
  void Close() override { base_->Close(); }
  // A taken or unusable local address fails as the listen reports it.
  base::Error Run() override;
  void Wait() override { base_->Wait(); }

  // Serves one local connection; runs on a task of its own.
  void handleConn(base::ConnPtr userConn);

 private:
  const BaseVisitorPtr base_;
  const std::shared_ptr<const config::v1::STCPVisitorConfig> cfg_;
};

}  // namespace qev::client::visitor
