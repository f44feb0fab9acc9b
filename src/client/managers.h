// What a control session is made with besides its connection: the proxy manager and the visitor
// manager (declared beside their definitions, client/proxy/manager.h and
// client/visitor/manager.h), and the virtual-network controller as the service sees it.
//
// A `Control` (control.h) owns one proxy manager and one visitor manager, made by
// `NewProxyManager` and `NewVisitorManager` when it is built and closed when its session ends.
// The virtual-network controller is `NewVnetController`'s (standin.cpp), which reports that this
// platform has no virtual network.
//
// Every operation may be called from any number of tasks at once.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "client/connector.h"
#include "client/proxy/manager.h"
#include "client/visitor/manager.h"
#include "pkg/config/load.h"

namespace qev::client {

// The virtual-network controller of the service (none when no virtual network is configured).
class VnetController {
 public:
  virtual ~VnetController() = default;
  // Prepares the device; the service's `Run` ends with this error when it fails.
  virtual base::Error Init() = 0;
  // Runs until `Close`; returns the error that ended it.
  virtual base::Error Run() = 0;
  // Closes the device when one is open.
  virtual base::Error Close() = 0;
};
using VnetControllerPtr = std::shared_ptr<VnetController>;

// A controller for the virtual network at `address`.
VnetControllerPtr NewVnetController(const std::string& address);

}  // namespace qev::client
