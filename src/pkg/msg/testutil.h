// Test helpers of the message layers: one filled record of every message type, and a receive
// with a watchdog for tests of the tasks.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/chan.h"
#include "base/select.h"
#include "base/testutil/watchdog.h"
#include "base/timer.h"
#include "pkg/msg/msg.h"

namespace qev::msg {

// One filled record of every type, in table order.
inline std::vector<MessagePtr> Samples() {
  auto login = std::make_shared<Login>();
  login->Version = "0.71.1";
  login->Metas = {{"k", "v"}};
  login->ClientSpec.Type = "ssh-tunnel";
  auto login_resp = std::make_shared<LoginResp>();
  login_resp->RunID = "run";
  auto proxy = std::make_shared<NewProxy>();
  proxy->ProxyName = "p";
  proxy->Locations = {"/a", "/b"};
  auto proxy_resp = std::make_shared<NewProxyResp>();
  proxy_resp->RemoteAddr = ":6000";
  auto close = std::make_shared<CloseProxy>();
  close->ProxyName = "p";
  auto work = std::make_shared<NewWorkConn>();
  work->Timestamp = -1;
  auto start = std::make_shared<StartWorkConn>();
  start->DstPort = 443;
  auto visitor = std::make_shared<NewVisitorConn>();
  visitor->UseEncryption = true;
  auto visitor_resp = std::make_shared<NewVisitorConnResp>();
  visitor_resp->Error = "no";
  auto ping = std::make_shared<Ping>();
  ping->PrivilegeKey = "k";
  auto pong = std::make_shared<Pong>();
  pong->Error = "e";
  auto packet = std::make_shared<UDPPacket>();
  packet->Content = {0, 255};
  packet->RemoteAddr = UDPAddr(base::IPPort{base::IP::V4(10, 0, 0, 1), 53, ""});
  auto nat_visitor = std::make_shared<NatHoleVisitor>();
  nat_visitor->MappedAddrs = {"1.2.3.4:5"};
  auto nat_client = std::make_shared<NatHoleClient>();
  nat_client->Sid = "s";
  auto nat_resp = std::make_shared<NatHoleResp>();
  nat_resp->DetectBehavior.CandidatePorts = {{1, 2}};
  auto sid = std::make_shared<NatHoleSid>();
  sid->Response = true;
  auto report = std::make_shared<NatHoleReport>();
  report->Success = true;
  return {login,
          login_resp,
          proxy,
          proxy_resp,
          close,
          work,
          std::make_shared<ReqWorkConn>(),
          start,
          visitor,
          visitor_resp,
          ping,
          pong,
          packet,
          nat_visitor,
          nat_client,
          nat_resp,
          sid,
          report};
}

// The JSON text of a message, to compare two records of one type.
inline std::string Json(const Message& m) {
  std::string out;
  (void)m.Type().marshal(m, &out);  // the message types all marshal
  return out;
}

using base::testutil::kWatchdog;

// The next value of `ch`, or nullopt when nothing comes before the watchdog (the caller's
// check of the value then fails).
template <class T>
std::optional<T> Next(base::Chan<T>& ch) {
  base::Timer watchdog = base::NewTimer(kWatchdog);
  std::optional<T> got;
  if (base::Select(base::RecvCase(ch, &got), base::RecvCase(watchdog.C())) == 1) {
    return std::nullopt;
  }
  watchdog.Stop();
  return got;
}

}  // namespace qev::msg
