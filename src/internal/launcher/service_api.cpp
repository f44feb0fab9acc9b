// The Launcher's client of the hosted service: key generation, the configuration fetch, the
// heartbeat and the event stream.
#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/json/json.h"
#include "base/select.h"
#include "base/strings.h"
#include "base/timer.h"
#include "internal/launcher/console.h"
#include "internal/launcher/dashboard.h"
#include "internal/launcher/http.h"
#include "internal/launcher/launcher.h"
#include "platform/http/client_limits.h"

namespace qev::launcher {
namespace {

using std::chrono::seconds;

constexpr char kGeneratePath[] = "/tunnelclient/v1/keys/generate";
constexpr char kConfigPath[] = "/tunnelclient/v1/client/config";
constexpr char kHeartbeatPath[] = "/tunnelclient/v1/client/heartbeat";
constexpr char kEventsPath[] = "/tunnelclient/v1/client/events";

// Counts the first try as well, so at most four waits lie between the attempts.
constexpr int kKeyAttempts = 5;
constexpr base::Duration kKeyRetryCap = seconds(30);
constexpr base::Duration kGenerateTimeout = seconds(15);
constexpr base::Duration kFetchTimeout = seconds(10);
constexpr base::Duration kHeartbeatTimeout = seconds(5);
constexpr base::Duration kHeartbeatPeriod = seconds(10);
// A stream that ends cleanly this soon after it connected is reopened only after this long, so
// that a service that closes at once cannot cause a storm of requests.
constexpr base::Duration kQuickEndPause = seconds(1);
// A token that is empty or only white space sends no header at all, rather than an empty one.
void applyAppVerification(HTTPRequest& req, const Config& config) {
  std::string token(base::TrimSpace(config.AppVerificationToken));
  if (!token.empty()) req.headers.emplace_back("X-App-Verification", token);
}

// The part common to the four requests. The KEY is left out, because key generation has none yet
// and the heartbeat carries it in its body.
HTTPRequest NewRequest(const Config& config, std::string method, std::string_view path,
                       base::Duration timeout) {
  HTTPRequest req;
  req.method = std::move(method);
  req.url = apiURL(config.APIBaseURL, path);
  req.timeout = timeout;
  applyAppVerification(req, config);
  return req;
}

void AddBearer(HTTPRequest& req, const Config& config) {
  req.headers.emplace_back("Authorization", "Bearer " + config.Key);
}

}  // namespace

// Never blocks the event reader. The signal carries no data, so a change that arrives while one is
// still pending merges with it.
void Launcher::notifyConfig() {
  config_ch_.TrySend(true);
}

// Both the heartbeat and the event stream can find the KEY refused. Sending without waiting lets
// either report it even when nobody is receiving at that moment.
void Launcher::reportInvalidKey() {
  exit_ch_.TrySend(errInvalidKey);
}

// Returns no error only when the full time has passed. The end of the context gives the context's
// error, and the stop signal, if watched, gives kErrCanceled.
base::Error Launcher::Wait(const base::Context& ctx, base::Duration d, bool watch_stop) {
  base::Timer timer = base::NewTimer(d, env_.clock);
  // The result is the position of the case: 0 timer, 1 context, 2 stop. An unwatched stop is
  // replaced by a signal that never fires, which keeps these positions fixed.
  int which = base::Select(base::RecvCase(timer.C()), base::DoneCase(ctx.Done()),
                           base::DoneCase(watch_stop ? stop_ch_ : base::DoneSignal::Never()));
  timer.Stop();
  if (which == 1) return ctx.Err();
  if (which == 2) return base::kErrCanceled;
  return {};
}

// Transport errors and temporary statuses are tried again; a malformed answer, a permanent status
// or an unusable request ends the call at once.
Launcher::KeyResult Launcher::generateKey(const base::Context& ctx) {
  base::Duration delay = seconds(1);
  base::Error last;
  for (int attempt = 1; attempt <= kKeyAttempts; attempt++) {
    HTTPRequest req = NewRequest(config_, "POST", kGeneratePath, kGenerateTimeout);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = "{}";
    HTTPResponse resp = DoHTTP(req, ctx);
    // Checked before the response, so that a request cut off by the context returns the context's
    // error and is not counted as a failed attempt.
    if (base::Error err = ctx.Err()) return {{}, err};
    // The request is built the same way each time, so trying again would fail in the same way.
    if (base::Is(resp.err, kErrInvalidRequest)) return {{}, resp.err};
    if (resp.err) {
      last = resp.err;
    } else if (resp.status == 200 || resp.status == 201) {
      KeyGenerateResponse out;
      if (base::Error err = base::json::Unmarshal(resp.body, &out)) {
        return {{}, base::Errorf("invalid API response: %w", err)};
      }
      // Also catches a body of `null`, which parses without error and leaves the record empty.
      if (out.Key.empty()) return {{}, base::NewError("API did not return a KEY")};
      // Neither is ever sent or saved: either could add request headers.
      if (HasControlChar(out.Key)) {
        return {{}, base::NewError("API returned a KEY with a control character")};
      }
      if (out.Auth && HasControlChar(out.Auth->Token)) {
        return {{}, base::NewError("API returned a relay token with a control character")};
      }
      return {std::move(out), base::Error()};
    } else {
      base::Error status = NewAPIStatusError(resp.status, resp.body);
      // For example, 400 ends the call after one request, while 503 leads to another attempt.
      if (isPermanentAPIError(status)) return {{}, status};
      last = status;
    }
    // After the last attempt there is nothing to wait for, so the loop ends without a retry
    // message and the last error is returned.
    if (attempt == kKeyAttempts) break;
    env_.console->Logf("[WARN] Key generation failed: %v (retrying in %v)\n", last, delay);
    if (base::Error err = Wait(ctx, delay, false)) return {{}, err};
    // The message above prints the delay before it doubles: 1, 2, 4 and 8 seconds.
    delay = std::min(delay * 2, kKeyRetryCap);
  }
  return {{}, last};
}

// Makes one attempt and sorts the outcome into errors that callers tell apart; retrying is left to
// them.
Launcher::ConfigResult Launcher::fetchConfig() {
  HTTPRequest req = NewRequest(config_, "GET", kConfigPath, kFetchTimeout);
  AddBearer(req, config_);
  HTTPResponse resp = DoHTTP(req);
  if (resp.err) return {{}, resp.err};
  switch (resp.status) {
    case 200: {
      APIConfigResponse r;
      if (base::Error err = base::json::Unmarshal(resp.body, &r)) {
        return {{}, base::Errorf("invalid API response: %w", err)};
      }
      if (r.Auth && HasControlChar(r.Auth->Token)) {
        return {{},
                base::NewError("invalid API response: the relay token contains a control "
                               "character")};
      }
      // A tunnel is described either by the proxy list or by the single local port. With neither,
      // the KEY is accepted but has no tunnel yet, which is also how a `null` body reads.
      if (r.Proxies.empty() && r.LocalPort == 0) return {{}, errTunnelNotConfigured};
      BuildResult built = buildQEVCConfig(r, config_, Notices());
      return {std::move(built.config), built.err};
    }
    case 401:
    case 403:
      return {{}, errInvalidKey};
    case 404:
      return {{}, errTunnelNotConfigured};
    // Statuses other than 200, 401, 403 and 404 end here. The status error is wrapped with %w, so
    // isPermanentAPIError still recognizes it through the longer text.
    default: {
      base::Error status = NewAPIStatusError(resp.status, resp.body);
      if (!isPermanentAPIError(status)) return {{}, status};
      return {{},
              base::Errorf("API rejected the tunnel client request (the server must accept "
                           "Authorization: Bearer): %w",
                           status)};
    }
  }
}

// Three outcomes: a configuration; neither configuration nor error, meaning that no tunnel is set
// up yet; or an error that ends the attempt. Callers must check for the empty configuration even
// when there is no error.
Launcher::InitialResult Launcher::waitInitialConfig(const base::Context& ctx) {
  base::Duration delay = seconds(1);
  for (;;) {
    ConfigResult r = fetchConfig();
    if (!r.err) return {std::move(r.config), base::Error()};
    if (base::Is(r.err, errInvalidKey)) return {std::nullopt, r.err};
    // A missing tunnel is a normal state, not a failure, so it is neither logged nor retried here.
    if (base::Is(r.err, errTunnelNotConfigured)) return {std::nullopt, base::Error()};
    if (isPermanentAPIError(r.err)) return {std::nullopt, r.err};
    env_.console->Logf("[WARN] Cannot fetch config: %v (retrying in %v)\n", r.err, delay);
    if (base::Error err = Wait(ctx, delay, false)) return {std::nullopt, err};
    // Doubles from one second and then stays at the limit, so a long outage is retried at a steady
    // pace.
    delay = std::min(delay * 2, max_reconnect_delay_);
  }
}

// Only status 200 counts as success; even 204 is reported as a failure. The KEY travels in the
// JSON body and not in an Authorization header.
base::Error Launcher::sendHeartbeat() {
  HTTPRequest req = NewRequest(config_, "POST", kHeartbeatPath, kHeartbeatTimeout);
  req.headers.emplace_back("Content-Type", "application/json");
  std::string body;
  (void)base::json::Marshal(HeartbeatRequest{config_.Key}, &body);  // cannot fail for this record
  req.body = body;
  HTTPResponse resp = DoHTTP(req);
  if (resp.err) {
    env_.console->Logf("[WARN] Heartbeat failed: %v\n", resp.err);
    return resp.err;
  }
  if (resp.status == 200) return {};
  if (resp.status == 401 || resp.status == 403) {
    env_.console->Logln("[WARN] Heartbeat rejected: KEY is no longer valid");
    // Reports the refusal and still returns an error. The loop does not stop by itself; it runs
    // until the context or the stop signal ends it.
    reportInvalidKey();
  } else {
    env_.console->Logf("[WARN] Heartbeat failed with status %d: %s\n", resp.status,
                       platform::http::BodyExcerpt(resp.body));
  }
  return base::Errorf("heartbeat failed: %d", resp.status);
}

void Launcher::heartbeatLoop(base::Context ctx) {
  // Created before the first heartbeat, so the ten seconds count from the start of the loop and
  // not from the first answer.
  base::Ticker ticker = base::NewTicker(kHeartbeatPeriod, env_.clock);
  (void)sendHeartbeat();  // logs its own failure; the next tick retries
  for (;;) {
    int which = base::Select(base::RecvCase(ticker.C()), base::DoneCase(ctx.Done()),
                             base::DoneCase(stop_ch_));
    // Position 0 is the tick; the context or the stop signal ends the loop.
    if (which != 0) break;
    (void)sendHeartbeat();  // logs its own failure; the next tick retries
  }
  ticker.Stop();
}

// Serves one connection from opening to end. No error means a clean end, whether by the service,
// the context or the stop signal, and sseLoop chooses its next step from that.
base::Error Launcher::connectSSE(const base::Context& ctx) {
  // The stream is meant to stay open, so it gets no time limit, unlike the other requests.
  HTTPRequest req = NewRequest(config_, "GET", kEventsPath, base::Duration::zero());
  req.headers.emplace_back("Accept", "text/event-stream");
  AddBearer(req, config_);
  HTTPStreamResult opened = OpenHTTPStream(req, ctx);
  if (opened.err) return opened.err;
  HTTPStream& stream = *opened.stream;
  if (stream.status() == 401 || stream.status() == 403) {
    ReadErrorBody(stream);
    // Wrapped so that sseLoop can recognize errInvalidKey and give up instead of reconnecting.
    return base::Errorf("%w: KEY not recognized", errInvalidKey);
  }
  if (stream.status() != 200) {
    std::string body = ReadErrorBody(stream);
    return base::Errorf("SSE connection failed: %d - %s", stream.status(),
                        platform::http::BodyExcerpt(body));
  }
  env_.console->Logln("[INFO] SSE connected");
  eventReader reader(stream);
  for (;;) {
    // The stop signal is looked at between events, while the context was also given to the stream
    // when it was opened.
    if (ctx.Err() || stop_ch_.IsClosed()) return {};
    eventReader::EventResult ev = reader.ReadEvent();
    if (ev.err) {
      // A read ended by the end of the run is no failure of the stream.
      if (base::Is(ev.err, base::kEOF) || ctx.Err()) return {};
      return ev.err;
    }
    // Each event is handled before the next is read, so events take effect in the order they
    // arrive.
    handleSSEEvent(ev.event);
  }
}

// A refused KEY ends the loop, an error waits with a growing delay, and a clean end reconnects
// with the delay back at one second.
void Launcher::sseLoop(base::Context ctx) {
  while (!ctx.Err() && !stop_ch_.IsClosed()) {
    base::Time started = clock().Now();
    base::Error err = connectSSE(ctx);
    if (base::Is(err, errInvalidKey)) {
      env_.console->Logln("[WARN] SSE rejected: KEY is no longer valid");
      reportInvalidKey();
      break;
    }
    if (err) {
      env_.console->Logf("[WARN] SSE connection error: %v, reconnecting in %v...\n", err,
                         reconnect_delay_);
      // Wait returns an error when the context ends or the launcher stops, and either one leaves
      // the loop without another connection.
      if (Wait(ctx, reconnect_delay_, true)) break;
      // Raised only after the wait, so the message shows the delay really used: 1 s, then 2 s,
      // then 4 s up to the limit.
      reconnect_delay_ = std::min(reconnect_delay_ * 2, max_reconnect_delay_);
      continue;
    }
    reconnect_delay_ = seconds(1);
    // A stream that lasted five seconds is reopened at once; one that closed within the same
    // second waits first. The time includes opening the connection, as `started` is taken before
    // it.
    if (clock().Since(started) < kQuickEndPause && Wait(ctx, kQuickEndPause, true)) break;
  }
}

// The payload serves only the log message; a change is passed on as a bare signal. A heartbeat has
// its own empty branch so that it is not logged as unknown, and an unknown event is logged and
// otherwise ignored.
void Launcher::handleSSEEvent(const SSEEvent& event) {
  Console& out = *env_.console;
  const std::string& name = event.Event;
  if (name == "connected") {
    out.Logln("[INFO] SSE: Connected to server");
  } else if (name == "heartbeat") {
  } else if (name == "plan_update") {
    PlanUpdateData data;
    // An unreadable payload returns before notifyConfig, so it causes no change signal.
    if (base::Error err = base::json::Unmarshal(event.Data, &data)) {
      out.Logf("[WARN] Failed to parse plan_update: %v\n", err);
      return;
    }
    out.Logf("[INFO] SSE: Plan changed - bandwidth=%d Mbps\n", data.BandwidthLimitMbps);
    notifyConfig();
  } else if (name == "config_update") {
    ConfigUpdateData data;
    if (base::Error err = base::json::Unmarshal(event.Data, &data)) {
      out.Logf("[WARN] Failed to parse config_update: %v\n", err);
      return;
    }
    out.Logf("[INFO] SSE: Config update - localIP=%s, localPort=%d, protocol=%s\n", data.LocalIP,
             data.LocalPort, data.Protocol);
    notifyConfig();
  } else if (name == "device_deleted") {
    DeviceDeletedData data;
    (void)base::json::Unmarshal(event.Data, &data);  // no readable reason reads as "deleted"
    out.Logf("[WARN] SSE: Tunnel deleted (%s)\n", data.Reason.empty() ? "deleted" : data.Reason);
    // A deleted tunnel has no configuration to fetch, so this switches to waiting instead of
    // signalling a change.
    setWaiting();
  } else if (name == "tunnel_created") {
    out.Logln("[INFO] SSE: Tunnel created");
    notifyConfig();
  } else {
    out.Logf("[INFO] SSE: Unknown event type: %s\n", name);
  }
}

}  // namespace qev::launcher
