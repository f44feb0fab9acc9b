/*
 * Gives connections without deadlines their failing setters, and builds the text of OpError from
 * its non-empty parts.
 */
#include "base/conn.h"

namespace qev::base {

Error Conn::SetDeadline(Time t) {
  // A read failure leaves the write deadline untouched; a write failure leaves the new read
  // deadline in place.
  if (Error err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}

Error Conn::SetReadDeadline(Time) {
  return kErrDeadlineNotSupported;
}

Error Conn::SetWriteDeadline(Time) {
  return kErrDeadlineNotSupported;
}

std::string OpError::Message() const {
  std::string s = op_;
  if (!net_.empty()) s.append(" ").append(net_);
  if (!source_.empty()) s.append(" ").append(source_.String());
  if (!addr_.empty()) {
    // Without a source: "dial tcp B: cause"; with one: "dial tcp A->B: cause".
    s += source_.empty() ? " " : "->";
    s += addr_.String();
  }
  s.append(": ").append(cause_.Text());
  return s;
}

Error NewOpError(std::string op, std::string net, Addr source, Addr addr, Error cause) {
  return MakeError<OpError>(std::move(op), std::move(net), std::move(source), std::move(addr),
                            std::move(cause));
}

}  // namespace qev::base
