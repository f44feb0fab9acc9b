// Correlates and decodes arbitrary datagrams as responses to one fixed Binding request: nothing
// may crash, an unmatched datagram carries no error, and a decoded address has 4 or 16 bytes.
#include <cstddef>
#include <cstdint>

#include "vantik/net/stun/stun.h"

using namespace qev::vantik::net::stun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BindingTransaction tx;
  tx.request.typ = kBindingRequest;
  tx.request.transactionID = {'q', 'e', 'v', '-', 's', 't', 'u', 'n', '-', 'f', 'u', 'z'};
  tx.server = *qev::base::ParseIPPort("192.0.2.1:3478");
  // Give the fuzzer the header it cannot guess: cookie and id after its first 8 bytes.
  std::vector<uint8_t> datagram(data, data + size);
  if (datagram.size() >= 20 && (datagram[0] & 0x80)) {
    const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    std::copy(cookie, cookie + 4, datagram.begin() + 4);
    std::copy(tx.request.transactionID.begin(), tx.request.transactionID.end(),
              datagram.begin() + 8);
    datagram[0] &= 0x01;
  }
  ProcessResult r = tx.Process(datagram, tx.server);
  if (!r.matched && r.err) __builtin_trap();
  for (const auto& a : {r.mapped, r.other}) {
    if (a && a->ip.size() != 4 && a->ip.size() != 16) __builtin_trap();
  }
  if (r.err && (r.mapped || r.other)) __builtin_trap();
  Message m;
  if (!m.UnmarshalBinary(datagram) && m.wire != datagram) __builtin_trap();
  return 0;
}
