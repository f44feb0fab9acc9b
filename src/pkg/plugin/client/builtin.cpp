#include "pkg/plugin/client/builtin.h"

#include <mutex>
#include <string>

#include "pkg/config/v1/plugin.h"
#include "pkg/plugin/client/bridge.h"
#include "pkg/plugin/client/http_proxy.h"
#include "pkg/plugin/client/relay.h"
#include "pkg/plugin/client/static_file.h"
#include "pkg/plugin/client/virtual_net.h"

namespace qev::plugin::client {

void RegisterBuiltinPlugins() {
  static std::once_flag once;
  std::call_once(once, [] {
    namespace v1 = config::v1;
    Register(std::string(v1::PluginHTTP2HTTP), NewHTTP2HTTPPlugin);
    Register(std::string(v1::PluginHTTP2HTTPS), NewHTTP2HTTPSPlugin);
    Register(std::string(v1::PluginHTTPProxy), NewHTTPProxyPlugin);
    Register(std::string(v1::PluginHTTPS2HTTP), NewHTTPS2HTTPPlugin);
    Register(std::string(v1::PluginHTTPS2HTTPS), NewHTTPS2HTTPSPlugin);
    Register(std::string(v1::PluginSocks5), NewSocks5Plugin);
    Register(std::string(v1::PluginStaticFile), NewStaticFilePlugin);
    Register(std::string(v1::PluginTLS2Raw), NewTLS2RawPlugin);
    Register(std::string(v1::PluginUnixDomainSocket), NewUnixDomainSocketPlugin);
    Register(std::string(v1::PluginVirtualNet), NewVirtualNetPlugin);
  });
}

}  // namespace qev::plugin::client
