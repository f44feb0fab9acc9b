// What both forms of the client configuration file share (the current TOML, YAML or JSON form in
// pkg/config, the legacy INI form in pkg/config/legacy): the reading of a file, the environment
// snapshot that templates read, and the files that an include pattern names.
//
// The snapshot is taken once, at `InitEnvSnapshot` (called at the start of a program that loads
// configuration files) or at its first use: each entry of the process environment split at its
// first "=", entries without "=" or with an empty name left out, a later entry of a name
// replacing an earlier one. Later changes to the environment are not seen.
//
// Thread safety: everything may be called from any number of tasks; `SetEnvSnapshotForTest` only
// while nothing else uses the snapshot.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "platform/template/template.h"

namespace qev::config::files {

// The largest configuration file that is read: the bound of a rendered template's output.
inline constexpr size_t kMaxFileSize = platform::tmpl::Limits{}.max_output;

// The content of the configuration file at `path`: only a regular file (also through a symbolic
// link) of at most kMaxFileSize bytes is read; a folder, named pipe, socket or device fails at
// once naming the file, a longer file after kMaxFileSize + 1 bytes (base::ReadRegularFile).
base::ReadFileResult ReadConfigFile(const std::string& path);

using EnvMap = std::map<std::string, std::string>;

void InitEnvSnapshot();
// Replaces the snapshot (tests).
void SetEnvSnapshotForTest(EnvMap env);

// The data of a configuration file's template: `.Envs` is the environment snapshot.
struct Values {
  EnvMap Envs;
};

// A fresh Values with the snapshot.
Values GetValues();

// `values` as template data: a record of type "config.Values" with the field Envs, a map.
platform::tmpl::Value TemplateData(const Values& values);

struct [[nodiscard]] IncludedFilesResult {
  std::vector<std::string> paths;
  base::Error err;
};

// The files an include pattern names: the folder is the pattern's part before its last path
// separator (the working folder when it has none), made absolute; only the last element may hold
// wildcards (base/path_match.h). Every entry of that folder that is not a folder itself and whose
// full path matches the folder joined with that last element is taken, in ascending order of
// names; a malformed pattern matches nothing. A folder that does not exist fails with
// "stat <folder>: no such file or directory" (matchable as base::kErrNotFound), one that cannot
// be listed with "open <folder>: <cause>".
IncludedFilesResult IncludedFiles(std::string_view pattern);

namespace internal {
// The process environment, one "name=value" entry each (POSIX and Windows variants).
std::vector<std::string> ProcessEnvironment();
}  // namespace internal

}  // namespace qev::config::files
