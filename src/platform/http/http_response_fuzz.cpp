// Arbitrary bytes as a proxy's answer: the response reader must fail cleanly or return a
// response whose leftover bytes are exactly the end of the input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/crypto/testutil.h"
#include "platform/http/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qev;
  if (size == 0) return 0;
  base::crypto::testutil::RecordingConn conn;
  conn.in.Data(std::span<const uint8_t>(data + 1, size - 1));
  platform::http::ResponseResult r = platform::http::ReadResponse(conn, data[0] & 1);
  if (r.err) return 0;
  std::vector<uint8_t> rest = conn.in.Rest();
  std::string tail = r.leftover + std::string(rest.begin(), rest.end());
  size_t input = size - 1;
  if (tail.size() > input ||
      std::memcmp(tail.data(), data + 1 + input - tail.size(), tail.size()) != 0) {
    __builtin_trap();
  }
  return 0;
}
