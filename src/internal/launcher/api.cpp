/*
 * Maps the service's JSON onto plain structs, turns failed HTTP statuses into error values, joins
 * request addresses and converts the app verification token. A JsonRecord overload is chosen by
 * the struct's pointer type and returns a table that ties JSON member names to fields; base::json
 * reads and writes the struct through it. A failed status becomes an apiStatusError, which
 * isPermanentAPIError can find again after callers have wrapped it. No state is shared beyond the
 * tables, which are built once and then stay constant.
 */
#include "internal/launcher/api.h"

#include "base/bytes.h"
#include "base/format.h"
#include "base/json/base64.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "platform/http/client_limits.h"

namespace qev::launcher {

namespace json = base::json;

// The body is shortened here, once, so Message and direct readers of Body see the same excerpt,
// not the full answer.
apiStatusError::apiStatusError(int status, std::string_view body)
    : Status(status), Body(platform::http::BodyExcerpt(body)) {}

std::string apiStatusError::Message() const {
  // A blank body is already empty after the excerpt: status 400 with " \n" gives "API error 400"
  // with no dangling colon.
  if (Body.empty()) return base::Sprintf("API error %d", Status);
  return base::Sprintf("API error %d: %s", Status, Body);
}

base::Error NewAPIStatusError(int status, std::string_view body) {
  return base::MakeError<apiStatusError>(status, body);
}

bool isPermanentAPIError(const base::Error& err) {
  // The whole chain is searched, so a status wrapped with "%w" is still found. Errors without a
  // status, such as a refused connection, give null and count as not permanent. 404 gives true;
  // 429 and 503 give false.
  const apiStatusError* status = base::As<apiStatusError>(err);
  return status != nullptr && !status->retryable();
}

const json::Record& JsonRecord(const APIAuth*) {
  // A local static is built on the first call, and the language makes that safe when several tasks
  // arrive together. The returned reference stays valid until the program exits.
  static const json::Record record("launcher.APIAuth",
                                   {
                                       json::Field::Of<&APIAuth::Method>("method"),
                                       json::Field::Of<&APIAuth::Token>("token"),
                                   });
  return record;
}

const json::Record& JsonRecord(const KeyGenerateResponse*) {
  static const json::Record record(
      "launcher.KeyGenerateResponse",
      {
          json::Field::Of<&KeyGenerateResponse::Key>("key"),
          json::Field::Of<&KeyGenerateResponse::ServerAddr>("serverAddr"),
          json::Field::Of<&KeyGenerateResponse::ServerPort>("serverPort"),
          json::Field::Of<&KeyGenerateResponse::Auth>("auth", json::kOmitEmpty),
      });
  return record;
}

const json::Record& JsonRecord(const APIProxy*) {
  static const json::Record record("launcher.APIProxy",
                                   {
                                       json::Field::Of<&APIProxy::Name>("name"),
                                       json::Field::Of<&APIProxy::Type>("type"),
                                       json::Field::Of<&APIProxy::LocalIP>("localIP"),
                                       json::Field::Of<&APIProxy::LocalPort>("localPort"),
                                       json::Field::Of<&APIProxy::RemotePort>("remotePort"),
                                       json::Field::Of<&APIProxy::BandwidthLimit>("bandwidthLimit"),
                                       json::Field::Of<&APIProxy::Metas>("metas"),
                                   });
  return record;
}

const json::Record& JsonRecord(const APIConfigResponse*) {
  using R = APIConfigResponse;
  // The spellings mix two styles, "serverPort" beside "public_port". Reading forgives case but not
  // underscores, so "localPort" would not fill the member named "local_port"; keep each name
  // exactly as it is.
  static const json::Record record(
      "launcher.APIConfigResponse",
      {
          json::Field::Of<&R::ServerAddr>("serverAddr"),
          json::Field::Of<&R::ServerPort>("serverPort"),
          json::Field::Of<&R::Auth>("auth", json::kOmitEmpty),
          json::Field::Of<&R::Proxies>("proxies"),
          json::Field::Of<&R::Subdomain>("subdomain"),
          json::Field::Of<&R::Domain>("domain"),
          json::Field::Of<&R::PublicPort>("public_port"),
          json::Field::Of<&R::LocalIP>("local_ip"),
          json::Field::Of<&R::LocalPort>("local_port"),
          json::Field::Of<&R::Protocol>("protocol"),
          json::Field::Of<&R::NodeHostname>("node_hostname"),
          json::Field::Of<&R::NodePublicIP>("node_public_ip"),
          json::Field::Of<&R::ClientConfig>("client_config"),
          json::Field::Of<&R::BandwidthLimitMbps>("bandwidthLimitMbps"),
      });
  return record;
}

const json::Record& JsonRecord(const HeartbeatRequest*) {
  static const json::Record record("launcher.HeartbeatRequest",
                                   {json::Field::Of<&HeartbeatRequest::Key>("key")});
  return record;
}

const json::Record& JsonRecord(const PlanUpdateData*) {
  static const json::Record record(
      "launcher.PlanUpdateData",
      {json::Field::Of<&PlanUpdateData::BandwidthLimitMbps>("bandwidthLimitMbps")});
  return record;
}

const json::Record& JsonRecord(const ConfigUpdateData*) {
  using R = ConfigUpdateData;
  // Here the local address is "localIP" and "localPort", unlike "local_ip" and "local_port" in
  // APIConfigResponse, so the names cannot be copied between the two tables.
  static const json::Record record(
      "launcher.ConfigUpdateData",
      {
          json::Field::Of<&R::LocalIP>("localIP"),
          json::Field::Of<&R::LocalPort>("localPort"),
          json::Field::Of<&R::Protocol>("protocol"),
          json::Field::Of<&R::BandwidthLimitMbps>("bandwidthLimitMbps"),
      });
  return record;
}

const json::Record& JsonRecord(const DeviceDeletedData*) {
  static const json::Record record("launcher.DeviceDeletedData",
                                   {json::Field::Of<&DeviceDeletedData::Reason>("reason")});
  return record;
}

std::string apiURL(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string out(base_url);
  if (out.find("/api_quorvo") == std::string::npos) out += "/api_quorvo";
  out += path;
  return out;
}

std::string DecodeAppVerificationToken(std::string_view encoded, std::span<const uint8_t> key) {
  std::vector<uint8_t> bytes;
  // Testing the key first also keeps the modulo below from dividing by zero. DecodeBase64 returns
  // an error value, which is true on failure.
  if (key.empty() || json::DecodeBase64(encoded, &bytes)) return "";
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] ^= key[i % key.size()];
  return std::string(base::AsString(bytes));
}

std::string EncodeAppVerificationToken(std::string_view token, std::span<const uint8_t> key) {
  std::vector<uint8_t> bytes(token.begin(), token.end());
  // An empty key stops the loop before the modulo is reached, and the result is the plain Base64
  // of the token. Decoding with an empty key gives "", so the round trip needs a key of at least
  // one byte.
  for (size_t i = 0; i < bytes.size() && !key.empty(); i++) bytes[i] ^= key[i % key.size()];
  std::string out;
  json::AppendBase64(out, bytes);
  return out;
}

}  // namespace qev::launcher
