/*
 * Builds the text of QUIC connection and stream errors, with codes in hex. Both connection
 * messages name the closing side and pass through one helper that appends a reason if there is
 * one.
 */
#include "platform/quic/errors.h"

#include <cstdio>

namespace qev::platform::quic {
namespace {

std::string Hex(uint64_t v) {
  // Room for the longest result: "0x", 16 digits and the terminator take 19 bytes.
  char buf[24];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string WithReason(std::string text, const std::string& reason) {
  if (!reason.empty()) text += ": " + reason;
  return text;
}

}  // namespace

std::string ApplicationError::Message() const {
  return WithReason(std::string("quic: connection closed ") + (remote() ? "by peer " : "") +
                        "with application error " + Hex(code()),
                    reason());
}

std::string TransportError::Message() const {
  // Code 0x2 from the peer with reason "busy" gives "quic: connection closed by peer: refused:
  // busy".
  std::string what = code() == kConnectionRefused ? "refused" : "error " + Hex(code());
  return WithReason(
      std::string("quic: connection ") + (remote() ? "closed by peer: " : "closed: ") + what,
      reason());
}

std::string StreamError::Message() const {
  return "quic: stream " + std::to_string(stream_id_) +
         (kind_ == Kind::kReset ? " reset by peer" : " stopped by peer") + " with error code " +
         Hex(code_);
}

}  // namespace qev::platform::quic
