// The web assets of the admin server: one process-wide file system, a folder of the machine when
// the admin server's settings name one, else the empty file system (the build carries no web
// pages of its own).
//
// `Load` is called by each new admin server (the last one stays in force); `FileSystem` hands
// out the current value. Both are safe from any task.
#pragma once

#include <string>

#include "platform/http/fs.h"

namespace qev::assets {

// A file system without files: every `Open` fails with the path error "open <name>: file does
// not exist" (`platform::http::kErrNotExist`).
class emptyFS final : public platform::http::FileSystem {
 public:
  platform::http::OpenResult Open(const std::string& name) override;
};

// The folder `dir` when it is not empty, else the empty file system.
void Load(const std::string& dir);
platform::http::FileSystemPtr FileSystem();

}  // namespace qev::assets
