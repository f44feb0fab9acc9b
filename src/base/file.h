// Whole-file reads, for configuration material such as certificates and keys.
//
// Errors name the operation and the path as the system reports them: "open /etc/x.pem: no such
// file or directory" (the cause matchable as `kErrNotFound`, `kErrPermission`, ...). Safe from any
// number of threads at once.
#pragma once

#include <string>

#include "base/error.h"

namespace qev::base {

struct ReadFileResult {
  std::string data;
  Error err;
};

// The whole content of the file at `path`.
ReadFileResult ReadFile(const std::string& path);

}  // namespace qev::base
