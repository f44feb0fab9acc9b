/*
 * Turns a connection to a proxy into a tunnel to the dialed address, or into an error without a
 * connection. The proxy exchanges take credentials and TLS settings from the dial metas in the
 * context, so the context must carry metas even when they hold neither. A `BindExchange` local
 * covers the blocking steps and ends before the tunnel reaches the caller, which lifts the
 * deadline. The HTTP variants share one CONNECT function, and the HTTPS one runs the plain HTTP
 * hook inside its TLS layer.
 */
#include "vantik/net/proxy.h"

#include "base/addr.h"
#include "base/bytes.h"
#include "base/format.h"
#include "base/json/base64.h"
#include "platform/http/response.h"
#include "platform/ntlm/ntlm.h"
#include "platform/socks5/client.h"
#include "vantik/net/shared_conn.h"

namespace qev::vantik::net {
namespace {

namespace http = platform::http;

// The meta holds an `optional<ProxyAuth>`, not a bare `ProxyAuth`. The pointer form of `any_cast`
// gives null for another type, so a missing, mistyped or empty value all mean no credentials.
std::optional<ProxyAuth> AuthOf(const base::Context& ctx) {
  const std::any* v = GetDialMetasFromContext(ctx)->Value(dialMetaKey::proxyAuth);
  if (!v) return std::nullopt;
  auto* auth = std::any_cast<std::optional<ProxyAuth>>(v);
  return auth ? *auth : std::nullopt;
}

std::string Base64(std::span<const uint8_t> data) {
  std::string out;
  base::json::AppendBase64(out, data);
  return out;
}

// The connection after a response: bytes read past its head come first.
base::ConnPtr WithLeftover(base::ConnPtr conn, const std::string& leftover) {
  // The wrapper is needed only when something was read too far; otherwise the connection passes
  // through as it is.
  if (leftover.empty()) return conn;
  auto shared = std::make_shared<SharedConn>(std::move(conn));
  (void)shared->ResetBuf(base::AsBytes(leftover));  // never fails
  return shared;
}

// `status` stays 0 when `err` is set, so callers test `err` first.
struct [[nodiscard]] Exchange {
  int status = 0;
  std::string proxy_authenticate;
  base::ConnPtr conn;  // carries the bytes read past the response
  base::Error err;
};

// One CONNECT request for `addr` and its response.
Exchange Connect(base::ConnPtr conn, const std::string& addr, http::Headers extra) {
  http::Headers headers = {{"Host", addr}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  if (base::Error err = http::WriteRequest(*conn, "CONNECT", addr, headers))
    return {0, {}, conn, err};
  http::ResponseResult r = http::ReadResponse(*conn, true);
  if (r.err) return {0, {}, conn, r.err};
  return {r.response.status,
          r.response.Header("Proxy-Authenticate"),
          WithLeftover(std::move(conn), r.leftover),
          {}};
}

// Must run while `bound` is alive, since `Result` replaces the error when the context was
// canceled. A failure drops the connection from the result.
HookResult Done(const base::Context& ctx, base::ConnPtr conn, const BindExchange& bound,
                base::Error err) {
  if (err) return {ctx, nullptr, bound.Result(err)};
  return {ctx, std::move(conn), {}};
}

}  // namespace

HookResult socks5ProxyAfterHook(const base::Context& ctx, base::ConnPtr conn,
                                const std::string& addr) {
  std::optional<ProxyAuth> auth = AuthOf(ctx);
  platform::socks5::Auth creds;
  if (auth) creds = {auth->Username, auth->Passwd};
  BindExchange bound(ctx, *conn);
  base::Error err = platform::socks5::Connect(*conn, addr, auth ? &creds : nullptr);
  // `conn` is copied, not moved: the destructor of `bound` still uses the connection after `Done`
  // has dropped its own pointer on failure.
  return Done(ctx, conn, bound, err);
}

HookResult httpProxyAfterHook(const base::Context& ctx, base::ConnPtr conn,
                              const std::string& addr) {
  http::Headers headers = {{"User-Agent", "Mozilla/5.0"}};
  if (std::optional<ProxyAuth> auth = AuthOf(ctx)) {
    // The first colon ends the user name, so a password may contain colons: `user` and `se:cret`
    // are sent as `user:se:cret`.
    headers.emplace_back("Proxy-Authorization",
                         "Basic " + Base64(base::AsBytes(auth->Username + ":" + auth->Passwd)));
  }
  BindExchange bound(ctx, *conn);
  Exchange ex = Connect(conn, addr, std::move(headers));
  // Only 200 opens the tunnel; other 2xx codes are refused too.
  if (!ex.err && ex.status != 200) {
    ex.err = base::Errorf("DialTcpByHttpProxy error, StatusCode [%d]", ex.status);
  }
  return Done(ctx, ex.conn, bound, ex.err);
}

HookResult httpsProxyAfterHook(const base::Context& ctx, base::ConnPtr conn,
                               const std::string& addr, const std::string& proxyAddr) {
  platform::tls::ClientConfig settings;
  if (const std::any* v = GetDialMetasFromContext(ctx)->Value(dialMetaKey::proxyTLSConfig)) {
    if (auto* given = std::any_cast<platform::tls::ClientConfig>(v)) settings = *given;
  }
  // `localhost:8443` gives `localhost`; an address that cannot be split is used whole.
  if (settings.server_name.empty()) {
    base::HostPort hp = base::SplitHostPort(proxyAddr);
    settings.server_name = hp.err ? proxyAddr : hp.host;
  }
  platform::tls::TLSConnPtr tls = platform::tls::Client(conn, settings);
  base::Error err;
  {
    // The block ends this guard before `httpProxyAfterHook` binds the same TLS connection with its
    // own. `Result` is applied inside, so a cancellation is already in the error that gets wrapped
    // below.
    BindExchange bound(ctx, *tls);
    err = bound.Result(tls->Handshake());
  }
  if (err) return {ctx, nullptr, base::Errorf("TLS handshake with HTTPS proxy: %w", err)};
  HookResult r = httpProxyAfterHook(ctx, tls, addr);
  if (r.err) (void)tls->Close();  // nothing to do if closing fails
  return r;
}

HookResult ntlmHTTPProxyAfterHook(const base::Context& ctx, base::ConnPtr conn,
                                  const std::string& addr) {
  std::optional<ProxyAuth> auth = AuthOf(ctx);
  http::Headers headers;
  if (auth) {
    headers.emplace_back("Proxy-Authorization",
                         "Negotiate " + Base64(platform::ntlm::NewNegotiateMessage()));
  }
  BindExchange bound(ctx, *conn);
  Exchange ex = Connect(conn, addr, std::move(headers));
  // `Negotiate ` is 10 characters, the part `substr(10)` skips. A bare `Negotiate` or another
  // scheme falls through to the status error.
  if (!ex.err && auth && ex.status == 407 && ex.proxy_authenticate.size() >= 10 &&
      ex.proxy_authenticate.starts_with("Negotiate ")) {
    std::vector<uint8_t> challenge;
    base::Error err = base::json::DecodeBase64(ex.proxy_authenticate.substr(10), &challenge);
    platform::ntlm::AuthenticateResult answer;
    if (!err) {
      answer = platform::ntlm::ProcessChallenge(challenge, auth->Username, auth->Passwd);
      err = answer.err;
    }
    if (err) return Done(ctx, nullptr, bound, err);
    // NTLM authenticates a connection, so the answer must travel on the same one. `ex.conn` is
    // used because it also keeps bytes read past the first response.
    ex = Connect(ex.conn, addr, {{"Proxy-Authorization", "Negotiate " + Base64(answer.message)}});
  }
  // Judges the second response if a challenge was answered, otherwise the first.
  if (!ex.err && ex.status != 200) {
    ex.err = base::Errorf("DialTcpByNTLMHttpProxy error, StatusCode [%d]", ex.status);
  }
  return Done(ctx, ex.conn, bound, ex.err);
}

// Unlike the HTTPS proxy hook, this one derives no server name; the settings go through as given.
base::ConnPtr tlsAfterHook(base::ConnPtr conn, const platform::tls::ClientConfig& settings) {
  return platform::tls::Client(std::move(conn), settings);
}

}  // namespace qev::vantik::net
