// Arbitrary bytes as a SOCKS5 proxy's answers to a client with credentials.
#include <cstddef>
#include <cstdint>

#include "base/crypto/testutil.h"
#include "platform/socks5/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qev::base::crypto::testutil::RecordingConn conn;
  conn.in.Data(std::span<const uint8_t>(data, size));
  qev::platform::socks5::Auth auth{"user", "password"};
  // only crashes matter here, not the outcome
  (void)qev::platform::socks5::Connect(conn, "relay.test:7000", &auth);
  return 0;
}
