// Arbitrary bytes of a UDP work connection, arriving in arbitrary pieces: the packets that
// WholeMessages takes from them are exactly those a reader of the same bytes reads, in order,
// up to the first failure or the end of the input.
//
// Input: one byte that picks the wire and codec, one that seeds the sizes of the pieces, then
// the stream's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pkg/msg/udp_packet.h"
#include "pkg/proto/udp/messages.h"

namespace {

using namespace qev;

std::string Text(const msg::UDPPacket& p) {
  std::string t(p.Content.begin(), p.Content.end());
  t += "|" + (p.RemoteAddr ? p.RemoteAddr->String() : std::string("-"));
  t += "|" + (p.LocalAddr ? p.LocalAddr->String() : std::string("-"));
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char* const kWires[][2] = {{"v1", ""}, {"v2", ""}, {"v2", "binary-v1"}};
  const char* const* w = kWires[data[0] % 3];
  uint32_t seed = data[1];
  const std::span<const uint8_t> stream(data + 2, size - 2);

  std::vector<std::string> read;
  {
    msg::ReadWriterPtr rw =
        msg::NewUDPPacketReadWriter(std::make_shared<proto::udp::SpanConn>(base::kEOF, stream),
                                    w[0], w[1])
            .rw;
    for (;;) {
      msg::UDPPacket p;
      if (rw->ReadMsgInto(p)) break;
      read.push_back(Text(p));
    }
  }

  proto::udp::WholeMessages whole([&](base::ConnPtr bytes) {
    return msg::NewUDPPacketReadWriter(std::move(bytes), w[0], w[1]).rw;
  });
  std::vector<std::string> taken;
  std::vector<uint8_t> buffered;
  msg::UDPPacket into;
  bool stopped = false;
  for (size_t at = 0; at < stream.size() && !stopped;) {
    seed = seed * 1103515245u + 12345u;
    const size_t piece = std::min<size_t>(1 + (seed >> 16) % 700, stream.size() - at);
    buffered.insert(buffered.end(), stream.begin() + static_cast<ptrdiff_t>(at),
                    stream.begin() + static_cast<ptrdiff_t>(at + piece));
    at += piece;
    proto::udp::WholeMessages::Result r = whole.Take(buffered, into, [&] {
      taken.push_back(Text(into));
      return true;
    });
    if (r.n > buffered.size()) std::abort();
    buffered.erase(buffered.begin(), buffered.begin() + static_cast<ptrdiff_t>(r.n));
    stopped = r.stopped;
  }
  if (taken != read) std::abort();
  return 0;
}
