// TCP and Unix stream sockets over the Windows socket core.
#include "base/net.h"
#include "base/net_dial.h"
#include "base/net_socket_win.h"
#include "base/net_stream_conn.h"
// After the socket headers, which it needs.
#include <mstcpip.h>

#include <algorithm>

namespace qev::base {
namespace {

using net_internal::SockAddr;
using net_internal::Socket;
using net_internal::StreamConn;

class SocketListener final : public Listener {
 public:
  SocketListener(std::unique_ptr<Socket> sock, int family, std::string net, base::Addr addr,
                 std::string unlink_path)
      : sock_(std::move(sock)),
        family_(family),
        net_(std::move(net)),
        addr_(std::move(addr)),
        unlink_path_(std::move(unlink_path)) {}

  ConnResult Accept() override {
    Socket::Use use(*sock_);
    if (!use) return {nullptr, Fail("accept", kErrClosed)};
    for (;;) {
      Socket::AcceptResult r = sock_->Accept(family_);
      if (!r.err) return Wrap(r.s);
      // A connection that was reset before it was taken is no reason to stop.
      if (r.code == WSAECONNRESET || r.code == WSAEINTR) continue;
      return {nullptr, Fail("accept", r.err)};
    }
  }
  Error Close() override {
    Error err = sock_->Close();
    if (!err && !unlink_path_.empty()) {
      ::DeleteFileW(net_internal::WideFromUTF8(unlink_path_).c_str());
    }
    return Fail("close", err);
  }
  base::Addr Addr() const override { return addr_; }

 private:
  ConnResult Wrap(SOCKET s) {
    // accepted sockets take no delay when they can; a refusal keeps the default
    if (net_ == "tcp") (void)net_internal::SetIntOption(s, IPPROTO_TCP, TCP_NODELAY, 1);
    auto made = Socket::New(s, Socket::Kind::kStream);
    if (made.err) return {nullptr, Fail("accept", made.err)};  // the socket is closed
    base::Addr local = net_internal::SocketAddr(s, net_, false);
    base::Addr remote = net_internal::SocketAddr(s, net_, true);
    return {std::make_shared<StreamConn>(std::move(made.socket), net_, local, remote), {}};
  }
  Error Fail(const char* op, Error cause) const {
    return cause ? NewOpError(op, net_, {}, addr_, std::move(cause)) : Error();
  }

  std::unique_ptr<Socket> sock_;
  const int family_;  // of the listening socket and the accepted ones
  const std::string net_;
  const base::Addr addr_;
  const std::string unlink_path_;  // the socket file a Unix listener made
};

Error SetKeepAlive(SOCKET s, Duration period) {
  if (period < Duration::zero()) return net_internal::SetIntOption(s, SOL_SOCKET, SO_KEEPALIVE, 0);
  if (period == Duration::zero()) period = std::chrono::seconds(15);
  int64_t secs = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(period).count());
  ULONG ms = static_cast<ULONG>(std::min<int64_t>(secs * 1000, ULONG_MAX));
  // The idle time and the probe interval together, as the POSIX build sets them.
  tcp_keepalive values{1, ms, ms};
  DWORD returned = 0;
  if (::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
    return net_internal::SyscallErr("setsockopt", ::WSAGetLastError());
  }
  return {};
}

}  // namespace

namespace net_internal {

Error SetStreamOptions(SOCKET s, const DialOptions& options) {
  if (Error err = SetIntOption(s, IPPROTO_TCP, TCP_NODELAY, options.no_delay ? 1 : 0)) return err;
  // unsent_limit has no option here: the send buffer that the system sizes by itself to the
  // ideal send backlog is the nearest bound, and setting SO_SNDBUF would switch that off.
  return SetKeepAlive(s, options.keep_alive);
}

Error SetListenOptions(SOCKET, int) {
  // No SO_REUSEADDR: on Windows it would let a second socket take a port that is in use, where
  // a listen must fail with "address already in use"; a port in TIME_WAIT binds without it.
  return {};
}

ListenerPtr NewStreamListener(std::unique_ptr<Socket> sock, int family, const std::string& network,
                              Addr bound, const std::string& unlink_path) {
  return std::make_shared<SocketListener>(std::move(sock), family, network, std::move(bound),
                                          unlink_path);
}

}  // namespace net_internal

}  // namespace qev::base
