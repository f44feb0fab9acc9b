// What a control session is made with besides its connection: the proxy manager and the visitor
// manager (declared beside their definitions, client/proxy/manager.h and
// client/visitor/manager.h), and the service's virtual-network controller.
//
// A `Control` (control.h) owns one proxy manager and one visitor manager, made by
// `NewProxyManager` and `NewVisitorManager` when it is built and closed when its session ends.
// Both hand the service's virtual-network controller (pkg/vnet), when there is one, to the
// plugins of their proxies and visitors.
//
// Every operation may be called from any number of tasks at once.
#pragma once

#include <memory>

#include "client/connector.h"
#include "client/proxy/manager.h"
#include "client/visitor/manager.h"
#include "pkg/config/load.h"

namespace qev::vnet {
class Controller;  // the virtual-network endpoint of one client (pkg/vnet)
}

namespace qev::client {

// The virtual-network controller of the service (none when no virtual network is configured).
using VnetControllerPtr = std::shared_ptr<vnet::Controller>;

}  // namespace qev::client
