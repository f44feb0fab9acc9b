/*
 * Checks a parsed request's header list in a single pass. A Host value goes through ValidHost as
 * it is met and a bad one ends the check at once, while Content-Length and Transfer-Encoding are
 * only noted. Their combinations are judged after the loop, so the order of those fields does not
 * matter and the first rule broken decides the Refusal. An empty optional lets the request
 * through.
 */
#include "platform/http/framing.h"

#include <cctype>

#include "base/addr.h"
#include "base/strings.h"

namespace qev::platform::http::internal {
namespace {

// A percent sign passes here by itself; ValidHost looks at the two digits after it.
bool IsRegNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Whether `value` is a Host header's uri-host [":" port] (RFC 3986 3.2.2): a bracketed IPv6
// address, or a name or IPv4 address of unreserved, sub-delimiter and percent-escaped bytes;
// the port decimal digits. An empty value is valid (a target without authority).
bool ValidHost(std::string_view value) {
  std::string_view port;
  if (value.starts_with('[')) {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = value.substr(1, close - 1);
    if (literal.find(':') == std::string_view::npos || !base::ParseIP(literal)) return false;
    std::string_view rest = value.substr(close + 1);
    // "[::1]:80" leaves ":80" and so port "80"; "[::1]80" is refused.
    if (!rest.empty() && rest[0] != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    // The split is at the first colon, so "::1" without brackets gives an empty name and port
    // ":1", which fails the digit check below.
    size_t colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    if (colon != std::string_view::npos) port = value.substr(colon + 1);
    for (size_t i = 0; i < name.size(); ++i) {
      if (!IsRegNameChar(name[i])) return false;
      // "a%4" fails because index 3 is past its end; "a%41" passes.
      if (name[i] == '%' &&
          (i + 2 >= name.size() || !std::isxdigit(static_cast<uint8_t>(name[i + 1])) ||
           !std::isxdigit(static_cast<uint8_t>(name[i + 2])))) {
        return false;
      }
    }
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<Refusal> CheckFraming(const Headers& header, unsigned version) {
  int hosts = 0;
  bool has_length = false;
  bool has_coding = false;
  std::vector<std::string> codings;
  for (const auto& [name, value] : header) {
    if (base::EqualFoldASCII(name, "Host")) {
      ++hosts;
      if (!ValidHost(value)) return Refusal{400, "invalid Host header"};
    } else if (base::EqualFoldASCII(name, "Content-Length")) {
      has_length = true;
    } else if (base::EqualFoldASCII(name, "Transfer-Encoding")) {
      has_coding = true;
      for (const std::string& item : base::Split(value, ",")) {
        std::string_view coding = base::TrimSpace(item);
        // "chunked," counts as one coding. A value of commas alone leaves the list empty, and
        // has_coding still brings it to the size check.
        if (!coding.empty()) codings.emplace_back(coding);
      }
    }
  }
  if (hosts > 1) return Refusal{400, "too many Host headers"};
  if (!has_coding) return std::nullopt;
  if (has_length) return Refusal{400, "Transfer-Encoding together with Content-Length"};
  if (version < 11) return Refusal{400, "Transfer-Encoding in an HTTP/1.0 request"};
  if (codings.size() != 1 || !base::EqualFoldASCII(codings[0], "chunked")) {
    return Refusal{501, "unsupported transfer encoding"};
  }
  return std::nullopt;
}

}  // namespace qev::platform::http::internal
