// The hosted service's API as the launcher sees it: the JSON records of its answers and events,
// the error values of its statuses, request addresses, and the app verification token.
//
// Records are read leniently (member names matched without regard to case, unknown members
// ignored, missing or null members left at their zero value) and written with their members in
// order. Everything here is a plain value or a pure function, safe from any number of tasks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"

namespace qev::launcher {

// The service refused the KEY.
inline const base::Error errInvalidKey = base::NewError("invalid KEY");
// The KEY is known but no tunnel has been set up for it.
inline const base::Error errTunnelNotConfigured = base::NewError("tunnel not configured");

// An HTTP status of the service: "API error %d: %s" (body trimmed and cut to 512 bytes, so that a
// huge error answer does not fill the screen), or "API error %d" without a body.
class apiStatusError : public base::ErrorImpl {
 public:
  apiStatusError(int status, std::string_view body);
  std::string Message() const override;
  // Status 429 or any status of 500 and above.
  bool retryable() const { return Status == 429 || Status >= 500; }

  int Status;
  std::string Body;
};

base::Error NewAPIStatusError(int status, std::string_view body);

// True only when the chain of `err` holds an apiStatusError that is not retryable.
bool isPermanentAPIError(const base::Error& err);

struct APIAuth {
  std::string Method;
  std::string Token;
};
const base::json::Record& JsonRecord(const APIAuth*);

struct KeyGenerateResponse {
  std::string Key;
  std::string ServerAddr;
  int ServerPort = 0;
  std::optional<APIAuth> Auth;
};
const base::json::Record& JsonRecord(const KeyGenerateResponse*);

struct APIProxy {
  std::string Name;
  std::string Type;
  std::string LocalIP;
  int LocalPort = 0;
  int RemotePort = 0;
  std::string BandwidthLimit;
  std::map<std::string, std::string> Metas;
};
const base::json::Record& JsonRecord(const APIProxy*);

struct APIConfigResponse {
  std::string ServerAddr;
  int ServerPort = 0;
  std::optional<APIAuth> Auth;
  std::vector<APIProxy> Proxies;
  std::string Subdomain;
  std::string Domain;
  int PublicPort = 0;
  std::string LocalIP;
  int LocalPort = 0;
  std::string Protocol;
  std::string NodeHostname;
  std::string NodePublicIP;
  std::string ClientConfig;
  int BandwidthLimitMbps = 0;
};
const base::json::Record& JsonRecord(const APIConfigResponse*);

struct HeartbeatRequest {
  std::string Key;
};
const base::json::Record& JsonRecord(const HeartbeatRequest*);

struct PlanUpdateData {
  int BandwidthLimitMbps = 0;
};
const base::json::Record& JsonRecord(const PlanUpdateData*);

struct ConfigUpdateData {
  std::string LocalIP;
  int LocalPort = 0;
  std::string Protocol;
  int BandwidthLimitMbps = 0;
};
const base::json::Record& JsonRecord(const ConfigUpdateData*);

struct DeviceDeletedData {
  std::string Reason;
};
const base::json::Record& JsonRecord(const DeviceDeletedData*);

// The request address of `path`: the base without trailing "/", "/api_quorvo" appended unless
// the base holds it anywhere already, then the path.
std::string apiURL(std::string_view base_url, std::string_view path);

// The app verification token from its encoded build setting: standard Base64 (padded) of the
// token's bytes, each XORed with the byte of `key` at the same position modulo its length.
// Empty when the text is not valid Base64 or the key is empty.
std::string DecodeAppVerificationToken(std::string_view encoded, std::span<const uint8_t> key);

// The encoding that DecodeAppVerificationToken reverses (for build tools and tests).
std::string EncodeAppVerificationToken(std::string_view token, std::span<const uint8_t> key);

}  // namespace qev::launcher
