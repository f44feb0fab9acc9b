/*
 * Runs the client's side of the handshake as strict send-then-read rounds on one stream: Negotiate
 * settles the method and sends credentials if asked, then Request names the target. Connect runs
 * Request only after Negotiate succeeds, because each round must consume its answer exactly for
 * the next to start on the right byte. The first error ends the exchange, and the connection stays
 * open for the caller to close.
 */
#include "platform/socks5/client.h"

#include "base/format.h"
#include "platform/socks5/wire.h"

namespace qev::platform::socks5 {
namespace {

base::Error Write(base::Conn& conn, const base::Bytes& b) {
  return base::WriteAll(conn, b).err;
}

// Picks a method with the proxy and authenticates with it.
base::Error Negotiate(base::Conn& conn, const Auth* auth) {
  base::Bytes hello = {kVersion, 1, kMethodNoAuth};
  if (auth) hello = {kVersion, 2, kMethodNoAuth, kMethodPassword};
  if (base::Error err = Write(conn, hello)) return err;
  uint8_t reply[2];
  if (base::Error err = base::ReadFull(conn, reply).err) return err;
  if (reply[0] != kVersion) return base::Errorf("unexpected protocol version %d", reply[0]);
  if (reply[1] == kMethodNoAuth) return {};
  // A proxy that picks the password method when it was not offered also ends here, so auth is
  // non-null below.
  if (reply[1] != kMethodPassword || !auth) {
    return base::NewError("no acceptable authentication methods");
  }
  // Each length travels in one byte, so 256 would be cast to 0 and the proxy would misread the
  // fields.
  if (auth->user.empty() || auth->user.size() > kMaxField || auth->password.size() > kMaxField) {
    return base::NewError("invalid username/password");
  }
  base::Bytes req = {kAuthVersion, static_cast<uint8_t>(auth->user.size())};
  req.insert(req.end(), auth->user.begin(), auth->user.end());
  req.push_back(static_cast<uint8_t>(auth->password.size()));
  req.insert(req.end(), auth->password.begin(), auth->password.end());
  if (base::Error err = Write(conn, req)) return err;
  if (base::Error err = base::ReadFull(conn, reply).err) return err;
  if (reply[0] != kAuthVersion || reply[1] != 0) {
    return base::NewError("username/password authentication failed");
  }
  return {};
}

base::Error Request(base::Conn& conn, std::string_view target) {
  base::Bytes req = {kVersion, kCmdConnect, 0};
  if (base::Error err = AppendAddr(req, target)) return err;
  if (base::Error err = Write(conn, req)) return err;
  uint8_t head[3];
  if (base::Error err = base::ReadFull(conn, head).err) return err;
  if (head[0] != kVersion) return base::Errorf("unexpected protocol version %d", head[0]);
  if (head[1] != kReplySucceeded) return base::NewError(ReplyText(head[1]));
  // Read even so, since leftover bytes would pass for the start of the tunnel.
  return ReadAddr(conn).err;  // the bound address, which a CONNECT does not need
}

}  // namespace

base::Error Connect(base::Conn& conn, std::string_view target, const Auth* auth) {
  base::Error err = Negotiate(conn, auth);
  if (!err) err = Request(conn, target);
  if (!err) return {};
  return base::NewOpError("socks connect", "tcp", conn.RemoteAddr(),
                          base::Addr("tcp", std::string(target)), err);
}

}  // namespace qev::platform::socks5
