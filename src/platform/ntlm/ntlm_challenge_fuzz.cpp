// Arbitrary bytes as a proxy's CHALLENGE message: answered or refused, never a crash or a read
// outside the message.
#include <cstddef>
#include <cstdint>

#include "platform/ntlm/ntlm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qev::platform::ntlm::Nonce nonce;
  auto r = qev::platform::ntlm::ProcessChallengeWith({data, size}, "DOM\\user", "pw", nonce);
  if (!r.err && r.message.size() < 64) __builtin_trap();
  return 0;
}
