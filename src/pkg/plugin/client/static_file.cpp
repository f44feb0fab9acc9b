/*
 * Builds one HTTP router when the plugin is made and gives it to a ListenerServer, which runs it
 * for every connection that Handle queues. A GET under the prefix passes the credential check,
 * then gzip, prefix removal and the file server over LocalPath.
 */
#include "pkg/plugin/client/static_file.h"

#include "pkg/plugin/client/http_proxy.h"
#include "pkg/plugin/client/options.h"
#include "pkg/util/net/conn.h"
#include "pkg/util/net/http.h"
#include "platform/http/fileserver.h"
#include "platform/http/router.h"

namespace qev::plugin::client {

namespace http = platform::http;

namespace {

http::HandlerPtr NewFileRouter(const config::v1::StaticFilePluginOptions& opts,
                               base::Clock* clock) {
  // A StripPrefix of "files" gives "/files/", so "/files/a.txt" names a.txt in LocalPath. The
  // closing slash keeps "/filesystem" from matching.
  std::string prefix = opts.StripPrefix.empty() ? "/" : "/" + opts.StripPrefix + "/";
  auto router = std::make_shared<http::Router>();
  auto auth = util::net::NewHTTPAuthMiddleware(opts.HTTPUser, opts.HTTPPassword, clock);
  auth->SetAuthFailDelay(kAuthFailDelay);
  // The capture shares ownership of auth, which must outlive this function.
  router->Use([auth](http::HandlerPtr next) { return auth->Middleware(std::move(next)); });
  router->PathPrefix(prefix).Methods({"GET"}).Handler(util::net::MakeHTTPGzipHandler(
      http::StripPrefix(prefix, http::FileServer(http::Dir(opts.LocalPath)))));
  return router;
}

}  // namespace

StaticFilePlugin::StaticFilePlugin(const config::v1::StaticFilePluginOptions& opts,
                                   base::Clock* clock)
    : server_(http::ServerOptions{.handler = NewFileRouter(opts, clock),
                                  .read_header_timeout = kReadHeaderTimeout,
                                  .task_options = {.small = true}}) {}

void StaticFilePlugin::Handle(const base::Context&, ConnectionInfo info) {
  server_.Put(util::net::WrapReadWriteCloserToConn(info.Conn, info.UnderlyingConn));
}

CreateResult NewStaticFilePlugin(const PluginContext&,
                                 const std::shared_ptr<config::v1::ClientPluginOptions>& options) {
  auto [opts, err] = internal::OptionsAs<config::v1::StaticFilePluginOptions>(options);
  // Options of another type end here, before opts is dereferenced.
  if (err) return {nullptr, err};
  return {std::make_shared<StaticFilePlugin>(*opts), {}};
}

}  // namespace qev::plugin::client
