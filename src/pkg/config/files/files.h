// What both forms of the client configuration file share (the current TOML, YAML or JSON form in
// pkg/config, the legacy INI form in pkg/config/legacy): the environment snapshot that templates
// read, and the files that an include pattern names.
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
#include "platform/template/template.h"

namespace qev::config::files {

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

struct IncludedFilesResult {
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
