// The "static_file" plugin: the proxy's work connections get the files of a local folder over
// HTTP GET, optionally behind Basic credentials (401 after 200 ms when they fail), compressed
// with gzip for clients that accept it.
//
// Paths under the prefix ("/" + `stripPrefix` + "/", or "/") name files of `localPath`; the path
// is decoded and cleaned before it reaches the folder, so that no request ("..", encoded
// slashes) reads outside it. Symbolic links inside the folder are followed.
//
// `Handle` only queues the connection for the plugin's HTTP server; `Close` closes the server,
// its connections and those still queued. Safe from any number of tasks at once.
#pragma once

#include <memory>

#include "base/clock.h"
#include "pkg/config/v1/plugin.h"
#include "pkg/plugin/client/plugin.h"
#include "pkg/plugin/client/serving.h"

namespace qev::plugin::client {

class StaticFilePlugin final : public Plugin {
 public:
  // `clock` times the failure delay (the real clock when null) and must outlive the plugin.
  explicit StaticFilePlugin(const config::v1::StaticFilePluginOptions& opts,
                            base::Clock* clock = nullptr);
  base::Error Close() override { return server_.Close(); }
  void Handle(const base::Context& ctx, ConnectionInfo info) override;
  std::string Name() const override { return std::string(config::v1::PluginStaticFile); }

 private:
  ListenerServer server_;
};

CreateResult NewStaticFilePlugin(const PluginContext& ctx,
                                 const std::shared_ptr<config::v1::ClientPluginOptions>& options);

}  // namespace qev::plugin::client
