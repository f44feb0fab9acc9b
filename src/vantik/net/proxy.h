// The after-hooks of this package (internal): the proxy exchanges installed by `WithProxy` and
// the TLS client of `WithTLSConfig`. Each has the AfterHookFunc form and returns the context it
// was given. The proxy exchanges run under `BindExchange` with the dial's context.
#pragma once

#include <string>

#include "platform/tls/tls.h"
#include "vantik/net/dial.h"

namespace qev::vantik::net {

// SOCKS5 CONNECT to `addr` over `conn`, with the dial's credentials when it has some.
HookResult socks5ProxyAfterHook(const base::Context& ctx, base::ConnPtr conn,
                                const std::string& addr);
// HTTP CONNECT to `addr` over `conn`, with Basic credentials when the dial has some.
HookResult httpProxyAfterHook(const base::Context& ctx, base::ConnPtr conn,
                              const std::string& addr);
// TLS to the proxy at `proxyAddr`, then HTTP CONNECT inside it.
HookResult httpsProxyAfterHook(const base::Context& ctx, base::ConnPtr conn,
                               const std::string& addr, const std::string& proxyAddr);
// HTTP CONNECT with NTLM authentication in the "Negotiate" scheme.
HookResult ntlmHTTPProxyAfterHook(const base::Context& ctx, base::ConnPtr conn,
                                  const std::string& addr);
// A TLS client over `conn`; its handshake runs on the first read or write.
base::ConnPtr tlsAfterHook(base::ConnPtr conn, const platform::tls::ClientConfig& settings);

}  // namespace qev::vantik::net
