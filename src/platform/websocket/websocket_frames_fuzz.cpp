// Arbitrary bytes as what a server sends after the handshake: the client's reader must take
// anything without crashing and end with an error or end of stream, never hang.
#include <cstddef>
#include <cstdint>

#include "base/crypto/testutil.h"
#include "platform/websocket/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qev;
  auto raw = std::make_shared<base::crypto::testutil::RecordingConn>();
  raw->in.Data(std::span<const uint8_t>(data, size));
  base::ConnPtr ws = platform::websocket::NewConn(raw, "", platform::websocket::Role::kClient);
  uint8_t buf[977];
  for (size_t reads = 0; reads <= size + 1; ++reads) {
    if (ws->Read(buf).err) return 0;
  }
  __builtin_trap();  // every read consumed nothing and reported nothing
}
