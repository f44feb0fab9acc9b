// TCP and Unix stream sockets over the POSIX socket core.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/net.h"
#include "base/net_dial.h"
#include "base/net_socket_posix.h"
#include "base/net_stream_conn.h"

namespace qev::base {
namespace {

using net_internal::SockAddr;
using net_internal::Socket;
using net_internal::StreamConn;

class SocketListener final : public Listener {
 public:
  SocketListener(std::unique_ptr<Socket> sock, std::string net, base::Addr addr,
                 std::string unlink_path)
      : sock_(std::move(sock)),
        net_(std::move(net)),
        addr_(std::move(addr)),
        unlink_path_(std::move(unlink_path)) {}

  ConnResult Accept() override {
    Socket::Use use(*sock_);
    if (!use) return {nullptr, Fail("accept", kErrClosed)};
    for (;;) {
      int fd = ::accept4(sock_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) return Wrap(fd);
      // A connection that was reset before it was taken is no reason to stop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return {nullptr, Fail("accept", net_internal::SyscallErr("accept", errno))};
      }
      if (Error err = sock_->WaitRead()) return {nullptr, Fail("accept", err)};
    }
  }
  Error Close() override {
    Error err = sock_->Close();
    if (!err && !unlink_path_.empty()) ::unlink(unlink_path_.c_str());
    return Fail("close", err);
  }
  base::Addr Addr() const override { return addr_; }

 private:
  ConnResult Wrap(int fd) {
    // accepted sockets take no delay when they can; a refusal keeps the default
    if (net_ == "tcp") (void)net_internal::SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    auto made = Socket::New(fd, Socket::Kind::kStream);
    if (made.err) return {nullptr, Fail("accept", made.err)};
    base::Addr local = net_internal::SocketAddr(fd, net_, false);
    base::Addr remote = net_internal::SocketAddr(fd, net_, true);
    return {std::make_shared<StreamConn>(std::move(made.socket), net_, local, remote), {}};
  }
  Error Fail(const char* op, Error cause) const {
    return cause ? NewOpError(op, net_, {}, addr_, std::move(cause)) : Error();
  }

  std::unique_ptr<Socket> sock_;
  const std::string net_;
  const base::Addr addr_;
  const std::string unlink_path_;  // the socket file a Unix listener made
};

Error SetKeepAlive(int fd, Duration period) {
  if (period < Duration::zero()) return net_internal::SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 0);
  if (period == Duration::zero()) period = std::chrono::seconds(15);
  int secs = static_cast<int>(
      std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(period).count()));
  if (Error err = net_internal::SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return err;
  if (Error err = net_internal::SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, secs)) return err;
  return net_internal::SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, secs);
}

}  // namespace

namespace net_internal {

Error SetStreamOptions(int fd, const DialOptions& options) {
  if (Error err = SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, options.no_delay ? 1 : 0)) return err;
  if (Error err = SetKeepAlive(fd, options.keep_alive)) return err;
  if (options.unsent_limit > 0) {
    // A tuning only: a kernel that does not know the option leaves the queue unbounded.
    (void)SetIntOption(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, options.unsent_limit);
  }
  return {};
}

Error SetListenOptions(int fd, int family) {
  if (family == AF_UNIX) return {};
  return SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
}

ListenerPtr NewStreamListener(std::unique_ptr<Socket> sock, int family, const std::string& network,
                              Addr bound, const std::string& unlink_path) {
  return std::make_shared<SocketListener>(std::move(sock), network, std::move(bound), unlink_path);
}

}  // namespace net_internal

}  // namespace qev::base
