#include "platform/socks5/server.h"

#include "base/format.h"
#include "base/net.h"
#include "base/time.h"
#include "platform/socks5/wire.h"

namespace qev::platform::socks5 {
namespace {

base::Error Write(base::Conn& conn, const base::Bytes& b) {
  return base::WriteAll(conn, b).err;
}

// Reads one length-prefixed field of the password sub-negotiation.
base::Error ReadField(base::Conn& conn, std::string* out) {
  uint8_t len = 0;
  if (base::Error err = base::ReadFull(conn, {&len, 1}).err) return err;
  out->resize(len);
  return base::ReadFull(conn, {reinterpret_cast<uint8_t*>(out->data()), len}).err;
}

// The reply code for a failed dial of the target.
uint8_t ReplyFor(const base::Error& err) {
  if (base::Is(err, base::kErrConnRefused)) return kReplyConnectionRefused;
  if (base::Is(err, base::kErrNetUnreachable)) return kReplyNetworkUnreachable;
  return kReplyHostUnreachable;
}

// A reply with the bound address `addr` (the zero IPv4 address when it is not an IP endpoint).
base::Bytes Reply(uint8_t code, const base::Addr& addr) {
  base::Bytes out = {kVersion, code, 0};
  if (!addr.Endpoint() || AppendAddr(out, addr.Endpoint()->String())) {
    out.resize(3);
    out.insert(out.end(), {kAtypIPv4, 0, 0, 0, 0, 0, 0});
  }
  return out;
}

}  // namespace

base::Error Server::Negotiate(base::Conn& conn) const {
  uint8_t head[2];
  if (base::Error err = base::ReadFull(conn, head).err) return err;
  if (head[0] != kVersion) return base::Errorf("socks5: unsupported version %d", head[0]);
  base::Bytes methods(head[1]);
  if (base::Error err = base::ReadFull(conn, methods).err) return err;
  const uint8_t want = options_.authenticate ? kMethodPassword : kMethodNoAuth;
  if (std::find(methods.begin(), methods.end(), want) == methods.end()) {
    (void)Write(conn, {kVersion, kMethodNoAcceptable});  // the connection ends next anyway
    return base::NewError("socks5: no acceptable authentication methods");
  }
  if (base::Error err = Write(conn, {kVersion, want})) return err;
  if (!options_.authenticate) return {};

  uint8_t ver = 0;
  if (base::Error err = base::ReadFull(conn, {&ver, 1}).err) return err;
  if (ver != kAuthVersion) return base::Errorf("socks5: unsupported auth version %d", ver);
  std::string user, password;
  if (base::Error err = ReadField(conn, &user)) return err;
  if (base::Error err = ReadField(conn, &password)) return err;
  if (!options_.authenticate(user, password)) {
    (void)Write(conn, {kAuthVersion, 1});  // the connection ends next anyway
    return base::NewError("socks5: user authentication failed");
  }
  return Write(conn, {kAuthVersion, 0});
}

base::Error Server::ServeConn(base::ConnPtr conn) const {
  if (!options_.join) {
    (void)conn->Close();  // nothing to do if closing fails
    return base::NewError("socks5: the server has no join");
  }
  if (options_.handshake_timeout > base::Duration::zero()) {
    // fails only when closed or without deadlines
    (void)conn->SetDeadline(base::Now() + options_.handshake_timeout);
  }
  base::Error err = Negotiate(*conn);
  uint8_t req[3];
  if (!err) err = base::ReadFull(*conn, req).err;
  AddrResult target;
  if (!err && req[0] != kVersion) err = base::Errorf("socks5: unsupported version %d", req[0]);
  if (!err) {
    target = ReadAddr(*conn);
    err = target.err;
    // the connection ends next anyway
    if (err) (void)Write(*conn, Reply(kReplyAddressNotSupported, {}));
  }
  if (!err && req[1] != kCmdConnect) {
    (void)Write(*conn, Reply(kReplyCommandNotSupported, {}));  // the connection ends next anyway
    err = base::Errorf("socks5: unsupported command %d", req[1]);
  }
  if (err) {
    (void)conn->Close();  // nothing to do if closing fails
    return err;
  }

  base::ConnResult dialed =
      options_.dial ? options_.dial(target.hostport)
                    : base::DialTCP(target.hostport, {.timeout = options_.dial_timeout});
  if (dialed.err) {
    (void)Write(*conn, Reply(ReplyFor(dialed.err), {}));  // the connection ends next anyway
    (void)conn->Close();                                  // nothing to do if closing fails
    return base::Errorf("socks5: connect to %s: %w", target.hostport, dialed.err);
  }
  if (base::Error werr = Write(*conn, Reply(kReplySucceeded, dialed.conn->LocalAddr()))) {
    (void)dialed.conn->Close();  // nothing to do if closing fails
    (void)conn->Close();         // nothing to do if closing fails
    return werr;
  }
  (void)conn->SetDeadline({});  // fails only when closed or without deadlines
  options_.join(conn, dialed.conn);
  return {};
}

}  // namespace qev::platform::socks5
