// The inner steps of `MakeHole` (nathole.h), declared for the package's own code and its tests;
// other callers use nathole.h alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/net.h"
#include "pkg/msg/msg.h"

namespace qev::nathole {

using sendFunc = std::function<base::Error(const base::UDPConnPtr& conn, const std::string& addr)>;
// Checks the caps; the error names what was asked and the bound.
base::Error checkDetectBehavior(const msg::NatHoleDetectBehavior& b);
// The addresses probed first, adjacent repeats removed.
std::vector<std::string> detectList(const msg::NatHoleResp& resp, bool sender);
base::Error sendSidMessage(const base::Context& ctx, const base::UDPConnPtr& conn,
                           const std::string& sid, const std::string& transactionID,
                           const std::string& addr, std::string_view key, int ttl);
void sendSidMessageToRangePorts(const base::Context& ctx, const base::UDPConnPtr& conn,
                                const std::vector<std::string>& addrs,
                                const std::vector<msg::PortsRange>& ports, const sendFunc& send,
                                base::Clock* clock);
void sendSidMessageToRandomPorts(const base::Context& ctx, const base::UDPConnPtr& conn,
                                 const std::vector<std::string>& addrs, int64_t count,
                                 const sendFunc& send, base::Clock* clock);
struct [[nodiscard]] WaitResult {
  base::UDPAddr raddr;
  base::Error err;
};
WaitResult waitDetectMessage(const base::Context& ctx, const base::UDPConnPtr& conn,
                             const std::string& sid, std::string_view key, base::Duration timeout,
                             std::string_view role);
// The host of each "host:port", adjacent repeats removed.
std::vector<std::string> parseIPs(const std::vector<std::string>& addrs);

}  // namespace qev::nathole
