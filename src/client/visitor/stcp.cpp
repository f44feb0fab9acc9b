#include "client/visitor/stcp.h"

#include "base/addr.h"
#include "base/net.h"
#include "pkg/util/net/conn.h"

namespace qev::client::visitor {

base::Error STCPVisitor::Run() {
  const config::v1::VisitorBaseConfig& cfg = *cfg_->GetBaseConfig();
  auto handler = [self = shared_from_this()](base::ConnPtr conn) {
    self->handleConn(std::move(conn));
  };
  if (cfg.BindPort > 0) {
    base::ListenResult l =
        base::ListenTCP(base::JoinHostPort(cfg.BindAddr, std::to_string(cfg.BindPort)));
    if (l.err) return l.err;
    base_->setListener(l.listener);
    if (base::Error err = base_->acceptLoop(l.listener, "stcp local", handler)) return err;
  }
  if (base::Error err = base_->acceptLoop(base_->internalLn(), "stcp internal", handler)) {
    return err;
  }
  if (base_->plugin()) base_->plugin()->Start();
  return {};
}

void STCPVisitor::handleConn(base::ConnPtr userConn) {
  const auto& xl = base_->xl();
  const config::v1::VisitorBaseConfig& cfg = *cfg_->GetBaseConfig();
  xl->Debugf("get a new stcp user connection");
  base::Error failure;
  base::ConnResult visitorConn = base_->dialRawVisitorConn(cfg);
  if (visitorConn.err) {
    xl->Warnf("dialRawVisitorConn error: %v", visitorConn.err);
    failure = visitorConn.err;
  } else if (WrappedVisitorConn wrapped = wrapVisitorConn(visitorConn.conn, cfg); wrapped.err) {
    xl->Warnf("wrapVisitorConn error: %v", wrapped.err);
    (void)visitorConn.conn->Close();  // nothing to do if closing fails
    failure = wrapped.err;
  } else {
    base_->JoinOutliving(userConn, wrapped.stream,
                         [recycle = wrapped.recycle, raw = visitorConn.conn, userConn] {
                           recycle();
                           (void)raw->Close();       // nothing to do if closing fails
                           (void)userConn->Close();  // nothing to do if closing fails
                         });
    return;
  }
  // A connection of the virtual-network plugin learns why it ended.
  auto* notifying = dynamic_cast<util::net::CloseNotifyConn*>(userConn.get());
  if (failure && notifying) {
    (void)notifying->CloseWithError(failure);  // nothing to do if closing fails
  } else {
    (void)userConn->Close();  // nothing to do if closing fails
  }
}

}  // namespace qev::client::visitor
