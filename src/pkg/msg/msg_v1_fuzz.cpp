// Arbitrary bytes into the classic framing reader: messages as new records and into a fixed
// record. Besides no crash or leak: a message that reads writes out and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/crypto/testutil.h"
#include "pkg/msg/readwriter.h"
#include "pkg/msg/testutil.h"

using namespace qev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  auto conn = std::make_shared<base::crypto::testutil::RecordingConn>();
  conn->in.Data(input);
  msg::V1ReadWriter rw(conn);
  for (int i = 0; i < 64; ++i) {
    msg::MessagePtr m;
    if (rw.ReadMsg(&m)) break;
    auto echo = std::make_shared<base::crypto::testutil::RecordingConn>();
    msg::V1ReadWriter out(echo);
    if (out.WriteMsg(*m)) std::abort();
    echo->in.Data(echo->out.data);
    msg::MessagePtr again;
    if (out.ReadMsg(&again) || msg::Json(*again) != msg::Json(*m)) std::abort();
  }
  auto into = std::make_shared<base::crypto::testutil::RecordingConn>();
  into->in.Data(input);
  msg::StartWorkConn start;
  (void)msg::V1ReadWriter(into).ReadMsgInto(start);  // only crashes matter here, not the outcome
  return 0;
}
