// Outgoing stream connections for the whole system: `DialContext` opens a TCP or KCP
// connection (directly, or to a proxy) and passes it through a chain of after-hooks, each of
// which may replace it: a proxy exchange, a marker byte, a WebSocket handshake, a TLS client.
//
//   auto [conn, err] = net::DialContext(ctx, "relay.example:7000",
//                                       {net::WithProxy("http", "proxy:3128"),
//                                        net::WithTLSConfig(tls), net::WithTimeout(10s)});
//
// Hooks run in ascending priority (equal priorities in the order they were added) and each gets
// the target given to DialContext, never the proxy's address. When a hook fails, the connection
// handed to it is closed and only its error is returned. The proxy hooks of `WithProxy` run at
// priority 0, the TLS hook of `WithTLSConfig` last.
//
// A TCP connect that still waits after a second gets a fresh one beside it, each second, and the
// first to connect wins (base/staggered_connect.h). The dial's `timeout` bounds the connect, and
// what is left of it bounds the proxy exchanges and every other hook that runs an exchange through
// `BindExchange`: a proxy that accepts and never answers fails the dial within its time-out. The
// dial's context ends them early.
//
// Each dial has its own settings and its own metadata (`DialMetas`), carried in the context the
// hooks receive; options are immutable values that any number of dials may share at once.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/net.h"
#include "base/signal.h"
#include "base/task.h"
#include "platform/tls/tls.h"

namespace qev::vantik::net {

// Credentials for a proxy.
struct ProxyAuth {
  std::string Username;
  std::string Passwd;
  bool operator==(const ProxyAuth&) const = default;
};

struct [[nodiscard]] HookResult {
  base::Context ctx;
  base::ConnPtr conn;
  base::Error err;
};

// Turns the connection into the next one; gets the dial's context and the dial's target.
using AfterHookFunc = std::function<HookResult(const base::Context& ctx, base::ConnPtr conn,
                                               const std::string& addr)>;
struct AfterHook {
  uint64_t Priority = 0;
  AfterHookFunc Hook;
};

// Runs before any connection exists, to put values into the dial's metadata.
using BeforeHookFunc =
    std::function<base::Context(const base::Context& ctx, const std::string& addr)>;
struct BeforeHook {
  BeforeHookFunc Hook;
};

// The settings of one dial, built fresh for every call.
struct dialOptions {
  std::string proxyType;  // "http", "https", "socks5", "ntlm"; empty without a proxy
  std::string proxyAddr;  // host:port of the proxy; empty: no proxy
  std::string protocol = "tcp";
  std::string laddr;  // local IP to bind the TCP socket to; empty: any
  base::Duration timeout = std::chrono::seconds(30);
  base::Duration keepAlive{};  // handed to the socket layer unchanged
  // Replaces the built-in connect when set; no option of this system sets it.
  std::function<base::ConnResult(const base::Context& ctx, const std::string& addr)> dialer;
  std::vector<AfterHook> afterHooks;
  std::vector<BeforeHook> beforeHooks;
  // Given the send probe of the TCP connection (nullptr for another kind) once it is connected.
  std::function<void(base::TCPSendProbePtr)> probeSink;
};

// One setting of a dial. Immutable; may be reused for any number of dials.
class DialOption {
 public:
  explicit DialOption(std::function<void(dialOptions&)> fn)
      : fn_(std::make_shared<const std::function<void(dialOptions&)>>(std::move(fn))) {}
  void apply(dialOptions& o) const { (*fn_)(o); }

 private:
  std::shared_ptr<const std::function<void(dialOptions&)>> fn_;
};

DialOption newFuncDialOption(std::function<void(dialOptions&)> fn);

// The accepted proxy types, in this order.
inline const std::vector<std::string> supportedProxyTypes = {"socks5", "http", "https", "ntlm"};

// Both empty: nothing. Otherwise the proxy's type and address, and for a known type its
// exchange as an after-hook of priority 0.
DialOption WithProxy(std::string proxyType, std::string proxyAddr);
// The proxy's credentials (or none) for the proxy hooks.
DialOption WithProxyAuth(std::optional<ProxyAuth> auth);
// A TLS client over the connection as the last hook; nothing without settings.
DialOption WithTLSConfig(std::optional<platform::tls::ClientConfig> config);
DialOption WithTLSConfigAndPriority(uint64_t priority,
                                    std::optional<platform::tls::ClientConfig> config);
DialOption WithProtocol(std::string protocol);
DialOption WithLocalAddr(std::string laddr);
DialOption WithTimeout(base::Duration timeout);
DialOption WithKeepAlive(base::Duration keepAlive);
DialOption WithAfterHook(AfterHook hook);
// Hands `sink` the send probe (base/net.h) of the connection the dial makes, before any hook
// runs over it: nullptr when it is not TCP. With a proxy, the probe is of the connection to the
// proxy. A dial that fails hands nothing.
DialOption WithSendProbe(std::function<void(base::TCPSendProbePtr)> sink);

base::ConnResult DialContext(const base::Context& ctx, const std::string& addr,
                             const std::vector<DialOption>& options);
// DialContext with a context that never ends.
base::ConnResult Dial(const std::string& addr, const std::vector<DialOption>& options);

// The keys of a dial's metadata.
enum class dialMetaKey { proxyAuth, proxyTLSConfig };

// The values one dial's hooks share: "proxyAuth" holds a std::optional<ProxyAuth>,
// "proxyTLSConfig" a platform::tls::ClientConfig.
class DialMetas {
 public:
  // The stored value, or nullptr.
  const std::any* Value(dialMetaKey key) const;
  void Set(dialMetaKey key, std::any value) { values_[key] = std::move(value); }

 private:
  std::map<dialMetaKey, std::any> values_;
};

// The metadata of the dial `ctx` belongs to; a context of no dial yields a new empty map that
// belongs to no context (values written into it are lost).
std::shared_ptr<DialMetas> GetDialMetasFromContext(const base::Context& ctx);

struct [[nodiscard]] ProxyURL {
  std::string proxyType;
  std::string proxyAddr;
  std::optional<ProxyAuth> auth;
  base::Error err;
};

// The proxy type (the URL's scheme, lower case), address (host and port as written) and
// credentials of a proxy URL; an empty text gives no proxy. Any other text without a host (such
// as "proxy.corp:3128", whose scheme would be "proxy.corp") fails with an error that names
// `setting`, where the text came from, rather than leaving the dial to go past the proxy.
ProxyURL ParseProxyURL(std::string_view text, std::string_view setting = "transport.proxyURL");

// Bounds an exchange over `conn` by the dial's context: while it lives, the connection's
// deadline is that of `ctx`, and the end of `ctx` wakes a blocked call at once. It clears the
// deadline when it ends, so the connection carries on without one. `conn` must outlive it.
class BindExchange {
 public:
  BindExchange(const base::Context& ctx, base::Conn& conn);
  ~BindExchange();
  BindExchange(const BindExchange&) = delete;
  BindExchange& operator=(const BindExchange&) = delete;

  // `err` as the exchange's result: when the context was cancelled, the cancellation.
  base::Error Result(base::Error err) const;

 private:
  base::Context ctx_;
  base::Conn& conn_;
  base::DoneSignal finished_;
  base::Task watcher_;  // moves the deadline into the past when ctx_ ends early
};

}  // namespace qev::vantik::net
