// Arbitrary bytes into the wire v2 frame reader and the message-frame decoders: new records and
// every record type as a target. Besides no crash or leak: a message that decodes encodes and
// decodes back the same.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/crypto/testutil.h"
#include "pkg/msg/readwriter.h"
#include "pkg/msg/testutil.h"
#include "pkg/msg/types.h"

using namespace qev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto conn = std::make_shared<base::crypto::testutil::RecordingConn>();
  conn->in.Data(std::span<const uint8_t>(data, size));
  proto::wire::Conn frames(conn, proto::wire::kDefaultMaxFramePayloadSize);
  for (int i = 0; i < 64; ++i) {
    proto::wire::Frame frame;
    if (frames.ReadFrame(&frame)) break;
    msg::MessagePtr m;
    if (!msg::DecodeV2MessageFrame(frame, &m)) {
      proto::wire::Frame again;
      msg::MessagePtr back;
      if (msg::EncodeV2MessageFrame(m.get(), &again) || msg::DecodeV2MessageFrame(again, &back) ||
          msg::Json(*back) != msg::Json(*m)) {
        std::abort();
      }
    }
    for (const auto& entry : msg::v2MsgTypeTable()) {
      msg::MessagePtr target = entry.type->make();
      // only crashes matter here, not the outcome
      (void)msg::DecodeV2MessageFrameInto(frame, target.get());
    }
  }
  return 0;
}
