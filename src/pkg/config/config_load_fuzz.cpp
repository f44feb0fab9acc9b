// Arbitrary text into LoadConfigure: the first byte chooses strictness and the "toml" format.
// Besides no crash, leak or deep recursion: a configuration that loads completes, writes out, and
// what it writes reads back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "pkg/config/load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool strict = (data[0] & 1) != 0;
  std::string_view format = (data[0] & 2) != 0 ? "toml" : "";
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  qev::config::v1::ClientConfig config;
  if (qev::config::LoadConfigure(text, &config, strict, format)) return 0;
  (void)config.Complete();  // never fails
  for (auto& proxy : config.Proxies) proxy.Complete();
  for (auto& visitor : config.Visitors) visitor.Complete();
  std::string out;
  if (qev::base::json::Marshal(config, &out)) std::abort();
  auto [again, err] = qev::config::v1::DecodeClientConfigJSON(out, false);
  if (err) std::abort();
  return 0;
}
