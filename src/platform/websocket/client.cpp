/*
 * Performs the client's half of the WebSocket opening handshake on a connected stream, then hands
 * the stream to the framing layer. Client sends an upgrade request with a random key, reads the
 * response head and accepts it only if the status, the upgrade headers and the hash of that key
 * all match. Failures to send or read pass through unchanged, while a response that is turned down
 * gets the handshake prefix.
 */
#include "base/bytes.h"
#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "base/format.h"
#include "base/json/base64.h"
#include "base/strings.h"
#include "platform/http/response.h"
#include "platform/websocket/frame.h"
#include "platform/websocket/websocket.h"

namespace qev::platform::websocket {
namespace {

base::Error Refused(const std::string& why) {
  return base::NewError("websocket: handshake: " + why);
}

// Whether a comma-separated header value holds `token` (compared without regard to case).
bool HasToken(const std::string& value, std::string_view token) {
  // Connection is a list, so "keep-alive, Upgrade" must match "upgrade": its second part is
  // trimmed and compared without case.
  for (const std::string& part : base::Split(value, ",")) {
    if (base::EqualFoldASCII(base::TrimSpace(part), token)) return true;
  }
  return false;
}

}  // namespace

std::string AcceptKey(std::string_view key) {
  // The hash covers the Base64 text of the key as sent, not the 16 bytes behind it.
  auto digest = base::crypto::SHA1(base::AsBytes(std::string(key) + kAcceptGUID));
  std::string out;
  base::json::AppendBase64(out, digest);
  return out;
}

ClientResult Client(base::ConnPtr conn, std::string_view host, std::string_view resource,
                    std::string_view origin) {
  // Fresh for each handshake, so an answer computed for another request does not match; 16 bytes
  // become 24 Base64 characters.
  uint8_t raw[16];
  if (base::Error err = base::crypto::RandomBytes(raw)) return {nullptr, err};
  std::string key;
  base::json::AppendBase64(key, raw);
  base::Error err = http::WriteRequest(*conn, "GET", resource,
                                       {{"Host", std::string(host)},
                                        {"Upgrade", "websocket"},
                                        {"Connection", "Upgrade"},
                                        {"Sec-WebSocket-Key", key},
                                        {"Origin", std::string(origin)},
                                        {"Sec-WebSocket-Version", "13"}});
  if (err) return {nullptr, err};
  http::ResponseResult r = http::ReadResponse(*conn, false);
  if (r.err) return {nullptr, r.err};
  const http::Response& resp = r.response;
  if (resp.status != 101) {
    return {nullptr, Refused(base::Sprintf("bad status %d %s", resp.status, resp.reason))};
  }
  if (!HasToken(resp.Header("Upgrade"), "websocket") ||
      !HasToken(resp.Header("Connection"), "upgrade")) {
    return {nullptr, Refused("the server did not upgrade to websocket")};
  }
  // Compared exactly, unlike the tokens above, because case carries meaning in Base64.
  if (resp.Header("Sec-WebSocket-Accept") != AcceptKey(key)) {
    return {nullptr, Refused("mismatched Sec-WebSocket-Accept")};
  }
  // The server may send frames right behind its response; those already read are in leftover and
  // must be passed on, or the first frames would be lost.
  return {NewConn(std::move(conn), std::move(r.leftover), Role::kClient), {}};
}

}  // namespace qev::platform::websocket
