// Stream listeners and the options of stream sockets, over the platform's accept and socket
// options (net_dial.h).
#include <algorithm>
#include <climits>

#ifndef _WIN32
#include <netinet/tcp.h>
#endif

#include "base/net.h"
#include "base/net_dial.h"
#include "base/net_stream_conn.h"

namespace qev::base::net_internal {
namespace {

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
    AcceptedSocket r = AcceptNext(*sock_, family_);
    if (r.err) return {nullptr, Fail("accept", r.err)};
    return Wrap(r.s);
  }
  Error Close() override {
    Error err = sock_->Close();
    if (!err && !unlink_path_.empty()) RemoveSocketFile(unlink_path_);
    return Fail("close", err);
  }
  base::Addr Addr() const override { return addr_; }

 private:
  ConnResult Wrap(NativeSocket s) {
    // accepted sockets take no delay when they can; a refusal keeps the default
    if (net_ == "tcp") (void)SetIntOption(s, IPPROTO_TCP, TCP_NODELAY, 1);
    auto made = Socket::New(s, Socket::Kind::kStream);
    if (made.err) return {nullptr, Fail("accept", made.err)};  // the socket is closed
    base::Addr local = SocketAddr(s, net_, false);
    base::Addr remote = SocketAddr(s, net_, true);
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

// Keep-alive off for a negative period, else on with probes after `period` of silence and every
// `period` after that (15s when zero), in whole seconds, at least one.
Error SetKeepAlive(NativeSocket s, Duration period) {
  if (period < Duration::zero()) return SetIntOption(s, SOL_SOCKET, SO_KEEPALIVE, 0);
  if (period == Duration::zero()) period = std::chrono::seconds(15);
  int64_t secs = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(period).count());
  return EnableKeepAlive(s, static_cast<int>(std::min<int64_t>(secs, INT_MAX)));
}

}  // namespace

Error SetStreamOptions(NativeSocket s, const DialOptions& options) {
  if (Error err = SetIntOption(s, IPPROTO_TCP, TCP_NODELAY, options.no_delay ? 1 : 0)) return err;
  if (Error err = SetKeepAlive(s, options.keep_alive)) return err;
  if (options.unsent_limit > 0) SetUnsentLimit(s, options.unsent_limit);
  return {};
}

ListenerPtr NewStreamListener(std::unique_ptr<Socket> sock, int family, const std::string& network,
                              Addr bound, const std::string& unlink_path) {
  return std::make_shared<SocketListener>(std::move(sock), family, network, std::move(bound),
                                          unlink_path);
}

}  // namespace qev::base::net_internal
