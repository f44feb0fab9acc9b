// The launcher's HTTP client for the hosted service, over libcurl.
//
// Each request is a transfer of its own under the program's client rules
// (platform/http/client_limits.h): redirects followed by this client, at most 10, never from
// https to http, with every header but "Accept" and "Content-Type" (so the KEY and the app
// verification token) sent to the request's own origin only; a body kept up to 1 MiB
// (kErrBodyTooLong beyond); proxies from the environment (http_proxy, https_proxy, no_proxy)
// except for loopback targets; server certificates verified against the system's trust store.
// `timeout` bounds the whole request, its redirects included: connection, headers and body. A
// transfer is driven on the calling task; the context, when it can end, is watched by a small
// task so that its end wakes a pending wait at once.
//
// Transport failures read "<METHOD> <url>: <reason>" (a time-out reports itself as one; the end
// of the context is wrapped with %w). Statuses are not errors: the caller reads `status`.
//
// Functions may be called from any number of tasks at once; an `HTTPStream` belongs to one task.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace qev::launcher {

// A request that cannot be made because its address does not parse; it is never sent.
inline const base::Error kErrInvalidRequest = base::NewError("invalid request address");

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as it stands when set
  base::Duration timeout{};         // the whole request; zero: none
};

struct [[nodiscard]] HTTPResponse {
  int status = 0;
  std::string body;
  base::Error err;  // a transport failure; status and body are then empty
};

// Performs the request and reads the whole body. `ctx` ends it early.
HTTPResponse DoHTTP(const HTTPRequest& request, const base::Context& ctx = base::Background());

class HTTPTransfer;

// A response whose body is read as it arrives. Destroying it closes the connection.
class HTTPStream : public base::Reader {
 public:
  // Made by OpenHTTPStream.
  explicit HTTPStream(std::unique_ptr<HTTPTransfer> transfer);
  ~HTTPStream() override;
  int status() const;
  // Body bytes as they arrive; kEOF at the end; the transport's error, or the context's end
  // wrapped, when the transfer fails; a time-out error once the read deadline has passed.
  base::IoResult Read(std::span<uint8_t> buf) override;
  // A limit for the reads from now on (nullopt: none).
  void SetReadDeadline(std::optional<base::Time> t);

 private:
  std::unique_ptr<HTTPTransfer> transfer_;
};

struct [[nodiscard]] HTTPStreamResult {
  std::unique_ptr<HTTPStream> stream;
  base::Error err;
};

// Sends the request and returns once the final response's headers have arrived. The body is not
// capped: the reader takes it as it comes.
HTTPStreamResult OpenHTTPStream(const HTTPRequest& request, const base::Context& ctx);

// The most of an error answer's body that ReadErrorBody keeps.
inline constexpr size_t kErrorBodyRead = 4096;

// The body of a stream's error answer for its message: what arrives within the error-body time
// limit (5 s), at most kErrorBodyRead bytes; a read error ends it with what was read.
std::string ReadErrorBody(HTTPStream& stream);

}  // namespace qev::launcher
