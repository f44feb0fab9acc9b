#include "platform/http/h2server.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <map>
#include <set>

#include "base/bytes.h"
#include "base/task.h"
#include "base/testutil/watchdog.h"
#include "platform/tls/testpeer/testpeer.h"

namespace qev::platform::http {
namespace {

using namespace std::chrono_literals;

// A minimal HTTP/2 client over a connection: requests with the headers given, and the status of
// each answer. It may send header blocks of any size (a client of the library's own defaults
// refuses those over 64 KiB before they are sent).
class H2Client {
 public:
  explicit H2Client(base::ConnPtr conn) : conn_(std::move(conn)) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_max_send_header_block_length(opt, 16 << 20);
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }

  // Opens a POST stream whose body never comes and sends what is pending; false on a failure.
  bool Open() {
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", "POST"}, {":scheme", "https"}, {":authority", "a.example"}, {":path", "/"}};
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : all) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    if (nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, nva.data(), nva.size(),
                               nullptr) < 0) {
      return false;
    }
    const uint8_t* out = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &out)) > 0;) {
      if (base::WriteAll(*conn_, {out, static_cast<size_t>(n)}).err) return false;
    }
    return true;
  }

  // Sends a GET with `fields` besides the pseudo-headers and gives its answer's status, 0 when
  // the stream ended without one.
  int Get(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", "GET"}, {":scheme", "https"}, {":authority", "a.example"}, {":path", "/"}};
    all.insert(all.end(), fields.begin(), fields.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : all) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    if (id < 0) return -1;
    uint8_t buf[16 * 1024];
    while (!closed_.count(id)) {
      const uint8_t* out = nullptr;
      for (ssize_t n; (n = nghttp2_session_mem_send(session_, &out)) > 0;) {
        if (base::WriteAll(*conn_, {out, static_cast<size_t>(n)}).err) return 0;
      }
      base::IoResult r = conn_->Read(buf);
      if (r.n > 0 && nghttp2_session_mem_recv(session_, buf, r.n) < 0) return 0;
      if (r.err) return 0;
    }
    return status_[id];
  }

 private:
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void* p) {
    if (std::string_view(reinterpret_cast<const char*>(name), nlen) == ":status") {
      static_cast<H2Client*>(p)->status_[f->hd.stream_id] =
          std::stoi(std::string(reinterpret_cast<const char*>(value), vlen));
    }
    return 0;
  }
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* p) {
    static_cast<H2Client*>(p)->closed_.insert(id);
    return 0;
  }

  base::ConnPtr conn_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, int> status_;
  std::set<int32_t> closed_;
};

TEST(ServeHTTP2, HeaderListsOverTheLimitAre431AndTheConnectionGoesOn) {
  std::atomic<int> calls{0};
  HandlerPtr h = HandlerFunc([&](ResponseWriter& w, const Request&) {
    ++calls;
    w.WriteHeader(204);
  });
  tls::testpeer::TCPPair tcp = tls::testpeer::ConnectTCP();
  (void)tcp.client->SetDeadline(base::Now() + 30s);  // fails only when closed or without deadlines
  base::Task serving = base::Go([&] { ServeHTTP2(tcp.server, h, {}); });
  H2Client client(tcp.client);

  // A field repeated is sent as an index into the compression table: a few bytes on the wire,
  // 3 KiB each once decoded, so that a small header block holds a header list of any size.
  const std::pair<std::string, std::string> field{"x-big", std::string(3000, 'b')};
  const struct {
    const char* name;
    size_t repeats;
    int status;
  } cases[] = {
      {"a header list of 30 KiB", 10, 204},
      {"a header list of 1.2 MiB", 400, 431},
      {"the next request on the connection", 1, 204},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client.Get(std::vector(c.repeats, field)), c.status) << c.name;
  }
  EXPECT_EQ(calls, 2);
  (void)tcp.client->Close();  // nothing to do if closing fails
  serving.Join();
}

// Handlers still reading their request bodies when the connection ends: ServeHTTP2 returns only
// once every handler's task has ended and let go of its stream. A task that told its end too
// early would be caught only now and then, so the connection is served several times.
TEST(ServeHTTP2, ReturnsOnceEveryHandlerTaskHasEnded) {
  constexpr int kRounds = 10;
  constexpr int kStreams = 32;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const size_t tasksBefore = base::LiveTaskCount();
    std::atomic<int> entered{0}, ended{0};
    HandlerPtr h = HandlerFunc([&](ResponseWriter&, const Request& r) {
      ++entered;
      uint8_t buf[64];
      while (!r.body->Read(buf).err) {
      }
      ++ended;
    });
    tls::testpeer::TCPPair tcp = tls::testpeer::ConnectTCP();
    (void)tcp.client->SetDeadline(base::Now() +
                                  30s);  // fails only when closed or without deadlines
    base::Task serving = base::Go([&] { ServeHTTP2(tcp.server, h, {}); });
    H2Client client(tcp.client);
    for (int i = 0; i < kStreams; ++i) ASSERT_TRUE(client.Open());
    ASSERT_TRUE(base::testutil::WaitUntil([&] { return entered == kStreams; }, "every handler"));
    (void)tcp.client->Close();  // nothing to do if closing fails
    serving.Join();
    EXPECT_EQ(ended, kStreams);
    ASSERT_EQ(base::LiveTaskCount(), tasksBefore) << "a handler's task outlived the connection";
  }
}

}  // namespace
}  // namespace qev::platform::http
