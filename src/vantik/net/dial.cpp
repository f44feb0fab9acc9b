#include "vantik/net/dial.h"

#include <algorithm>

#include "base/addr.h"
#include "base/format.h"
#include "base/net.h"
#include "base/staggered_connect.h"
#include "base/url/url.h"
#include "platform/kcp/session.h"
#include "vantik/net/proxy.h"

namespace qev::vantik::net {
namespace {

// The context key of a dial's metadata; its address is known to this file only.
const char kMetaKey = 0;

struct MetasHolder {
  std::shared_ptr<DialMetas> metas;
};

// The most bytes a connection to the server keeps unsent in the kernel (by default it grows to
// megabytes): beyond it, what waits, waits in the multiplexer's queue, where game traffic goes
// ahead of bulk, and a game frame behind a download waits for at most this much (21 ms at 50
// Mbit/s). What is in flight does not count, so the link's rate does not depend on it; smaller
// bounds (32 KiB) left too little for a writer that is late by a few milliseconds, and a single
// transfer lost a quarter of its rate on the emulated 40 ms link.
constexpr int kUnsentLimit = 128 * 1024;

std::optional<base::IPPort> ResolveLocalAddr(const std::string& laddr) {
  // An IPv6 address needs its brackets before the empty port.
  base::ResolveAddrResult r = base::ResolveTCPAddr(base::JoinHostPort(laddr, ""));
  if (r.err) return std::nullopt;  // ignored: the dial goes ahead from any local address
  return r.addr;
}

base::ConnResult DialKCPServer(const std::string& target) {
  platform::kcp::Config c;
  c.stream_mode = true;
  c.write_delay = true;
  c.nodelay = 1;
  c.interval_ms = 20;
  c.resend = 2;
  c.congestion_control = false;
  c.send_window = 128;
  c.receive_window = 512;
  c.mtu = 1350;
  c.ack_no_delay = false;
  c.socket_buffer_bytes = 4194304;
  platform::kcp::SessionResult s = platform::kcp::Dial(target, c);
  return {s.session, s.err};
}

base::ConnResult Connect(const base::Context& ctx, const std::string& target,
                         const dialOptions& o) {
  if (o.dialer) return o.dialer(ctx, target);
  if (o.protocol == "kcp") return DialKCPServer(target);
  if (o.protocol != "tcp") return {nullptr, base::Errorf("unsupport protocol: %s", o.protocol)};
  base::DialOptions d;
  d.timeout = o.timeout;
  d.keep_alive = o.keepAlive;
  d.unsent_limit = kUnsentLimit;
  d.ctx = ctx;
  if (!o.laddr.empty()) d.local_addr = ResolveLocalAddr(o.laddr);
  // A connect that waits gets a fresh one beside it each second, so that after an outage the
  // connection is made at the path's return, not at the system's next retransmission.
  return base::DialTCPStaggered(target, d);
}

}  // namespace

DialOption newFuncDialOption(std::function<void(dialOptions&)> fn) {
  return DialOption(std::move(fn));
}

DialOption WithProxy(std::string proxyType, std::string proxyAddr) {
  return newFuncDialOption([proxyType, proxyAddr](dialOptions& o) {
    if (proxyType.empty() && proxyAddr.empty()) return;
    o.proxyType = proxyType;
    o.proxyAddr = proxyAddr;
    AfterHookFunc hook;
    if (proxyType == "http") hook = httpProxyAfterHook;
    if (proxyType == "socks5") hook = socks5ProxyAfterHook;
    if (proxyType == "ntlm") hook = ntlmHTTPProxyAfterHook;
    if (proxyType == "https") {
      hook = [proxyAddr](const base::Context& ctx, base::ConnPtr conn, const std::string& addr) {
        return httpsProxyAfterHook(ctx, std::move(conn), addr, proxyAddr);
      };
    }
    if (hook) o.afterHooks.push_back({0, std::move(hook)});
  });
}

DialOption WithProxyAuth(std::optional<ProxyAuth> auth) {
  return newFuncDialOption([auth](dialOptions& o) {
    o.beforeHooks.push_back({[auth](const base::Context& ctx, const std::string&) {
      GetDialMetasFromContext(ctx)->Set(dialMetaKey::proxyAuth, auth);
      return ctx;
    }});
  });
}

DialOption WithTLSConfig(std::optional<platform::tls::ClientConfig> config) {
  return WithTLSConfigAndPriority(UINT64_MAX, std::move(config));
}

DialOption WithTLSConfigAndPriority(uint64_t priority,
                                    std::optional<platform::tls::ClientConfig> config) {
  return newFuncDialOption([priority, config](dialOptions& o) {
    if (!config) return;
    o.afterHooks.push_back(
        {priority, [config](const base::Context& ctx, base::ConnPtr conn, const std::string&) {
           return HookResult{ctx, tlsAfterHook(std::move(conn), *config), {}};
         }});
  });
}

DialOption WithProtocol(std::string protocol) {
  return newFuncDialOption([protocol](dialOptions& o) { o.protocol = protocol; });
}

DialOption WithLocalAddr(std::string laddr) {
  return newFuncDialOption([laddr](dialOptions& o) { o.laddr = laddr; });
}

DialOption WithTimeout(base::Duration timeout) {
  return newFuncDialOption([timeout](dialOptions& o) { o.timeout = timeout; });
}

DialOption WithKeepAlive(base::Duration keepAlive) {
  return newFuncDialOption([keepAlive](dialOptions& o) { o.keepAlive = keepAlive; });
}

DialOption WithAfterHook(AfterHook hook) {
  return newFuncDialOption([hook](dialOptions& o) { o.afterHooks.push_back(hook); });
}

DialOption WithSendProbe(std::function<void(base::TCPSendProbePtr)> sink) {
  return newFuncDialOption([sink](dialOptions& o) { o.probeSink = sink; });
}

const std::any* DialMetas::Value(dialMetaKey key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::shared_ptr<DialMetas> GetDialMetasFromContext(const base::Context& ctx) {
  auto holder = std::static_pointer_cast<const MetasHolder>(ctx.Value(&kMetaKey));
  if (!holder || !holder->metas) return std::make_shared<DialMetas>();
  return holder->metas;
}

base::ConnResult DialContext(const base::Context& parent, const std::string& addr,
                             const std::vector<DialOption>& options) {
  dialOptions o;
  for (const DialOption& opt : options) opt.apply(o);

  // The time-out covers the connect, and what is left of it the exchanges of the hooks.
  base::Context bounded = parent;
  base::CancelFunc cancel = [] {};
  if (o.timeout > base::Duration::zero()) {
    std::tie(bounded, cancel) = base::WithTimeout(parent, o.timeout);
  }
  struct CancelAtEnd {
    base::CancelFunc& f;
    ~CancelAtEnd() { f(); }
  } cancel_at_end{cancel};

  auto holder = std::make_shared<MetasHolder>();
  holder->metas = std::make_shared<DialMetas>();
  base::Context ctx = base::WithValue(bounded, &kMetaKey, holder);
  for (const BeforeHook& h : o.beforeHooks) ctx = h.Hook(ctx, addr);

  if (!o.proxyAddr.empty() && std::find(supportedProxyTypes.begin(), supportedProxyTypes.end(),
                                        o.proxyType) == supportedProxyTypes.end()) {
    return {nullptr,
            base::Errorf("ProxyType must be http, https, socks5 or ntlm, not [%s]", o.proxyType)};
  }
  const std::string& target = o.proxyAddr.empty() ? addr : o.proxyAddr;
  base::ConnResult c = Connect(ctx, target, o);
  if (c.err) return {nullptr, c.err};

  std::stable_sort(o.afterHooks.begin(), o.afterHooks.end(),
                   [](const AfterHook& a, const AfterHook& b) { return a.Priority < b.Priority; });
  base::ConnPtr conn = std::move(c.conn);
  base::TCPSendProbePtr probe = o.probeSink ? base::NewTCPSendProbe(conn) : nullptr;
  for (const AfterHook& h : o.afterHooks) {
    HookResult r = h.Hook(ctx, conn, addr);
    if (r.err) {
      (void)conn->Close();  // nothing to do if closing fails
      return {nullptr, r.err};
    }
    ctx = r.ctx;
    conn = std::move(r.conn);
  }
  if (o.probeSink) o.probeSink(std::move(probe));
  return {conn, {}};
}

base::ConnResult Dial(const std::string& addr, const std::vector<DialOption>& options) {
  return DialContext(base::Background(), addr, options);
}

ProxyURL ParseProxyURL(std::string_view text, std::string_view setting) {
  if (text.empty()) return {};
  base::url::ParseResult r = base::url::Parse(text);
  if (r.err) return {{}, {}, std::nullopt, r.err};
  ProxyURL out;
  out.proxyType = r.url.scheme;
  out.proxyAddr = r.url.host;
  if (r.url.user) out.auth = ProxyAuth{r.url.user->username, r.url.user->password};
  if (out.proxyAddr.empty()) {
    return {{},
            {},
            std::nullopt,
            base::Errorf("invalid %s %q: the proxy host is missing (write it as "
                         "scheme://host:port, such as http://proxy.example:3128)",
                         setting, text)};
  }
  return out;
}

}  // namespace qev::vantik::net
