// Arbitrary bytes as what one client sends to the HTTP server, fed through an in-memory
// connection in pieces. Nothing the bytes hold may throw out of the server; it answers or closes,
// every answer is a well-formed status line first, and a request header echoed into an answer
// header never adds one.
//
// Input: byte 0 sets the size of the pieces a read hands out over the first 4 KiB (1 to 64
// bytes, 0: all at once; 16 KiB pieces after that); then the client's bytes, where 0xFF, n, b
// stands for n KiB of the byte b (2 MiB in all at most), so that short inputs reach the fields
// and heads that are too long to store.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/crypto/testutil.h"
#include "platform/http/server.h"

namespace {

using namespace qev;
namespace http = platform::http;

constexpr size_t kMaxInput = 2 << 20;
constexpr size_t kSmallPieces = 4096;

std::string Expand(const uint8_t* data, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF && i + 2 < size) {
      size_t n = std::min<size_t>(static_cast<size_t>(data[i + 1]) * 1024, kMaxInput - out.size());
      out.append(n, static_cast<char>(data[i + 2]));
      i += 2;
    } else {
      out.push_back(static_cast<char>(data[i]));
    }
  }
  return out;
}

// Reads the body to its end (the input bounds it) and echoes one header of the request.
http::HandlerPtr Echo() {
  return http::HandlerFunc([](http::ResponseWriter& w, const http::Request& r) {
    uint8_t buf[512];
    size_t total = 0;
    for (;;) {
      base::IoResult n = r.body->Read(buf);
      total += n.n;
      if (n.err) break;
    }
    http::SetHeader(w.Header(), "X-Echo", http::GetHeader(r.header, "X-Echo"));
    if (r.path == "/long") {
      // only crashes matter here, not the outcome
      (void)w.Write(base::AsBytes(std::string(6000, 'x')));  // sent chunked to HTTP/1.1 clients
    }
    // only crashes matter here, not the outcome
    (void)w.Write(base::AsBytes(std::to_string(total)));
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static http::Server* server =
      new http::Server({.handler = Echo(), .max_header_bytes = 256 * 1024});
  std::string input = Expand(data + 1, size - 1);
  size_t piece = data[0] % 65;
  auto conn = std::make_shared<base::crypto::testutil::RecordingConn>();
  std::string_view rest = input;
  while (!rest.empty()) {
    size_t at = input.size() - rest.size();
    size_t n = piece == 0 ? rest.size() : at < kSmallPieces ? piece : 16 * 1024;
    n = std::min(n, rest.size());
    conn->in.Data(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  try {
    server->ServeConn(conn);
  } catch (...) {
    __builtin_trap();
  }
  std::string_view out = base::AsString(conn->out.data);
  if (conn->closes == 0) __builtin_trap();
  if (!out.empty() && !out.starts_with("HTTP/1.1 ")) __builtin_trap();
  if (out.find("\nX-Injected") != std::string_view::npos) __builtin_trap();
  return 0;
}
