// Arbitrary text as a CA file: the certificates found, written out again as PEM, read back as
// the same certificates.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/tls/tls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qev::platform::tls::CertPool;
  CertPool pool;
  size_t n = pool.AppendCertsFromPEM({reinterpret_cast<const char*>(data), size});
  CertPool again;
  if (again.AppendCertsFromPEM(pool.PEM()) != n || again.certs() != pool.certs()) {
    __builtin_trap();
  }
  return 0;
}
