// Damaged and hostile datagrams into the receive path of a session: the FEC decoder and the KCP
// engine must take anything without crashing, and stay usable.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/kcp/fec.h"
#include "platform/kcp/kcp.h"
#include "platform/kcp/segment.h"

using namespace qev::platform::kcp;

// The input is a list of datagrams, each preceded by a one-byte length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  FecDecoder decoder(DefaultCode());
  // The conversation id comes from the input, so that its segments can match.
  Kcp kcp(GetU32(data), [](std::span<uint8_t>) {});
  kcp.SetReserved(8);
  kcp.SetMtu(1350);
  kcp.SetWindowSize(16, 16);
  kcp.SetStreamMode(data[0] & 1);
  std::span<const uint8_t> in(data + 4, size - 4);
  uint32_t now = 0;
  std::vector<uint8_t> out(64 * 1024);
  while (!in.empty()) {
    size_t n = std::min<size_t>(in[0], in.size() - 1);
    std::span<const uint8_t> datagram = in.subspan(1, n);
    in = in.subspan(1 + n);
    now += 7;
    if (auto p = ParseFecPacket(datagram); p && !p->kcp.empty()) kcp.Input(p->kcp, true, true, now);
    for (auto rebuilt : decoder.Decode(datagram, now)) kcp.Input(rebuilt, false, false, now);
    kcp.Input(datagram, true, false, now);
    kcp.Flush(false, now);
    while (kcp.Recv(out) > 0) {
    }
  }
  kcp.Send(std::vector<uint8_t>(3000, 1));
  kcp.Flush(false, now + 1000);
  return 0;
}
