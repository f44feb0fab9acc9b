/*
 * Makes proxies from their records and carries each work connection to a plugin or a local
 * service. NewProxy finds the factory for the record's type and hands it a shared BaseProxy.
 * InWorkConn offers a connection to the callback first; HandleTCPWorkConnection then resolves the
 * addresses, wraps the stream, and either gives it to the plugin or dials the local service and
 * joins the two. The plugin and the callback are shared between tasks under mu_, which is not held
 * while a connection is served.
 */
#include "client/proxy/proxy.h"
#include "base/mutex.h"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/net.h"
#include "client/proxy/udp.h"
#include "client/proxy/xtcp.h"
#include "pkg/util/net/proxy_protocol.h"
#include "platform/proxyproto/proxyproto.h"
#include "vantik/io/io.h"

namespace qev::client::proxy {
namespace {

using namespace std::chrono_literals;
namespace v1 = config::v1;

// Bounds how long a work connection is kept waiting for a local service that does not answer.
constexpr base::Duration kLocalDialTimeout = 10s;

// Built on first use, so a registration made during static initialization finds the table whatever
// the order of the source files. It is never freed, so it also outlasts static destruction.
std::map<std::type_index, ProxyFactory>& Factories() {
  static auto* table = [] {
    auto* t = new std::map<std::type_index, ProxyFactory>();
    for (std::type_index type :
         {std::type_index(typeid(v1::TCPProxyConfig)), std::type_index(typeid(v1::HTTPProxyConfig)),
          std::type_index(typeid(v1::HTTPSProxyConfig)),
          std::type_index(typeid(v1::STCPProxyConfig)),
          std::type_index(typeid(v1::TCPMuxProxyConfig))}) {
      (*t)[type] = NewGeneralTCPProxy;
    }
    (*t)[typeid(v1::UDPProxyConfig)] = NewUDPProxy;
    (*t)[typeid(v1::SUDPProxyConfig)] = NewSUDPProxy;
    (*t)[typeid(v1::XTCPProxyConfig)] = NewXTCPProxy;
    return t;
  }();
  return *table;
}

// Runs the function it holds when it goes out of scope.
struct Deferred {
  std::function<void()> fn;
  ~Deferred() {
    if (fn) fn();
  }
};

struct Endpoints {
  base::TCPAddr src;
  base::TCPAddr dst;
};

}  // namespace

// The table has no lock: a registration running beside NewProxy's lookup would be a data race.
void RegisterProxyFactory(std::type_index type, ProxyFactory factory) {
  Factories()[type] = std::move(factory);
}

ProxyPtr NewGeneralTCPProxy(const BaseProxyPtr& base, const ProxyConfigurerPtr&) {
  return std::make_shared<GeneralTCPProxy>(base);
}

ProxyPtr NewProxy(const base::Context& ctx, const ProxyConfigurerPtr& cfg,
                  const SessionOptions& options) {
  const auto& factories = Factories();
  const config::v1::ProxyConfigurer& configurer = *cfg;
  // typeid of the reference gives the record's dynamic type, and the match is exact: a class
  // derived from TCPProxyConfig needs an entry of its own.
  auto it = factories.find(std::type_index(typeid(configurer)));
  if (it == factories.end()) return nullptr;
  return it->second(std::make_shared<BaseProxy>(BaseProxy::Passkey{}, ctx, cfg, options), cfg);
}

BaseProxy::BaseProxy(Passkey, const base::Context& ctx, ProxyConfigurerPtr cfg,
                     const SessionOptions& options)
    : cfg_(std::move(cfg)),
      clientCfg_(options.clientCfg),
      encryptionKey_(options.encryptionKey),
      msgTransporter_(options.msgTransporter),
      vnetController_(options.vnetController),
      xl_(util::xlog::FromContextSafe(ctx)),
      ctx_(ctx),
      udpPacketCodec_(options.udpPacketCodec),
      clock_(options.clock) {
  const v1::ProxyTransport& transport = baseCfg().Transport;
  int64_t limit = transport.BandwidthLimit.Bytes();
  // Mode "server" leaves the limit to the relay server.
  if (limit > 0 && transport.BandwidthLimitMode == "client") {
    // One limiter serves both directions of every connection that wrapWorkConn wraps, so the limit
    // holds for the proxy as a whole: two busy connections share it instead of getting it twice.
    limiter_ = util::limit::NewBandwidthLimiter(limit, clock_);
  }
}

base::Error BaseProxy::Run() {
  const v1::TypedClientPluginOptions& plugin = baseCfg().Plugin;
  if (plugin.Type.empty()) return {};
  // Held across Create, so two Runs at once cannot each make a plugin. A failed Create stores
  // nothing, and the next Run tries again.
  base::WriterLock lock(mu_);
  if (proxyPlugin_) return {};  // registered again: the plugin and its connections go on
  plugin::client::CreateResult r = plugin::client::Create(
      plugin.Type, plugin::client::PluginContext{baseCfg().Name, vnetController_}, plugin.Options);
  if (r.err) return r.err;
  proxyPlugin_ = std::move(r.plugin);
  return {};
}

void BaseProxy::Close() {
  plugin::client::PluginPtr plugin;
  {
    base::WriterLock lock(mu_);
    // Taken out under the lock but closed after it is released, so a slow close does not hold up
    // GetPlugin or InWorkConn. A second Close finds no plugin and does nothing.
    plugin = std::move(proxyPlugin_);
  }
  if (plugin) (void)plugin->Close();  // nothing to do if closing fails
}

void BaseProxy::SetInWorkConnCallback(WorkConnCallback cb) {
  base::WriterLock lock(mu_);
  inWorkConnCallback_ = std::move(cb);
}

plugin::client::PluginPtr BaseProxy::GetPlugin() const {
  base::ReaderLock lock(mu_);
  return proxyPlugin_;
}

void BaseProxy::InWorkConn(base::ConnPtr conn, const msg::StartWorkConn& m) {
  // The callback is copied so that it runs without the lock: it may block for long, or set another
  // callback, without a deadlock. Once it returns false the connection is its own to close.
  WorkConnCallback cb;
  {
    base::ReaderLock lock(mu_);
    cb = inWorkConnCallback_;
  }
  if (cb && !cb(baseCfg(), conn, m)) return;
  HandleTCPWorkConnection(std::move(conn), m, encryptionKey_);
}

WrappedConn BaseProxy::wrapWorkConn(base::ConnPtr workConn, const std::string& key) {
  base::ConnPtr stream = workConn;
  // The limiter sits next to the connection and compression goes on last, so written data is
  // compressed, then encrypted, then counted. The limit thus applies to what crosses the wire:
  // 1000 bytes that compress to 300 cost about 300. Compressing after encryption would gain
  // nothing.
  if (limiter_) {
    stream = vantik::io::WrapReadWriteCloser(util::limit::NewReader(workConn, limiter_),
                                             util::limit::NewWriter(workConn, limiter_),
                                             [workConn] { return workConn->Close(); });
  }
  const v1::ProxyTransport& transport = baseCfg().Transport;
  if (transport.UseEncryption) {
    vantik::io::StreamResult r = vantik::io::WithEncryption(stream, key);
    if (r.err) {
      (void)workConn->Close();  // nothing to do if closing fails
      return {nullptr, nullptr, base::Errorf("create encryption stream error: %w", r.err)};
    }
    stream = std::move(r.stream);
  }
  std::function<void()> recycle;
  if (transport.UseCompression) {
    vantik::io::CompressedStream c = vantik::io::WithCompressionFromPool(stream);
    stream = std::move(c.stream);
    recycle = std::move(c.recycle);
  }
  return {std::move(stream), std::move(recycle), {}};
}

namespace {

// The source and destination of a work connection that carries a source (a non-empty address
// and a port); nullopt and no error otherwise. An empty destination host is 127.0.0.1.
std::pair<std::optional<Endpoints>, bool> ResolveEndpoints(msg::StartWorkConn& m,
                                                           const util::xlog::Logger& xl) {
  // The bool tells the two empty results apart: with true the connection is served without
  // addresses, with false the caller closes it.
  if (m.SrcAddr.empty() || m.SrcPort == 0) return {std::nullopt, true};
  if (m.DstAddr.empty()) m.DstAddr = "127.0.0.1";
  Endpoints e;
  base::ResolveAddrResult src =
      base::ResolveTCPAddr(base::JoinHostPort(m.SrcAddr, std::to_string(m.SrcPort)));
  if (src.err) {
    xl.Warnf("resolve source address [%s] error: %v", m.SrcAddr, src.err);
    return {std::nullopt, false};
  }
  base::ResolveAddrResult dst =
      base::ResolveTCPAddr(base::JoinHostPort(m.DstAddr, std::to_string(m.DstPort)));
  if (dst.err) {
    xl.Warnf("resolve destination address [%s] error: %v", m.DstAddr, dst.err);
    return {std::nullopt, false};
  }
  return {Endpoints{src.addr, dst.addr}, true};
}

}  // namespace

void BaseProxy::HandleTCPWorkConnection(base::ConnPtr workConn, msg::StartWorkConn m,
                                        const std::string& key) {
  const v1::ProxyBaseConfig& cfg = baseCfg();
  xl_->Tracef("handle tcp work connection, useEncryption: %t, useCompression: %t",
              cfg.Transport.UseEncryption, cfg.Transport.UseCompression);
  auto [endpoints, resolved] = ResolveEndpoints(m, *xl_);
  if (!resolved) {
    (void)workConn->Close();  // nothing to do if closing fails
    return;
  }
  WrappedConn wrapped = wrapWorkConn(workConn, key);
  // Only logged, because wrapWorkConn has already closed the work connection.
  if (wrapped.err) {
    xl_->Errorf("wrap work connection: %v", wrapped.err);
    return;
  }
  plugin::client::ConnectionInfo info{.Conn = wrapped.stream, .UnderlyingConn = workConn};
  if (endpoints) {
    info.SrcAddr = endpoints->src;
    info.DstAddr = endpoints->dst;
    // A header needs both a configured version and a source address. It is built before the choice
    // below, so a plugin receives it in info, while for a local service it is written here.
    if (!cfg.Transport.ProxyProtocolVersion.empty()) {
      info.ProxyProtocolHeader = util::net::BuildProxyProtocolHeaderStruct(
          base::Addr("tcp", endpoints->src), base::Addr("tcp", endpoints->dst),
          cfg.Transport.ProxyProtocolVersion);
    }
  }
  // This copy keeps the plugin object alive until Handle returns, even if Close takes it out of
  // the proxy meanwhile.
  if (plugin::client::PluginPtr plugin = GetPlugin()) {
    xl_->Debugf("handle by plugin: %s", plugin->Name());
    plugin->Handle(ctx_, std::move(info));
    xl_->Debugf("handle by plugin finished");
    return;
  }
  // Declared before the dial so that each return below gives the compressors back, and on success
  // only after Join has finished with them. Without compression the function is empty and nothing
  // runs.
  Deferred recycle{std::move(wrapped.recycle)};
  base::ConnResult local =
      base::DialTCP(base::JoinHostPort(cfg.LocalIP, std::to_string(cfg.LocalPort)),
                    base::DialOptions{.timeout = kLocalDialTimeout});
  if (local.err) {
    (void)workConn->Close();  // nothing to do if closing fails
    xl_->Errorf("connect to local service [%s:%d] error: %v", cfg.LocalIP, cfg.LocalPort,
                local.err);
    return;
  }
  xl_->Debugf("join connections, localConn(l[%s] r[%s]) workConn(l[%s] r[%s])",
              local.conn->LocalAddr().String(), local.conn->RemoteAddr().String(),
              workConn->LocalAddr().String(), workConn->RemoteAddr().String());
  // Written straight to the local connection before the join starts, so the service reads the
  // header ahead of any visitor data. On failure nothing has been joined yet, so both connections
  // are closed here.
  if (info.ProxyProtocolHeader) {
    std::vector<uint8_t> header;
    base::Error err = platform::proxyproto::Format(*info.ProxyProtocolHeader, &header);
    if (!err) err = base::WriteAll(*local.conn, header).err;
    if (err) {
      (void)workConn->Close();    // nothing to do if closing fails
      (void)local.conn->Close();  // nothing to do if closing fails
      xl_->Errorf("write proxy protocol header to local conn error: %v", err);
      return;
    }
  }
  // Blocks this task until both directions have ended.
  vantik::io::JoinResult joined = vantik::io::Join(local.conn, wrapped.stream);
  xl_->Debugf("join connections closed");
  if (!joined.errs.empty()) xl_->Tracef("join connections errors: %v", joined.errs);
}

}  // namespace qev::client::proxy
