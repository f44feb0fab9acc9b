/*
 * Reads configured values at run time from a file or from a command's output, and describes the
 * source records for JSON. ValueSource::Resolve is the guarded way in: it validates first, then
 * hands over to the file or command source that Type selects. Those two can also be resolved
 * directly, and then none of the checks here run. Both trim the text they obtain and wrap a
 * failure in a message naming the path or command, with an empty value beside it.
 */
#include "pkg/config/v1/value_source.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "pkg/config/v1/command.h"

namespace qev::config::v1 {

using base::json::Field;
using base::json::kOmitEmpty;
using base::json::Record;

// The pointer parameter has no name because it only selects the overload by record type; its value
// is never read. The table is a function-local static, built on the first call and shared
// afterwards.
const Record& JsonRecord(const FileSource*) {
  static const Record r("v1.FileSource", {Field::Of<&FileSource::Path>("path")});
  return r;
}

const Record& JsonRecord(const ExecEnvVar*) {
  static const Record r("v1.ExecEnvVar", {
                                             Field::Of<&ExecEnvVar::Name>("name"),
                                             Field::Of<&ExecEnvVar::Value>("value"),
                                         });
  return r;
}

const Record& JsonRecord(const ExecSource*) {
  static const Record r("v1.ExecSource", {
                                             Field::Of<&ExecSource::Command>("command"),
                                             Field::Of<&ExecSource::Args>("args", kOmitEmpty),
                                             Field::Of<&ExecSource::Env>("env", kOmitEmpty),
                                         });
  return r;
}

const Record& JsonRecord(const ValueSource*) {
  static const Record r("v1.ValueSource", {
                                              Field::Of<&ValueSource::Type>("type"),
                                              Field::Of<&ValueSource::File>("file", kOmitEmpty),
                                              Field::Of<&ValueSource::Exec>("exec", kOmitEmpty),
                                          });
  return r;
}

base::Error Validate(const FileSource* source) {
  if (source == nullptr) return base::NewError("fileSource cannot be nil");
  if (source->Path.empty()) return base::NewError("file path cannot be empty");
  return {};
}

base::Error Validate(const ExecSource* source) {
  if (source == nullptr) return base::NewError("execSource cannot be nil");
  if (source->Command.empty()) return base::NewError("exec command cannot be empty");
  for (const ExecEnvVar& var : source->Env) {
    if (var.Name.empty()) return base::NewError("exec env name cannot be empty");
    // Resolve joins name and value with "=", so the name "A=B" with the value "1" would become
    // "A=B=1", which reads as variable A holding "B=1".
    if (var.Name.find('=') != std::string::npos) {
      return base::NewError("exec env name cannot contain '='");
    }
  }
  return {};
}

base::Error Validate(const ValueSource* source) {
  if (source == nullptr) return base::NewError("valueSource cannot be nil");
  // The comparison is exact, so "File" ends in the unsupported type error. Only the part that Type
  // names is checked: an invalid Exec beside type "file" goes unnoticed, and unused.
  if (source->Type == "exec") {
    if (!source->Exec) return base::NewError("exec configuration is required when type is 'exec'");
    return Validate(&*source->Exec);
  }
  if (source->Type == "file") {
    if (!source->File) return base::NewError("file configuration is required when type is 'file'");
    if (source->File->Path.empty()) return base::NewError("file path cannot be empty");
    return {};
  }
  return base::Errorf("unsupported value source type: %s (only 'file' and 'exec' are supported)",
                      source->Type);
}

base::Error FileSource::Validate() const {
  // The qualifier is needed: inside the member, a plain Validate would find the member itself,
  // which takes no argument.
  return v1::Validate(this);
}
base::Error ExecSource::Validate() const {
  return v1::Validate(this);
}
base::Error ValueSource::Validate() const {
  return v1::Validate(this);
}

namespace {

// "open <path>: no such file or directory", as the system words it, without the capital.
base::Error FileError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return base::Errorf("%s %s: %s", op, path, reason);
}

std::pair<std::string, base::Error> ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {"", FileError("open", path, errno)};
  std::string content;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  // A zero count from fread means either end of file or failure, and ferror tells them apart.
  // errno is saved before fclose, which may overwrite it.
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  // Whatever was read before the failure is dropped, so a caller never gets a truncated value.
  if (err != 0) return {"", FileError("read", path, err)};
  return {std::move(content), {}};
}

}  // namespace

std::pair<std::string, base::Error> FileSource::Resolve(const base::Context&) const {
  auto [content, err] = ReadFile(Path);
  if (err) return {"", base::Errorf("failed to read file %s: %v", Path, err)};
  return {std::string(base::TrimSpace(content)), {}};
}

std::pair<std::string, base::Error> ExecSource::Resolve(const base::Context& ctx) const {
  std::vector<std::string> env;
  // Entries keep their configured order, duplicates included, because the later entry of a name
  // has to win.
  for (const ExecEnvVar& var : Env) env.push_back(var.Name + "=" + var.Value);
  auto [output, err] = internal::RunCommand(ctx, Command, Args, Env.empty() ? nullptr : &env);
  // A failing command yields no value even if it printed something first: "echo partial; exit 3"
  // gives an empty string and the error.
  if (err) return {"", base::Errorf("failed to execute command %v: %v", Command, err)};
  return {std::string(base::TrimSpace(output)), {}};
}

std::pair<std::string, base::Error> ValueSource::Resolve(const base::Context& ctx) const {
  // This check is what makes the dereferences below valid: once it passes, Type is exactly "file"
  // or "exec" and the matching optional is filled.
  if (base::Error err = Validate()) return {"", err};
  if (Type == "file") return File->Resolve(ctx);
  return Exec->Resolve(ctx);
}

}  // namespace qev::config::v1
