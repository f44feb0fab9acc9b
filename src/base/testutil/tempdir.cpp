/*
 * Draws random 64-bit suffixes until one names a folder that does not exist yet, and gives up
 * after 100 tries.
 */
#include "base/testutil/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace qev::base::testutil {

std::string MakeTempDir(std::string_view prefix) {
  std::string base = ::testing::TempDir();
  std::replace(base.begin(), base.end(), '\\', '/');
  if (!base.empty() && base.back() != '/') base += '/';
  static std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    std::string path = base + std::string(prefix) + suffix;
    std::error_code ec;
    // An existing folder gives false without an error, so a name already taken leads to a new draw
    // and is never shared.
    if (std::filesystem::create_directory(path, ec)) return path;
  }
  std::fprintf(stderr, "MakeTempDir: cannot make a folder in %s\n", base.c_str());
  std::abort();
}

}  // namespace qev::base::testutil
