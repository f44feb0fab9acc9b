// Arbitrary bytes as a pair of hello payloads (split at the first zero byte) into the client's
// check of the server's choice.
#include <cstdint>
#include <cstring>

#include "pkg/proto/wire/hello.h"

using namespace qev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* split = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  size_t client_size = split ? static_cast<size_t>(split - data) : size;
  std::span<const uint8_t> client(data, client_size);
  std::span<const uint8_t> server =
      split ? std::span<const uint8_t>(split + 1, size - client_size - 1)
            : std::span<const uint8_t>();
  proto::wire::CryptoContext ctx;
  // only crashes matter here, not the outcome
  (void)proto::wire::NewClientCryptoContext(client, server, &ctx);
  return 0;
}
