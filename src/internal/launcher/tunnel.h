// The seam between the launcher and the embedded tunnel client: what the supervisor needs of a
// running client, and the factory that makes one from a configuration.
//
// The real factory turns a `QEVCConfig` into the tunnel client through the configuration
// services (its TOML text loaded strictly, completed, filtered, validated with no unsafe feature
// allowed, placed in a configuration source with no store) and builds the client service; tests
// pass scripted stand-ins.
//
// `Run` blocks until the client has ended: when its context ends, after `GracefulClose`, or on a
// fatal error of the client. `GracefulClose` may be called from any task, at any time, also
// before `Run` and more than once.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "internal/launcher/builder.h"

namespace qev::launcher {

class TunnelService {
 public:
  virtual ~TunnelService() = default;
  virtual base::Error Run(const base::Context& ctx) = 0;
  // Ends the client, letting work in progress finish for up to `drain`.
  virtual void GracefulClose(base::Duration drain) = 0;
};

struct [[nodiscard]] TunnelServiceResult {
  std::shared_ptr<TunnelService> svc;
  base::Error err;
};

// Makes the client of one configuration; the program's is qevc::NewTunnelFactory.
using TunnelFactory = std::function<TunnelServiceResult(const QEVCConfig&)>;

}  // namespace qev::launcher
