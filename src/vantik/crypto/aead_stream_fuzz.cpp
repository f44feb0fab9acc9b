// Arbitrary bytes into the AEAD stream reader (the first byte picks the algorithm and a small
// frame limit), with a fixed key. Besides no crash or leak: once a read fails, every later read
// fails the same.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/crypto/testutil.h"
#include "vantik/crypto/aead.h"

using namespace qev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view algorithm = data[0] & 1 ? vantik::crypto::kAEADAlgorithmXChaCha20Poly1305
                                                 : vantik::crypto::kAEADAlgorithmAES256GCM;
  const int64_t max_payload = data[0] & 2 ? 64 : 0;
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  base::crypto::testutil::ScriptedReader in;
  in.Data(std::span<const uint8_t>(data + 1, size - 1));
  std::unique_ptr<vantik::crypto::AEADStreamReader> r;
  if (vantik::crypto::NewAEADStreamReader(in, algorithm, key, max_payload, &r)) std::abort();
  uint8_t buf[97];
  for (;;) {
    base::IoResult res = r->Read(buf);
    if (res.err) {
      if (r->Read(buf).err != res.err) std::abort();
      break;
    }
  }
  return 0;
}
