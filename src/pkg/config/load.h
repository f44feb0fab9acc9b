// Loading configuration text, and choosing the proxies and visitors that are to run.
//
// `LoadConfigure` accepts TOML, YAML or JSON text and always reaches its target through JSON:
// TOML is tried first whatever the format says, and a TOML document becomes JSON text; text that
// is not TOML is JSON when it begins with "{" and YAML otherwise. So every form obeys the same
// field names, typed proxy and visitor records and strictness (see pkg/config/v1). The format
// "toml" reports a TOML syntax error as "toml: line %d, column %d: toml: <message>" and tries no
// other form; other format names change nothing.
//
// A value that does not fit its field is reported by the field's path:
//   line 3: field "localPort": cannot unmarshal string into int64
// with the line of the first assignment of a key of that name when the text was TOML, and
// without a line otherwise; lenient YAML reports its errors as the JSON reader made them. A
// whole `ClientConfig` target is replaced only on success; other targets hold what was read.
//
// Nothing here keeps state: any number of tasks may load at once.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pkg/config/v1/typed.h"
#include "pkg/util/jsonx/jsonx.h"

namespace qev::config {

namespace internal {
// Decodes JSON text into the target that the loader was given.
using DecodeFn = base::Error (*)(std::string_view json, bool strict, void* target);
base::Error LoadConfigure(std::string_view content, bool strict, std::string_view format,
                          DecodeFn decode, void* target);
}  // namespace internal

// Decodes `content` into `target`; `strict` rejects keys without a field.
template <class T>
base::Error LoadConfigure(std::string_view content, T* target, bool strict,
                          std::string_view format = {}) {
  auto decode = [](std::string_view json, bool strict_json, void* out) {
    return util::jsonx::UnmarshalWithOptions(json, static_cast<T*>(out), strict_json);
  };
  return internal::LoadConfigure(content, strict, format, decode, target);
}

// The same for a whole client configuration, with its proxies and visitors by type.
base::Error LoadConfigure(std::string_view content, v1::ClientConfig* target, bool strict,
                          std::string_view format = {});

using ProxyList = std::vector<std::shared_ptr<v1::ProxyConfigurer>>;
using VisitorList = std::vector<std::shared_ptr<v1::VisitorConfigurer>>;

// The proxies and visitors to run, in input order: those named in `common->Start` (one list of
// names for both; all when it is empty or `common` is absent), without those whose `enabled` is
// false. The returned lists share the records with the inputs, which are not changed.
std::pair<ProxyList, VisitorList> FilterClientConfigurers(const v1::ClientCommonConfig* common,
                                                          const ProxyList& proxies,
                                                          const VisitorList& visitors);

// `Complete` of every record, in order.
void CompleteProxyConfigurers(const ProxyList& proxies);
void CompleteVisitorConfigurers(const VisitorList& visitors);

}  // namespace qev::config
