/*
 * Turns options records into relay plugins and moves the bytes of one work connection per `Handle`
 * call. The relays to a configured target open it, send the PROXY header if there is one, and then
 * join the two streams; a failure on the way closes what is open and returns. The SOCKS5 relay
 * leaves the target to the client's request and hands its server the same join function. A wrong
 * kind of record or a bad certificate file fails creation, before a connection is taken.
 */
#include "pkg/plugin/client/relay.h"

#include "base/net.h"
#include "pkg/plugin/client/options.h"
#include "pkg/transport/tls.h"
#include "pkg/util/net/conn.h"
#include "pkg/util/util/util.h"
#include "pkg/util/xlog/xlog.h"
#include "vantik/io/io.h"

namespace qev::plugin::client {

namespace v1 = config::v1;
using internal::OptionsAs;

// Formats the whole header before writing, so one that cannot be formatted sends nothing. Callers
// must send it before they relay data, because the receiver looks for it at the start of the
// stream.
base::Error WriteProxyProtocolHeader(base::Conn& conn, const platform::proxyproto::Header& h) {
  std::vector<uint8_t> bytes;
  if (base::Error err = platform::proxyproto::Format(h, &bytes)) return err;
  return base::WriteAll(conn, bytes).err;
}

namespace {

platform::socks5::ServerOptions Socks5Options(const v1::Socks5PluginOptions& opts) {
  platform::socks5::ServerOptions out;
  out.join = vantik::io::Join;
  // With neither value set, no check is installed and clients need not authenticate. One value is
  // enough to demand it: with only a password set, the client must send an empty user name.
  if (!opts.Username.empty() || !opts.Password.empty()) {
    // The credentials are copied into the callback, since `opts` belongs to the caller and may be
    // gone when a client connects.
    out.authenticate = [user = opts.Username, password = opts.Password](std::string_view u,
                                                                        std::string_view p) {
      // Both comparisons run whatever the first one gives. Returning early on a wrong user name
      // would let the reply time show which value was wrong.
      bool userOK = util::ConstantTimeEqString(u, user);
      return util::ConstantTimeEqString(p, password) && userOK;
    };
  }
  return out;
}

}  // namespace

Socks5Plugin::Socks5Plugin(const v1::Socks5PluginOptions& opts) : server_(Socks5Options(opts)) {}

void Socks5Plugin::Handle(const base::Context&, ConnectionInfo info) {
  // nothing to do if closing fails
  (void)server_.ServeConn(util::net::WrapReadWriteCloserToConn(info.Conn, info.UnderlyingConn));
  (void)info.Conn->Close();  // nothing to do if closing fails
}

void TLS2RawPlugin::Handle(const base::Context& ctx, ConnectionInfo info) {
  auto xl = util::xlog::FromContextSafe(ctx);
  // Bytes pass through the proxy's layers in `Conn`; the raw connection supplies addresses and
  // deadlines, which the handshake limit below relies on.
  auto wrapped = util::net::WrapReadWriteCloserToConn(info.Conn, info.UnderlyingConn);
  platform::tls::TLSConnPtr tlsConn = platform::tls::Server(wrapped, tlsConfig_);
  // fails only when closed or without deadlines
  (void)tlsConn->SetDeadline(base::Now() + handshake_timeout);
  if (base::Error err = tlsConn->Handshake()) {
    xl->Warnf("tls handshake error: %v", err);
    (void)tlsConn->Close();  // nothing to do if closing fails
    return;
  }
  (void)tlsConn->SetDeadline({});  // fails only when closed or without deadlines
  // Dialled only after the handshake, so a client that fails it costs the service no connection.
  // The deadline is cleared by now; left in place, it would cut off a relay that outlasts the
  // limit.
  base::ConnResult local = base::DialTCP(opts_.LocalAddr);
  if (local.err) {
    xl->Warnf("dial to local addr error: %v", local.err);
    (void)tlsConn->Close();  // nothing to do if closing fails
    return;
  }
  if (info.ProxyProtocolHeader) {
    if (base::Error err = WriteProxyProtocolHeader(*local.conn, *info.ProxyProtocolHeader)) {
      xl->Warnf("tls2raw write proxy protocol header to local conn error: %v", err);
      (void)local.conn->Close();  // nothing to do if closing fails
      (void)tlsConn->Close();     // nothing to do if closing fails
      return;
    }
  }
  vantik::io::Join(tlsConn, local.conn);
}

void UnixDomainSocketPlugin::Handle(const base::Context& ctx, ConnectionInfo info) {
  base::ConnResult local = base::DialUnix(unixPath_);
  if (local.err) {
    util::xlog::FromContextSafe(ctx)->Warnf("dial to uds %s error: %v", unixPath_, local.err);
    (void)info.Conn->Close();  // nothing to do if closing fails
    return;
  }
  if (info.ProxyProtocolHeader) {
    // A failure here drops both connections without a warning, unlike the failed dial above.
    if (WriteProxyProtocolHeader(*local.conn, *info.ProxyProtocolHeader)) {
      (void)local.conn->Close();  // nothing to do if closing fails
      (void)info.Conn->Close();   // nothing to do if closing fails
      return;
    }
  }
  vantik::io::Join(local.conn, info.Conn);
}

CreateResult NewSocks5Plugin(const PluginContext&,
                             const std::shared_ptr<v1::ClientPluginOptions>& options) {
  // `opts` points into the record that `options` owns, so the plugin must copy what it keeps.
  auto [opts, err] = OptionsAs<v1::Socks5PluginOptions>(options);
  if (err) return {nullptr, err};
  return {std::make_shared<Socks5Plugin>(*opts), {}};
}

CreateResult NewTLS2RawPlugin(const PluginContext&,
                              const std::shared_ptr<v1::ClientPluginOptions>& options) {
  auto [opts, err] = OptionsAs<v1::TLS2RawPluginOptions>(options);
  if (err) return {nullptr, err};
  // Built once and used for every handshake of the plugin, so files that cannot be read stop
  // creation rather than the first client.
  transport::ServerTLSConfigResult tlsConfig =
      transport::NewServerTLSConfig(opts->CrtPath, opts->KeyPath, "");
  if (tlsConfig.err) return {nullptr, tlsConfig.err};
  return {std::make_shared<TLS2RawPlugin>(*opts, std::move(tlsConfig.config)), {}};
}

CreateResult NewUnixDomainSocketPlugin(const PluginContext&,
                                       const std::shared_ptr<v1::ClientPluginOptions>& options) {
  auto [opts, err] = OptionsAs<v1::UnixDomainSocketPluginOptions>(options);
  if (err) return {nullptr, err};
  return {std::make_shared<UnixDomainSocketPlugin>(opts->UnixPath), {}};
}

}  // namespace qev::plugin::client
