// The launcher's real tunnel client behind the seam of tunnel.h: a configuration becomes the
// embedded client service exactly as a configuration file would pass through the configuration
// services, but from the text in memory and without a file, a store or unsafe features.
//
// The generated TOML text is loaded strictly ("invalid generated config: %w" on failure), the
// client-wide settings completed ("invalid common config: %w"), the proxies filtered by the
// start list and their enabled flag and completed, everything validated with no unsafe feature
// allowed (a warning is printed as the launcher message "WARNING: %v\n"; an error is returned as
// it stands), and the records placed in a fresh configuration source ("failed to set config
// source: %w") inside an aggregator with no store. So the client never reads a file, never
// persists a store, offers no admin or metrics server and runs no unsafe feature, whatever the
// service sends.
//
// Safe from any number of tasks; `console` must outlive the factory.
#pragma once

#include <string>
#include <string_view>

#include "client/service.h"
#include "internal/launcher/builder.h"
#include "internal/launcher/tunnel.h"

namespace qev::launcher {
class Console;
}

namespace qev::launcher::qevc {

struct [[nodiscard]] OptionsResult {
  client::ServiceOptions options;
  base::Error err;
};

// The service options of a configuration; `default_server_name` as for toTOML.
OptionsResult BuildServiceOptions(const QEVCConfig& config, std::string_view default_server_name,
                                  Console& console);

// newTunnelService: the client service of a configuration.
TunnelServiceResult newTunnelService(const QEVCConfig& config, std::string_view default_server_name,
                                     Console& console);

// The factory of the program: newTunnelService with the given settings.
TunnelFactory NewTunnelFactory(std::string default_server_name, Console* console);

}  // namespace qev::launcher::qevc
