// The stand-in service's routes. The "/control/" routes (with Options::control):
//   POST /control/tunnel?key=K         body: the tunnel's JSON          (SetTunnel)
//   POST /control/remove-tunnel?key=K                                   (RemoveTunnel)
//   POST /control/revoke?key=K                                          (RevokeKey)
//   POST /control/event?key=K&name=N   body: the event's data           (PushEvent)
//   POST /control/close-streams?key=K                                   (CloseStreams)
//   POST /control/script?route=R       body: [{"status":..,"body":..,"delayMs":..,
//                                      "flow":"endless"|"trickle","location":..}] (Script)
//   GET  /control/keys                 the generated KEYs, a JSON list
//   GET  /control/count?route=R        the number of requests of the route
// R is one of "generate", "config", "heartbeat", "events".
#include "tools/fakeservice/fakeservice.h"
#include "base/mutex.h"

#include <thread>

#include "base/format.h"
#include "base/json/json.h"
#include "base/random.h"
#include "base/select.h"
#include "base/strings.h"
#include "base/task.h"

namespace qev::fakeservice {
namespace {

namespace json = base::json;

struct HeartbeatBody {
  std::string Key;
};
// The unnamed pointer only selects the overload by type and is never read. The record is built
// once, on the first call.
const json::Record& JsonRecord(const HeartbeatBody*) {
  static const json::Record record("fakeservice.HeartbeatBody",
                                   {json::Field::Of<&HeartbeatBody::Key>("key")});
  return record;
}

// One scripted answer as the control route receives it; HandleControl turns it into a Reply. A
// `Flow` other than the two named values leaves the Reply's default flow in place.
struct ScriptEntry {
  int Status = 200;
  std::string Body;
  int64_t DelayMs = 0;
  std::string Flow;  // "", "endless" or "trickle"
  std::string Location;
};
const json::Record& JsonRecord(const ScriptEntry*) {
  static const json::Record record("fakeservice.ScriptEntry",
                                   {
                                       json::Field::Of<&ScriptEntry::Status>("status"),
                                       json::Field::Of<&ScriptEntry::Body>("body"),
                                       json::Field::Of<&ScriptEntry::DelayMs>("delayMs"),
                                       json::Field::Of<&ScriptEntry::Flow>("flow"),
                                       json::Field::Of<&ScriptEntry::Location>("location"),
                                   });
  return record;
}

// Expects header names in lower case, while the scheme must be spelled exactly "Bearer ", whose 7
// characters are cut off. "Bearer  abc " gives "abc"; a missing header or another scheme gives an
// empty string, which callers look up like any other KEY.
std::string Bearer(const HTTPRequestData& req) {
  auto it = req.headers.find("authorization");
  if (it == req.headers.end() || !it->second.starts_with("Bearer ")) return "";
  return std::string(base::TrimSpace(std::string_view(it->second).substr(7)));
}

// Gives a complete JSON string, quotes included and special characters escaped, so the result can
// be pasted straight into a hand-built body.
std::string Quote(const std::string& text) {
  std::string out;
  (void)json::Marshal(text, &out);  // cannot fail for this record
  return out;
}

// The mask keeps 56 bits, which fit in 14 hex digits, so a KEY is always 2 + 16 + 14 = 32
// characters long. Unmasked, the second number could need 16 digits.
std::string NewKey() {
  return base::Sprintf("qk%016x%014x", base::RandomUint64(),
                       base::RandomUint64() & 0xFFFFFFFFFFFFFFULL);
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again: "a" to "aa" turns "aba" into "aabaa". `from` must not be empty, as an empty one matches
// at every position and the loop would not end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// `kOther` has no name here, so the control routes can neither script nor count it.
std::optional<Route> RouteByName(const std::string& name) {
  if (name == "generate") return Route::kGenerate;
  if (name == "config") return Route::kConfig;
  if (name == "heartbeat") return Route::kHeartbeat;
  if (name == "events") return Route::kEvents;
  return std::nullopt;
}

}  // namespace

// Compares only the end of the path, so the service answers under any base path:
// "/x/tunnelclient/v1/client/config" is `kConfig` too. A trailing slash makes it `kOther`.
Route RouteOf(std::string_view path) {
  if (path.ends_with("/tunnelclient/v1/keys/generate")) return Route::kGenerate;
  if (path.ends_with("/tunnelclient/v1/client/config")) return Route::kConfig;
  if (path.ends_with("/tunnelclient/v1/client/heartbeat")) return Route::kHeartbeat;
  if (path.ends_with("/tunnelclient/v1/client/events")) return Route::kEvents;
  return Route::kOther;
}

FakeService::FakeService(Options options) : options_(std::move(options)) {}

FakeService::~FakeService() {
  Stop();
}

base::Error FakeService::Start() {
  return server_.Start(options_.listen,
                       [this](const HTTPRequestData& req, Exchange& ex) { Handle(req, ex); });
}

// Closing `stopped_` first wakes the handlers that sit in a delay, a trickle or an event stream,
// and ends endless bodies, before the server itself is stopped. The destructor calls this again
// after an explicit Stop.
void FakeService::Stop() {
  stopped_.Close();
  server_.Stop();
}

std::string FakeService::BaseURL() const {
  return "http://" + server_.Address();
}

void FakeService::AddKey(const std::string& key) {
  base::MutexLock lock(mu_);
  keys_.insert(key);
}

// Also registers the KEY, so no AddKey is needed before it. The text is stored unchecked and later
// sent as it is, which lets a test serve malformed JSON.
void FakeService::SetTunnel(const std::string& key, const std::string& json_text) {
  base::MutexLock lock(mu_);
  keys_.insert(key);
  tunnels_[key] = json_text;
}

// The KEY stays known, so its config request now gets 404 rather than 401.
void FakeService::RemoveTunnel(const std::string& key) {
  base::MutexLock lock(mu_);
  tunnels_.erase(key);
}

// Later requests with the KEY get 401. Event streams already open stay open, because the KEY is
// checked only when a stream starts; CloseStreams ends those.
void FakeService::RevokeKey(const std::string& key) {
  base::MutexLock lock(mu_);
  keys_.erase(key);
  tunnels_.erase(key);
}

std::vector<std::string> FakeService::GeneratedKeys() const {
  base::MutexLock lock(mu_);
  return generated_;
}

// Adds to the route's queue; replies still waiting there are served first.
void FakeService::Script(Route route, std::vector<Reply> replies) {
  base::MutexLock lock(mu_);
  for (Reply& r : replies) scripts_[route].push_back(std::move(r));
}

// Collects the streams under the lock but sends without it, so a send cannot hold up the other
// users of `mu_`. The shared pointers keep each stream alive even if its handler removes it
// meanwhile. Returns how many sends succeeded.
int FakeService::PushRaw(const std::string& key, const std::string& bytes) {
  std::vector<std::shared_ptr<Stream>> targets;
  {
    base::MutexLock lock(mu_);
    auto [first, last] = streams_.equal_range(key);
    for (auto it = first; it != last; ++it) targets.push_back(it->second);
  }
  int n = 0;
  for (const auto& s : targets) n += s->out.Send(bytes) ? 1 : 0;
  return n;
}

// Builds one server-sent event, with a "data:" line for each line of `data` and an empty line that
// ends the event. Data of two lines, a and b, becomes "data: a" and "data: b". Empty data writes
// no "data:" line at all.
int FakeService::PushEvent(const std::string& key, const std::string& name,
                           const std::string& data) {
  std::string event = "event: " + name + "\n";
  if (!data.empty()) {
    for (const std::string& line : base::Split(data, "\n")) event += "data: " + line + "\n";
  }
  return PushRaw(key, event + "\n");
}

// Only closes the queues. Each handler then removes its own stream, so OpenStreams may still count
// them for a moment after this returns.
void FakeService::CloseStreams(const std::string& key) {
  base::MutexLock lock(mu_);
  auto [first, last] = streams_.equal_range(key);
  for (auto it = first; it != last; ++it) it->second->out.Close();
}

int FakeService::OpenStreams(const std::string& key) const {
  base::MutexLock lock(mu_);
  return static_cast<int>(streams_.count(key));
}

// Polls every 2 ms and takes the lock only inside OpenStreams, so handlers can register in
// between. The count is checked before the time, so a condition already met succeeds even with a
// zero limit.
bool FakeService::WaitStreams(const std::string& key, int n, base::Duration limit) const {
  base::Time until = base::Now() + limit;
  while (OpenStreams(key) < n) {
    if (base::Now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<LoggedRequest> FakeService::Requests() const {
  base::MutexLock lock(mu_);
  return log_;
}

// Counts from the log, so requests refused for a wrong token or KEY and those given a scripted
// reply are included.
size_t FakeService::Count(Route route) const {
  base::MutexLock lock(mu_);
  size_t n = 0;
  for (const LoggedRequest& r : log_) n += RouteOf(r.path) == route ? 1 : 0;
  return n;
}

// Requests are logged before they are handled, so reaching the count does not mean that the last
// one has been answered.
bool FakeService::WaitCount(Route route, size_t n, base::Duration limit) const {
  base::Time until = base::Now() + limit;
  while (Count(route) < n) {
    if (base::Now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool FakeService::KnownKey(const std::string& key) const {
  base::MutexLock lock(mu_);
  return keys_.count(key) > 0;
}

// Removes the reply it hands out, so each is used once. `*reply` is left untouched when nothing is
// queued.
bool FakeService::TakeScripted(Route route, Reply* reply) {
  base::MutexLock lock(mu_);
  auto it = scripts_.find(route);
  if (it == scripts_.end() || it->second.empty()) return false;
  *reply = std::move(it->second.front());
  it->second.pop_front();
  return true;
}

// Sends a reply in one of three ways: whole, as an endless body, or one byte at a time. If the
// service stops during the delay, nothing is sent.
void FakeService::Answer(Exchange& ex, const Reply& reply) {
  if (reply.delay > base::Duration::zero() && stopped_.WaitFor(reply.delay)) return;
  if (reply.flow == Flow::kWhole) {
    (void)ex.Reply(reply.status, reply.body, reply.headers);  // the client may be gone
    return;
  }
  if (ex.StartStream(reply.status, "application/json", reply.headers)) return;
  // Must not be empty: the endless loop could never fill its chunk, and the trickle loop would
  // divide by zero.
  std::string unit = reply.body.empty() ? std::string("x") : reply.body;
  if (reply.flow == Flow::kEndless) {
    // Large chunks made of whole units keep the number of writes low. A 3-byte unit is repeated
    // 21846 times, giving 65538 bytes, the first size not below 64 KiB.
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += unit;
    // Ends when the client goes away (the write fails) or the service stops.
    while (!stopped_.IsClosed() && !ex.WriteBody(chunk)) {
    }
    return;
  }
  // Starts over at the end of the unit: with "abc" the fourth write sends "a" again. It ends when
  // a write fails or the service stops.
  for (size_t at = 0; !ex.WriteBody(unit.substr(at % unit.size(), 1)); at++) {
    if (stopped_.WaitFor(reply.trickle)) return;
  }
}

// The order of the checks matters. Control requests are taken before the token check and so need
// no token; a request with a wrong token is refused before the script is looked at and uses up no
// scripted reply.
void FakeService::Handle(const HTTPRequestData& req, Exchange& ex) {
  {
    // The lock ends with this block, because the handlers below take `mu_` again themselves.
    base::MutexLock lock(mu_);
    log_.push_back(LoggedRequest{req.method, req.path, req.headers, req.body, base::Now()});
  }
  if (options_.control && req.path.starts_with("/control/")) {
    HandleControl(req, ex);
    return;
  }
  Route route = RouteOf(req.path);
  if (route == Route::kOther) {
    (void)ex.Reply(404, "{\"error\":\"not found\"}");  // the client may be gone
    return;
  }
  auto token = req.headers.find("x-app-verification");
  if (token == req.headers.end() || token->second != options_.app_token) {
    (void)ex.Reply(403, "{\"error\":\"invalid app verification\"}");  // the client may be gone
    return;
  }
  // A scripted reply replaces the route's handler altogether: the KEY is not checked, and a
  // scripted generate request creates no KEY.
  Reply scripted;
  if (TakeScripted(route, &scripted)) {
    Answer(ex, scripted);
    return;
  }
  switch (route) {
    case Route::kGenerate:
      HandleGenerate(ex);
      break;
    case Route::kConfig:
      HandleConfig(Bearer(req), ex);
      break;
    case Route::kHeartbeat:
      HandleHeartbeat(req, ex);
      break;
    case Route::kEvents:
      HandleEvents(Bearer(req), ex);
      break;
    case Route::kOther:
      break;
  }
}

void FakeService::HandleGenerate(Exchange& ex) {
  std::string key = NewKey();
  {
    // Registered before the reply is sent, so the client can use the KEY as soon as it reads it.
    base::MutexLock lock(mu_);
    keys_.insert(key);
    generated_.push_back(key);
    // Without a template the new KEY has no tunnel, and its config request gets 404 until
    // SetTunnel is called.
    if (!options_.tunnel_template.empty()) {
      tunnels_[key] = ReplaceAll(options_.tunnel_template, "{{KEY}}", key);
    }
  }
  std::string body = "{\"key\":" + Quote(key) + ",\"serverAddr\":" + Quote(options_.relay_addr) +
                     ",\"serverPort\":" + std::to_string(options_.relay_port);
  if (!options_.relay_token.empty()) {
    body += ",\"auth\":{\"method\":\"token\",\"token\":" + Quote(options_.relay_token) + "}";
  }
  (void)ex.Reply(200, body + "}");  // the client may be gone
}

void FakeService::HandleConfig(const std::string& key, Exchange& ex) {
  std::string tunnel;
  bool known, has_tunnel;
  {
    // The KEY and its tunnel are read under one lock, so a RevokeKey in between cannot produce a
    // mixed answer. The tunnel is copied out and sent after the lock is released.
    base::MutexLock lock(mu_);
    known = keys_.count(key) > 0;
    auto it = tunnels_.find(key);
    has_tunnel = it != tunnels_.end();
    if (has_tunnel) tunnel = it->second;
  }
  if (!known) {
    (void)ex.Reply(401, "{\"error\":\"invalid KEY\"}");  // the client may be gone
  } else if (!has_tunnel) {
    (void)ex.Reply(404, "{\"error\":\"tunnel not found\"}");  // the client may be gone
  } else {
    (void)ex.Reply(200, tunnel);  // the client may be gone
  }
}

// Here the KEY comes from the JSON body, not from the Authorization header.
void FakeService::HandleHeartbeat(const HTTPRequestData& req, Exchange& ex) {
  HeartbeatBody body;
  if (json::Unmarshal(req.body, &body)) {
    (void)ex.Reply(400, "{\"error\":\"bad request\"}");  // the client may be gone
  } else if (!KnownKey(body.Key)) {
    (void)ex.Reply(401, "{\"error\":\"invalid KEY\"}");  // the client may be gone
  } else {
    (void)ex.Reply(200, "{\"ok\":true}");  // the client may be gone
  }
}

// Holds the request open as an event stream. This thread writes what PushRaw queues, while a
// second task reads the connection to notice its end. The loop ends when a write fails, the queue
// is closed or the service stops.
void FakeService::HandleEvents(const std::string& key, Exchange& ex) {
  if (!KnownKey(key)) {
    (void)ex.Reply(401, "{\"error\":\"invalid KEY\"}");  // the client may be gone
    return;
  }
  if (ex.StartStream(200, "text/event-stream")) return;
  auto stream = std::make_shared<Stream>();
  // A reader notices when the client goes away, which ends the stream.
  base::Task reader = base::Go([&ex, stream] {
    uint8_t b[256];
    while (!ex.conn().Read(b).err) {
    }
    // Makes the receive in the loop below return without bytes, which ends it.
    stream->out.Close();
  });
  {
    // Registered before the "connected" event is written, so a client that has seen that event can
    // already be reached by PushEvent.
    base::MutexLock lock(mu_);
    streams_.emplace(key, stream);
  }
  bool ok = !options_.send_connected || !ex.WriteBody("event: connected\ndata: {}\n\n");
  while (ok) {
    std::optional<std::string> bytes;
    // Index 1 is the stop signal; no bytes means that the queue was closed, by the reader or by
    // CloseStreams.
    if (base::Select(base::RecvCase(stream->out, &bytes), base::DoneCase(stopped_)) == 1 ||
        !bytes) {
      break;
    }
    ok = !ex.WriteBody(*bytes);
  }
  {
    // One KEY can have several streams, so this one is found by its pointer; erasing by KEY would
    // drop the others as well.
    base::MutexLock lock(mu_);
    auto [first, last] = streams_.equal_range(key);
    for (auto it = first; it != last; ++it) {
      if (it->second == stream) {
        streams_.erase(it);
        break;
      }
    }
  }
  (void)ex.conn().Close();  // nothing to do if closing fails
  // The reader uses `ex` by reference, so it must have ended before this method returns. Closing
  // the connection first is what gets it out of a blocked read.
  reader.Join();
}

// Branches that only change state fall through to the "{}" reply at the end; those with an answer
// of their own return early. The HTTP method is not checked.
void FakeService::HandleControl(const HTTPRequestData& req, Exchange& ex) {
  // A missing parameter reads as an empty string. For `route` that matches no name, so the request
  // ends as an unknown control.
  auto arg = [&](const char* name) {
    auto it = req.query.find(name);
    return it == req.query.end() ? std::string() : it->second;
  };
  std::string what = req.path.substr(std::string_view("/control/").size());
  std::string key = arg("key");
  if (what == "tunnel") {
    SetTunnel(key, req.body);
  } else if (what == "remove-tunnel") {
    RemoveTunnel(key);
  } else if (what == "revoke") {
    RevokeKey(key);
  } else if (what == "event") {
    // the client may be gone
    (void)ex.Reply(200, base::Sprintf("{\"streams\":%d}", PushEvent(key, arg("name"), req.body)));
    return;
  } else if (what == "close-streams") {
    CloseStreams(key);
  } else if (what == "script" && RouteByName(arg("route"))) {
    std::vector<ScriptEntry> entries;
    if (base::Error err = json::Unmarshal(req.body, &entries)) {
      (void)ex.Reply(400, Quote(err.Text()));  // the client may be gone
      return;
    }
    std::vector<Reply> replies;
    for (const ScriptEntry& e : entries) {
      Reply r{e.Status, e.Body, std::chrono::milliseconds(e.DelayMs)};
      if (e.Flow == "endless") r.flow = Flow::kEndless;
      if (e.Flow == "trickle") r.flow = Flow::kTrickle;
      if (!e.Location.empty()) r.headers.emplace_back("Location", e.Location);
      replies.push_back(std::move(r));
    }
    // Queued only after the whole body has been parsed, so a malformed script adds nothing.
    Script(*RouteByName(arg("route")), std::move(replies));
  } else if (what == "keys") {
    std::string out;
    (void)json::Marshal(GeneratedKeys(), &out);  // cannot fail for this record
    (void)ex.Reply(200, out);                    // the client may be gone
    return;
  } else if (what == "count" && RouteByName(arg("route"))) {
    // the client may be gone
    (void)ex.Reply(200, std::to_string(Count(*RouteByName(arg("route")))));
    return;
  } else {
    (void)ex.Reply(404, "{\"error\":\"unknown control\"}");  // the client may be gone
    return;
  }
  (void)ex.Reply(200, "{}");  // the client may be gone
}

}  // namespace qev::fakeservice
