/*
 * Keeps one process-wide snapshot of the environment behind a mutex and hands out copies of it as
 * template data. Separately, it resolves an include pattern by listing a single folder and
 * matching each entry's full path. Paths pass through UTF-8 text in both directions, so that
 * matching, sorting and error texts work on the same form on each platform.
 */
#include "pkg/config/files/files.h"
#include "base/mutex.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/conn.h"
#include "base/path_match.h"

namespace qev::config::files {
namespace {

namespace fs = std::filesystem;

struct Snapshot {
  base::Mutex mu;
  std::shared_ptr<const EnvMap> env GUARDED_BY(mu);  // nullptr until taken
};

// Allocated once and not destroyed, so the snapshot stays usable while other static objects are
// torn down at exit.
Snapshot& TheSnapshot() {
  static Snapshot* snapshot = new Snapshot;
  return *snapshot;
}

EnvMap TakeEnvironment() {
  EnvMap env;
  for (const std::string& entry : internal::ProcessEnvironment()) {
    // Only the first "=" splits: "A=b=c" gives the name "A" and the value "b=c".
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// The lock is held while the environment is read, so simultaneous first callers end up with the
// same map. The returned pointer keeps that map alive even if the snapshot is replaced afterwards.
std::shared_ptr<const EnvMap> CurrentEnv() {
  Snapshot& s = TheSnapshot();
  base::MutexLock lock(s.mu);
  if (s.env == nullptr) s.env = std::make_shared<const EnvMap>(TakeEnvironment());
  return s.env;
}

std::string PathText(const fs::path& p) {
  std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

fs::path PathOf(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// "<op> <path>: <cause>", the cause matchable where the system's code is a known one.
base::Error PathError(const char* op, const fs::path& path, const std::error_code& ec) {
  std::string where = std::string(op) + " " + PathText(path) + ": ";
  // Comparing with `std::errc` tests the portable condition, so a platform's own code for the same
  // cause matches too.
  if (ec == std::errc::no_such_file_or_directory) {
    return base::WrapWithText(where + base::kErrNotFound.Text(), base::kErrNotFound);
  }
  if (ec == std::errc::permission_denied) {
    return base::WrapWithText(where + base::kErrPermission.Text(), base::kErrPermission);
  }
  std::string message = ec.message();
  if (!message.empty()) message[0] = static_cast<char>(std::tolower(message[0]));
  return base::NewError(where + message);
}

}  // namespace

base::ReadFileResult ReadConfigFile(const std::string& path) {
  return base::ReadRegularFile(path, kMaxFileSize);
}

void InitEnvSnapshot() {
  CurrentEnv();
}

void SetEnvSnapshotForTest(EnvMap env) {
  Snapshot& s = TheSnapshot();
  base::MutexLock lock(s.mu);
  s.env = std::make_shared<const EnvMap>(std::move(env));
}

Values GetValues() {
  return Values{*CurrentEnv()};
}

platform::tmpl::Value TemplateData(const Values& values) {
  platform::tmpl::Value::Map envs;
  for (const auto& [name, value] : values.Envs) envs.emplace(name, value);
  return platform::tmpl::Value::Record{"config.Values", {{"Envs", std::move(envs)}}};
}

IncludedFilesResult IncludedFiles(std::string_view pattern) {
  fs::path given = PathOf(pattern);
  fs::path last = given.filename();
  std::error_code ec;
  fs::path dir = fs::absolute(given.has_parent_path() ? given.parent_path() : fs::path("."), ec);
  if (ec) return {{}, PathError("getwd", given, ec)};
  dir = dir.lexically_normal();
  // A pattern without a folder, such as "*.ini" in /work, gives "/work/." and then "/work/" once
  // normalized; the trailing separator is dropped here to leave "/work". The root keeps its
  // separator.
  if (dir.has_filename() == false && dir != dir.root_path()) dir = dir.parent_path();
  if (fs::status(dir, ec).type() == fs::file_type::not_found) {
    return {{}, PathError("stat", dir, std::make_error_code(std::errc::no_such_file_or_directory))};
  }
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  // A listing that breaks off midway also ends here, so a partial list is not returned.
  if (ec) return {{}, PathError("open", dir, ec)};
  // Directory iteration has no specified order; sorting by the bytes of the UTF-8 names makes the
  // result repeatable.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return PathText(a.path().filename()) < PathText(b.path().filename());
  });
  std::string full_pattern = PathText(dir / last);
  IncludedFilesResult out;
  for (const fs::directory_entry& entry : entries) {
    // The entry's own type is tested without following links, so a symbolic link to a folder is
    // not skipped.
    if (entry.symlink_status(ec).type() == fs::file_type::directory) continue;
    std::string path = PathText(entry.path());
    if (base::MatchPath(full_pattern, path).matched) out.paths.push_back(std::move(path));
  }
  return out;
}

}  // namespace qev::config::files
