// One nghttp2 server session per connection. The session is used under `mu_` only: the reader
// task feeds it what the connection delivers, handler tasks submit answers, queue body bytes and
// give back window as they read; whoever changed it sends what it has to send (`FlushLocked`).
#include "platform/http/h2server.h"

#include <nghttp2/nghttp2.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "base/strings.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "platform/http/date.h"
#include "platform/http/server.h"

namespace qev::platform::http {
namespace {

// A soft limit per stream: WriteBody waits until less than this is pending and then appends its
// data whole, so one large write can go well past it.
constexpr size_t kMaxPendingOut = 256 * 1024;
constexpr uint32_t kMaxStreams = 100;
const base::Error kErrStreamClosed = base::NewError("http2: stream closed");

// Informational answers, 204 and 304 end with their header; Submit gives them no data source.
bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// Fields about a single HTTP/1 connection have no place in HTTP/2, where a client may treat the
// answer as malformed, so Submit drops them.
bool IsHopByHop(std::string_view name) {
  for (std::string_view h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                             "upgrade", "te", "host"}) {
    if (base::EqualFoldASCII(name, h)) return true;
  }
  return false;
}

// Shared by the session's map and the handler task, so it outlives whichever lets go first. Once
// the handler has started, it reads `req` without the lock; the buffers and flags below are used
// with the connection's mutex held.
struct Stream {
  int32_t id = 0;
  Request req;
  std::string method, path, authority, scheme;
  // The header list's size so far; over the limit the fields are no longer kept.
  size_t header_bytes = 0;
  bool too_large = false;
  // From here on OnHeader leaves `req` alone, so trailers are ignored and cannot race with the
  // handler.
  bool started = false;
  // The request body, as received and not yet read.
  std::deque<std::string> in;
  // The client has ended its side; ReadBody still hands out what is queued before it reports the
  // end.
  bool in_done = false;
  // The answer.
  bool submitted = false;
  // WriteBody then reports the bytes as written and drops them, so a handler need not treat HEAD
  // specially.
  bool no_body = false;
  std::string out;
  bool out_eof = false;
  // ReadData had nothing to give. The library does not ask again until nghttp2_session_resume_data
  // is called, which WriteBody and Finish do.
  bool deferred = false;
  // The session no longer serves this stream, so nothing may be submitted, consumed or resumed for
  // it.
  bool closed = false;
};
using StreamPtr = std::shared_ptr<Stream>;

// Run is the reader task's loop, and the handler tasks use the same object through Body and
// Writer. They hold plain references to it, so Run does not return before all of them have ended.
class H2Conn {
 public:
  H2Conn(base::ConnPtr conn, HandlerPtr handler, HTTP2Options options)
      : conn_(std::move(conn)), handler_(std::move(handler)), options_(std::move(options)) {}
  ~H2Conn() {
    if (session_) nghttp2_session_del(session_);
  }

  void Run();

  // Used by the request body and the response writer of a stream.
  base::IoResult ReadBody(Stream& s, std::span<uint8_t> buf);
  void Submit(Stream& s, int status, const Headers& h);
  base::IoResult WriteBody(Stream& s, std::span<const uint8_t> data);
  void Finish(Stream& s);
  void FlushStream();

 private:
  bool Setup() REQUIRES(mu_);
  void FlushLocked() REQUIRES(mu_);
  void StartHandler(const StreamPtr& s) REQUIRES(mu_);
  // Answers 431 to a request whose header list was too large.
  void RefuseHeaders(Stream& s) REQUIRES(mu_);
  StreamPtr Find(int32_t id) REQUIRES(mu_) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void* self);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* self);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* self);
  static ssize_t ReadData(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* self);

  const base::ConnPtr conn_;
  const HandlerPtr handler_;
  const HTTP2Options options_;
  base::Mutex mu_;
  std::condition_variable cv_;  // body bytes arrived, answer bytes left, a stream or all ended
  nghttp2_session* session_ GUARDED_BY(mu_) = nullptr;
  std::map<int32_t, StreamPtr> streams_ GUARDED_BY(mu_);
  // Goes to true once and stays there; from then on nothing more is sent.
  bool dead_ GUARDED_BY(mu_) = false;
  // The handler tasks: told Done once each has ended and let go of its stream, whose body
  // refers to this connection.
  const std::shared_ptr<base::WaitGroup> tasks_ = std::make_shared<base::WaitGroup>();
};

// The stream's request body; the stream owns it, so it refers to the stream without owning it.
class Body final : public base::Reader {
 public:
  Body(H2Conn& c, Stream* s) : c_(c), s_(s) {}
  base::IoResult Read(std::span<uint8_t> buf) override { return c_.ReadBody(*s_, buf); }

 private:
  H2Conn& c_;
  Stream* s_;
};

// Sends the header on the first of WriteHeader, Write, Flush or Finish. Submit copies the fields
// at that moment, so changes to Header() made afterwards have no effect.
class Writer final : public ResponseWriter {
 public:
  Writer(H2Conn& c, StreamPtr s) : c_(c), s_(std::move(s)) {}
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    // A status that is not three digits, such as 99 or 1000, is sent as 500.
    c_.Submit(*s_, status < 100 || status > 999 ? 500 : status, header_);
  }
  base::IoResult Write(std::span<const uint8_t> data) override {
    if (!wrote_) WriteHeader(200);
    return c_.WriteBody(*s_, data);
  }
  base::Error Flush() override {
    if (!wrote_) WriteHeader(200);
    c_.FlushStream();
    return {};
  }
  void Finish() {
    if (!wrote_) WriteHeader(200);
    c_.Finish(*s_);
  }

 private:
  H2Conn& c_;
  StreamPtr s_;
  Headers header_;
  bool wrote_ = false;
};

bool H2Conn::Setup() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Window is given back only when a handler has read the bytes. The initial window stays at the
  // protocol's 65535 bytes, so that is about as much unread body as a client can pile up on a
  // stream.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    // Keeps the destructor from deleting a session that was not made. If only the settings fail
    // below, the session stays set and the destructor frees it.
    session_ = nullptr;
    return false;
  }
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(std::min<size_t>(options_.max_header_bytes, UINT32_MAX))}};
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 2) == 0;
}

// Sends whatever the session has ready, and does so with the mutex held, so that frames from
// different tasks reach the connection in the order the session made them.
void H2Conn::FlushLocked() {
  if (dead_) return;
  for (;;) {
    const uint8_t* data = nullptr;
    // The returned bytes belong to the session and last only until the next call, so they are
    // written out before the loop goes on. Zero means nothing can be sent now, which includes body
    // bytes held back by the client's window.
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      dead_ = true;
      break;
    }
    if (n == 0) break;
    if (base::WriteAll(*conn_, {data, static_cast<size_t>(n)}).err) {
      dead_ = true;
      break;
    }
  }
  if (dead_) {
    (void)conn_->Close();  // nothing to do if closing fails
    // Wakes the writers waiting in WriteBody, whose condition includes `dead_`.
    cv_.notify_all();
  }
}

void H2Conn::Run() {
  {
    base::MutexLock lock(mu_);
    if (!Setup()) {
      (void)conn_->Close();  // nothing to do if closing fails
      return;
    }
    FlushLocked();
  }
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    bool idle;
    {
      base::MutexLock lock(mu_);
      if (dead_) break;
      // Only this task adds streams, so an idle connection stays idle until the read below
      // returns. With a stream open the idle timeout is not applied, and a slow handler does not
      // end the connection.
      idle = streams_.empty();
    }
    // fails only when closed or without deadlines
    (void)conn_->SetReadDeadline(idle && options_.idle_timeout > base::Duration::zero()
                                     ? base::Now() + options_.idle_timeout
                                     : base::Time{});
    // Read without the mutex; otherwise no handler could answer while the client is silent.
    base::IoResult r = conn_->Read(buf);
    base::MutexLock lock(mu_);
    if (r.n > 0 && !dead_) {
      // The callbacks run inside this call and only queue frames, because the library does not
      // allow sending from within a callback. The flush after it sends them.
      if (nghttp2_session_mem_recv(session_, buf.data(), r.n) < 0) dead_ = true;
      FlushLocked();
      // Neither side has anything left to do, for instance after a GOAWAY and the last stream.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        dead_ = true;
      }
    }
    // Checked after the bytes, since a read may deliver data together with its error.
    if (r.err) dead_ = true;
  }
  {
    base::MutexLock lock(mu_);
    dead_ = true;
    // ReadBody waits for `closed` and not for `dead_`, so this is what frees a handler waiting for
    // body bytes. It has to come before the wait for the tasks, which would otherwise not end.
    for (auto& [id, s] : streams_) s->closed = true;
    cv_.notify_all();
  }
  (void)conn_->Close();  // nothing to do if closing fails
  tasks_->Wait();
}

void H2Conn::StartHandler(const StreamPtr& s) {
  s->started = true;
  Request& req = s->req;
  req.method = s->method;
  req.target = s->path;
  req.proto = "HTTP/2.0";
  // The :authority field wins; Host is used only when it is empty.
  req.host = s->authority.empty() ? GetHeader(req.header, "Host") : s->authority;
  // "/a?x=1" gives raw_path "/a" and raw_query "x=1". Without a question mark, substr takes the
  // whole path and the query stays empty.
  size_t q = s->path.find('?');
  req.raw_path = s->path.substr(0, q);
  if (q != std::string::npos) req.raw_query = s->path.substr(q + 1);
  req.path = UnescapePath(req.raw_path).value_or(req.raw_path);
  std::string length = GetHeader(req.header, "Content-Length");
  // OnFrameRecv sets `in_done` before it calls here, so a request that ended with its header has
  // length 0; otherwise the length is unknown, -1. A Content-Length that cannot be converted
  // leaves this value.
  req.content_length = s->in_done ? 0 : -1;
  if (!length.empty()) {
    try {
      req.content_length = std::stoll(length);
    } catch (const std::exception&) {
    }
  }
  req.remote_addr = conn_->RemoteAddr().String();
  req.local_addr = conn_->LocalAddr().String();
  req.tls = true;
  req.tls_server_name = options_.tls_server_name;
  req.body = std::make_shared<Body>(*this, s.get());
  tasks_->Add(1);  // a refused start tells the group Done itself
  base::TaskResult started = base::TryGo(
      [this, s] {
        // The task holds its own StreamPtr, so the stream stays valid after OnStreamClose has
        // taken it out of the map.
        Writer w(*this, s);
        try {
          handler_->ServeHTTP(w, s->req);
        } catch (...) {
        }
        w.Finish();
      },
      base::TaskOptions{.small = true, .group = tasks_, .purpose = "HTTP/2 request"});
  if (started.err) {
    // Refused before any of it was processed: the client may send it again.
    s->submitted = true;
    s->no_body = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
  }
}

// Waits for body bytes, then copies as many queued chunks as fit. With chunks of 5 and 10 bytes
// and a buffer of 8, it takes the first whole and 3 bytes of the second, leaving 7.
base::IoResult H2Conn::ReadBody(Stream& s, std::span<uint8_t> buf) {
  base::MutexLock lock(mu_);
  cv_.wait(lock.Native(), [&] { return !s.in.empty() || s.in_done || s.closed; });
  // Empty and not ended means that the stream was cut off, which must not look like a complete
  // body.
  if (s.in.empty()) return {0, s.in_done ? base::kEOF : kErrStreamClosed};
  size_t n = 0;
  while (n < buf.size() && !s.in.empty()) {
    std::string& front = s.in.front();
    size_t k = std::min(buf.size() - n, front.size());
    std::memcpy(buf.data() + n, front.data(), k);
    front.erase(0, k);
    n += k;
    if (front.empty()) s.in.pop_front();
  }
  // For a closed stream OnStreamClose has already given back the unread bytes, and consuming them
  // here would count them twice. The flush sends the window update that may let the client go on.
  if (!dead_ && !s.closed) {
    nghttp2_session_consume(session_, s.id, n);
    FlushLocked();
  }
  return {n, {}};
}

void H2Conn::Submit(Stream& s, int status, const Headers& h) {
  base::MutexLock lock(mu_);
  if (dead_ || s.closed) return;
  s.submitted = true;
  s.no_body = !BodyAllowed(status) || s.method == "HEAD";
  std::vector<std::pair<std::string, std::string>> fields;
  // HTTP/2 wants pseudo-header fields ahead of the regular ones, and field names in lower case.
  fields.emplace_back(":status", std::to_string(status));
  for (const auto& [name, value] : h) {
    if (name.empty() || IsHopByHop(name)) continue;
    // A line break is not allowed in a field value; the field is left out and the rest of the
    // answer still goes.
    if (value.find_first_of("\r\n") != std::string::npos) continue;
    fields.emplace_back(base::ToLowerASCII(name), value);
  }
  if (!HasHeader(h, "Date")) fields.emplace_back("date", FormatHTTPDate(base::Now()));
  std::vector<nghttp2_nv> nva;
  // Started only when `fields` is complete: the entries point into its strings, which a growing
  // vector would move.
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                   reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd{};
  prd.read_callback = ReadData;
  // Without a data source the library ends the stream with the header frame.
  nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), s.no_body ? nullptr : &prd);
  FlushLocked();
}

base::IoResult H2Conn::WriteBody(Stream& s, std::span<const uint8_t> data) {
  base::MutexLock lock(mu_);
  if (s.no_body) return {data.size(), {}};
  cv_.wait(lock.Native(),
           [&]() REQUIRES(mu_) { return s.out.size() < kMaxPendingOut || s.closed || dead_; });
  // `submitted` is still false when Submit gave up on a closed stream or connection; no one would
  // collect the bytes.
  if (s.closed || dead_ || !s.submitted) return {0, kErrStreamClosed};
  s.out.append(reinterpret_cast<const char*>(data.data()), data.size());
  if (s.deferred) {
    s.deferred = false;
    nghttp2_session_resume_data(session_, s.id);
  }
  FlushLocked();
  return {data.size(), {}};
}

void H2Conn::FlushStream() {
  base::MutexLock lock(mu_);
  FlushLocked();
}

void H2Conn::Finish(Stream& s) {
  base::MutexLock lock(mu_);
  // Recorded even without a session to tell. A deferred stream must be resumed although no bytes
  // were added, because only another ReadData call can report the end.
  s.out_eof = true;
  if (dead_ || s.closed || !s.submitted || s.no_body) return;
  if (s.deferred) {
    s.deferred = false;
    nghttp2_session_resume_data(session_, s.id);
  }
  FlushLocked();
}

int H2Conn::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* f, void* p) {
  auto* self = static_cast<H2Conn*>(p);
  self->mu_.AssertHeld();  // the library calls back from inside calls made with it held
  // Trailers also come as HEADERS, but in another category; they must not replace the stream that
  // is already in the map.
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>();
  s->id = f->hd.stream_id;
  self->streams_[s->id] = s;
  return 0;
}

int H2Conn::OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                     const uint8_t* value, size_t vlen, uint8_t, void* p) {
  auto* self = static_cast<H2Conn*>(p);
  self->mu_.AssertHeld();  // the library calls back from inside calls made with it held
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  StreamPtr s = self->Find(f->hd.stream_id);
  if (!s || s->started || s->too_large) return 0;
  // HTTP/2 counts 32 bytes on top of each field, so a 4-byte name with a 10-byte value adds 46.
  // This matches how the limit announced in Setup is measured.
  s->header_bytes += nlen + vlen + 32;
  if (s->header_bytes > self->options_.max_header_bytes) {
    s->too_large = true;
    s->req.header.clear();
    return 0;
  }
  std::string n(reinterpret_cast<const char*>(name), nlen);
  std::string v(reinterpret_cast<const char*>(value), vlen);
  if (n == ":method") {
    s->method = std::move(v);
  } else if (n == ":path") {
    s->path = std::move(v);
  } else if (n == ":authority") {
    s->authority = std::move(v);
  } else if (n == ":scheme") {
    s->scheme = std::move(v);
  } else if (!n.empty() && n[0] != ':') {
    s->req.header.emplace_back(std::move(n), std::move(v));
  }
  return 0;
}

int H2Conn::OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* p) {
  auto* self = static_cast<H2Conn*>(p);
  self->mu_.AssertHeld();  // the library calls back from inside calls made with it held
  StreamPtr s = self->Find(f->hd.stream_id);
  if (!s) return 0;
  if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
      (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    // Set before StartHandler, which reads it to tell an empty body from one of unknown length.
    s->in_done = true;
    self->cv_.notify_all();
  }
  if (f->hd.type == NGHTTP2_HEADERS && !s->started) {
    if (s->too_large) {
      self->RefuseHeaders(*s);
    } else {
      self->StartHandler(s);
    }
  }
  return 0;
}

// Marking the stream started keeps a later HEADERS frame from launching a handler. Nothing is
// flushed here, as this runs inside a library callback; Run sends it.
void H2Conn::RefuseHeaders(Stream& s) {
  s.started = true;
  s.submitted = true;
  s.no_body = true;
  std::string status = "431";
  std::string name = ":status";
  nghttp2_nv nv{reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(status.data()),
                name.size(), status.size(), NGHTTP2_NV_FLAG_NONE};
  nghttp2_submit_response(session_, s.id, &nv, 1, nullptr);
  // The rest of the request is not wanted.
  if (!s.in_done) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
}

int H2Conn::OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                        size_t len, void* p) {
  auto* self = static_cast<H2Conn*>(p);
  self->mu_.AssertHeld();  // the library calls back from inside calls made with it held
  StreamPtr s = self->Find(id);
  if (!s) {
    // No reader will take these bytes, so the connection's window is given back at once; otherwise
    // it would shrink for the other streams.
    nghttp2_session_consume_connection(session, len);
    return 0;
  }
  // Copied, because the library's buffer is valid only during the callback.
  s->in.emplace_back(reinterpret_cast<const char*>(data), len);
  self->cv_.notify_all();
  return 0;
}

int H2Conn::OnStreamClose(nghttp2_session* session, int32_t id, uint32_t, void* p) {
  auto* self = static_cast<H2Conn*>(p);
  self->mu_.AssertHeld();  // the library calls back from inside calls made with it held
  StreamPtr s = self->Find(id);
  if (!s) return 0;
  // The stream's own window is gone with it, but unread bytes still weigh on the window shared by
  // the connection. The queue is kept, so a handler can read on.
  size_t unread = 0;
  for (const std::string& chunk : s->in) unread += chunk.size();
  if (unread > 0) nghttp2_session_consume_connection(session, unread);
  s->closed = true;
  self->streams_.erase(id);
  self->cv_.notify_all();
  return 0;
}

ssize_t H2Conn::ReadData(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source*, void* p) {
  auto* self = static_cast<H2Conn*>(p);
  self->mu_.AssertHeld();  // the library calls back from inside calls made with it held
  StreamPtr s = self->Find(id);
  // This error resets the one stream and leaves the session running.
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // With 20000 bytes pending and room for 16384, the first call takes 16384 and the next 3616. A
  // call after that defers, unless Finish has been called, in which case the second already
  // carries the end.
  size_t n = std::min(length, s->out.size());
  std::memcpy(buf, s->out.data(), n);
  s->out.erase(0, n);
  // Pending bytes may have dropped below kMaxPendingOut, so a waiting WriteBody looks again.
  self->cv_.notify_all();
  if (s->out.empty() && s->out_eof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

// Serves on the calling task and returns when the connection is over and its handlers have ended.
void ServeHTTP2(base::ConnPtr conn, const HandlerPtr& handler, const HTTP2Options& options) {
  H2Conn(std::move(conn), handler, options).Run();
}

}  // namespace qev::platform::http
