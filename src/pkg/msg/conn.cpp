/*
 * Asks the wrapped connection on each call, through dynamic_cast, whether it is a ContextConn; a
 * null one counts as not.
 */
#include "pkg/msg/conn.h"

namespace qev::msg {

base::Context Conn::Context() const {
  if (auto* c = dynamic_cast<const ContextConn*>(inner().get())) return c->Context();
  return base::Background();
}

void Conn::WithContext(base::Context ctx) {
  if (auto* c = dynamic_cast<ContextConn*>(inner().get())) c->WithContext(std::move(ctx));
}

}  // namespace qev::msg
