/*
 * Enters the constructors of the client plugins under the type names that proxy records use, so
 * that a proxy's Run can have its plugin made from the name alone.
 */
#include "client/proxy/plugins.h"

#include <mutex>
#include <string>

#include "pkg/config/v1/plugin.h"
#include "pkg/plugin/client/bridge.h"
#include "pkg/plugin/client/http_proxy.h"
#include "pkg/plugin/client/plugin.h"
#include "pkg/plugin/client/relay.h"
#include "pkg/plugin/client/static_file.h"

namespace qev::client::proxy {

void RegisterPlugins() {
  static std::once_flag once;
  // Repeated calls do nothing, and a call that comes while the first is still at work waits for
  // it, so the registrations are done whenever RegisterPlugins returns.
  std::call_once(once, [] {
    namespace pc = plugin::client;
    namespace v1 = config::v1;
    pc::Register(std::string(v1::PluginHTTP2HTTP), pc::NewHTTP2HTTPPlugin);
    pc::Register(std::string(v1::PluginHTTP2HTTPS), pc::NewHTTP2HTTPSPlugin);
    pc::Register(std::string(v1::PluginHTTPProxy), pc::NewHTTPProxyPlugin);
    pc::Register(std::string(v1::PluginHTTPS2HTTP), pc::NewHTTPS2HTTPPlugin);
    pc::Register(std::string(v1::PluginHTTPS2HTTPS), pc::NewHTTPS2HTTPSPlugin);
    pc::Register(std::string(v1::PluginSocks5), pc::NewSocks5Plugin);
    pc::Register(std::string(v1::PluginStaticFile), pc::NewStaticFilePlugin);
    pc::Register(std::string(v1::PluginTLS2Raw), pc::NewTLS2RawPlugin);
    pc::Register(std::string(v1::PluginUnixDomainSocket), pc::NewUnixDomainSocketPlugin);
  });
}

}  // namespace qev::client::proxy
