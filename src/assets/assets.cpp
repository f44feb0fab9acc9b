/*
 * Holds one shared file system pointer behind a mutex: Load swaps it and FileSystem hands out a
 * copy.
 */
#include "assets/assets.h"
#include "base/mutex.h"

#include <memory>
#include <mutex>

namespace qev::assets {

namespace {

base::Mutex mu;
platform::http::FileSystemPtr current GUARDED_BY(mu) = std::make_shared<emptyFS>();

}  // namespace

platform::http::OpenResult emptyFS::Open(const std::string& name) {
  return {nullptr, platform::http::PathError("open", name, platform::http::kErrNotExist)};
}

void Load(const std::string& dir) {
  platform::http::FileSystemPtr fs =
      dir.empty() ? platform::http::FileSystemPtr(std::make_shared<emptyFS>())
                  : platform::http::Dir(dir);
  base::MutexLock lock(mu);
  current = std::move(fs);
}

platform::http::FileSystemPtr FileSystem() {
  base::MutexLock lock(mu);
  // The copy shares ownership, so a caller's file system stays alive after a later Load replaces
  // the current one.
  return current;
}

}  // namespace qev::assets
