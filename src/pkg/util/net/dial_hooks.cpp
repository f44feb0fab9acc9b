/*
 * Each function packs its arguments into a closure that runs once a connection exists and answers
 * with a connection for the next step, or with a null one and an error. The marker closure hands
 * back the connection it was given, while the WebSocket closure puts the handshake's connection in
 * its place.
 */
#include "pkg/util/net/dial_hooks.h"
#include "base/mutex.h"

#include <memory>
#include <mutex>

#include "base/url/url.h"
#include "platform/websocket/websocket.h"

namespace qev::util::net {

using vantik::net::HookResult;

vantik::net::AfterHookFunc DialHookCustomTLSHeadByte(bool enableTLS,
                                                     bool disableCustomTLSHeadByte) {
  return [enableTLS, disableCustomTLSHeadByte](const base::Context& ctx, base::ConnPtr conn,
                                               const std::string&) -> HookResult {
    if (enableTLS && !disableCustomTLSHeadByte) {
      uint8_t marker = CustomTLSFirstByte;
      base::IoResult w = conn->Write({&marker, 1});
      if (w.err) return {ctx, nullptr, w.err};
    }
    return {ctx, std::move(conn), {}};
  };
}

vantik::net::AfterHookFunc DialHookWebsocket(std::string protocol, std::string host) {
  struct State {
    base::Mutex mu;
    std::string protocol, host;
  };
  // The closure captures the pointer, so copies of one hook share this state and its mutex.
  auto state = std::make_shared<State>();
  state->protocol = std::move(protocol);
  state->host = std::move(host);
  return
      [state](const base::Context& ctx, base::ConnPtr conn, const std::string& addr) -> HookResult {
        std::string location;
        {
          base::MutexLock lock(state->mu);
          if (state->protocol != "wss") state->protocol = "ws";
          if (state->host.empty()) state->host = addr;
          location = state->protocol + "://" + state->host + "/~!qev";
        }
        base::url::ParseResult url = base::url::Parse(location);
        if (url.err) return {ctx, nullptr, url.err};
        // The origin is "http" for "wss" too.
        std::string origin = "http://" + url.url.host;
        if (base::url::ParseResult o = base::url::Parse(origin); o.err)
          return {ctx, nullptr, o.err};
        platform::websocket::ClientResult ws;
        {
          vantik::net::BindExchange bound(ctx, *conn);
          ws = platform::websocket::Client(conn, url.url.host, url.url.RequestURI(), origin);
          // Taken while the binding still lives; it ends with this block, before the connection is
          // handed on.
          ws.err = bound.Result(ws.err);
        }
        if (ws.err) return {ctx, nullptr, ws.err};
        return {ctx, ws.conn, {}};
      };
}

}  // namespace qev::util::net
