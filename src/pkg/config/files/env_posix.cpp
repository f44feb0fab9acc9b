/*
 * Copies the entries of `environ` into owned strings, in their order; a null `environ` gives an
 * empty list.
 */
#include "pkg/config/files/files.h"

extern char** environ;

namespace qev::config::files::internal {

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    out.emplace_back(*entry);
  }
  return out;
}

}  // namespace qev::config::files::internal
