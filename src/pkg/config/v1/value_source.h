// Values read at run time: the content of a file, or the standard output of a command.
//
// `ValueSource` names where a value (such as the authentication token) comes from; `Resolve`
// reads it. A command runs directly, without a shell, so nothing in its arguments is ever
// interpreted; its standard error is not part of the value, and it is stopped when the context
// given to `Resolve` ends. The records are plain values (see common.h); `Resolve` blocks the
// calling task until the value is read.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"

namespace qev::config::v1 {

struct FileSource {
  std::string Path;
  // The file's content with white space at both ends removed.
  std::pair<std::string, base::Error> Resolve(const base::Context& ctx) const;
  base::Error Validate() const;
  bool operator==(const FileSource&) const = default;
};

struct ExecEnvVar {
  std::string Name;
  std::string Value;
  bool operator==(const ExecEnvVar&) const = default;
};

struct ExecSource {
  std::string Command;            // the program, found on the search path like the shell does
  std::vector<std::string> Args;  // its arguments
  // Variables added to the process's environment for the command; a later entry of a name
  // replaces an earlier one and the inherited value.
  std::vector<ExecEnvVar> Env;
  // The command's standard output with white space at both ends removed.
  std::pair<std::string, base::Error> Resolve(const base::Context& ctx) const;
  base::Error Validate() const;
  bool operator==(const ExecSource&) const = default;
};

struct ValueSource {
  std::string Type;  // "file" or "exec"
  std::optional<FileSource> File;
  std::optional<ExecSource> Exec;
  // Validates, then reads the value.
  std::pair<std::string, base::Error> Resolve(const base::Context& ctx) const;
  base::Error Validate() const;
  bool operator==(const ValueSource&) const = default;
};

// The checks of `Validate` for a source that may be absent ("valueSource cannot be nil", and so
// on for the other two).
base::Error Validate(const ValueSource* source);
base::Error Validate(const FileSource* source);
base::Error Validate(const ExecSource* source);

const base::json::Record& JsonRecord(const FileSource*);
const base::json::Record& JsonRecord(const ExecEnvVar*);
const base::json::Record& JsonRecord(const ExecSource*);
const base::json::Record& JsonRecord(const ValueSource*);

}  // namespace qev::config::v1
