#include "internal/launcher/fileconfig.h"

#include <filesystem>
#include <system_error>

#include "base/conn.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "internal/launcher/console.h"
#include "internal/launcher/fs.h"
#include "platform/console/console.h"

namespace qev::launcher {
namespace {

namespace fs = std::filesystem;

std::string PathText(const fs::path& p) {
  std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

// `p` in the form the user's system writes paths: on Windows with "\" as the only separator,
// whatever mixture the parts came with; unchanged elsewhere.
std::string NativeText(fs::path p) {
  return PathText(p.make_preferred());
}

fs::path PathOf(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

const base::json::Record& JsonRecord(const FileConfig*) {
  namespace json = base::json;
  static const json::Record record(
      "launcher.FileConfig",
      {
          json::Field::Of<&FileConfig::Key>("key"),
          json::Field::Of<&FileConfig::TLSCA>("tlsCA", json::kOmitEmpty),
          json::Field::Of<&FileConfig::TLSServerName>("tlsServerName", json::kOmitEmpty),
      });
  return record;
}

std::string resolveConfigPath(std::string_view config_flag, const std::string& exe_path,
                              const std::string& user_config_dir) {
  if (!base::TrimSpace(config_flag).empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(PathOf(config_flag), ec);
    return ec ? std::string(config_flag) : NativeText(abs.lexically_normal());
  }
  if (!exe_path.empty()) {
    fs::path dir = PathOf(exe_path).parent_path();
    fs::path beside = dir / "launcher.json";
    std::error_code ec;
    if (fs::exists(beside, ec) || dirWritable(PathText(dir))) return NativeText(beside);
  }
  if (!user_config_dir.empty()) {
    return NativeText(PathOf(user_config_dir) / "brevlon" / "qevc-launcher" / "launcher.json");
  }
  return "launcher.json";
}

// launcher.json holds a KEY and a few settings; a file far larger is not one of ours.
constexpr size_t kMaxFileConfigSize = 1 << 20;

FileConfig loadFileConfig(const std::string& path, Console& console) {
  // Only a regular file of a sane size: a named pipe or a device there would hang or fill memory.
  base::ReadFileResult file = base::ReadRegularFile(path, kMaxFileConfigSize);
  FileConfig out;
  auto warn = [&](const std::string& text) {
    console.PrintErr(TerminalSafe(text) + "\n");
    out.BackupBeforeSave = true;
  };
  if (file.err) {
    if (base::Is(file.err, base::kErrNotFound)) return out;
    warn(base::Sprintf("Warning: cannot read %s: %v", path, file.err));
  } else if (base::Error err = base::json::Unmarshal(file.data, &out)) {
    warn(base::Sprintf("Warning: cannot parse %s: %v", path, err));
  }
  if (HasControlChar(out.Key)) {
    out.Key.clear();
    warn(base::Sprintf("Warning: ignoring the KEY in %s: it contains a control character", path));
  }
  if (out.BackupBeforeSave) {
    console.PrintErr(
        TerminalSafe(base::Sprintf("Warning: %s will be kept as %s before it is replaced", path,
                                   BackupPath(path))) +
        "\n");
  }
  return out;
}

std::string BackupPath(const std::string& path) {
  return path + ".bak";
}

namespace {

// Keeps the bytes of the file at `path` as `backup`: a copy when they can be read, else a second
// name for the same file (which the replacement of `path` then leaves alone).
base::Error KeepBackup(const std::string& path, const std::string& backup) {
  std::error_code ec;
  if (!fs::exists(PathOf(path), ec) && !fs::is_symlink(PathOf(path), ec)) return {};
  // What is not a regular file within the bound is kept by its second name, never read.
  base::ReadFileResult file = base::ReadRegularFile(path, kMaxFileConfigSize);
  if (!file.err) {
    return base::WriteFileReplacing(backup, file.data, {.temp_prefix = kTempPrefix}).err;
  }
  fs::remove(PathOf(backup), ec);
  fs::create_hard_link(PathOf(path), PathOf(backup), ec);
  if (ec) return base::Errorf("%v (and it cannot be read: %v)", ec.message(), file.err);
  return {};
}

}  // namespace

base::Error saveFileConfig(const std::string& path, const FileConfig& config) {
  std::string text;
  if (base::Error err = base::json::MarshalIndent(config, &text, "", "  ")) return err;
  text.push_back('\n');
  if (config.BackupBeforeSave) {
    if (base::Error err = KeepBackup(path, BackupPath(path))) {
      return base::Errorf("cannot keep %s as %s: %w", path, BackupPath(path), err);
    }
  }
  return base::WriteFileReplacing(
             path, text, {.temp_prefix = kTempPrefix, .in_place_when_folder_refuses = true})
      .err;
}

void RemoveStaleTempFiles(const std::string& path) {
  std::error_code ec;
  fs::path dir = PathOf(path).parent_path();
  if (dir.empty()) dir = ".";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = PathText(it->path().filename());
    std::error_code type_ec;
    if (name.starts_with(kTempPrefix) && it->is_regular_file(type_ec)) {
      std::error_code rm_ec;
      fs::remove(it->path(), rm_ec);
    }
  }
}

std::string ResolveConfigPath(std::string_view config_flag) {
  return resolveConfigPath(config_flag, platform::console::ExecutablePath(),
                           platform::console::UserConfigDir());
}

FileConfig LoadFileConfig(const std::string& path, Console& console) {
  return loadFileConfig(path, console);
}

base::Error Save(const std::string& path, FileConfig& config) {
  base::Error err = saveFileConfig(path, config);
  // After a failed save the old file is still there (a replacement either happens whole or not
  // at all), so keeping it again next time keeps the same bytes.
  if (!err) config.BackupBeforeSave = false;
  return err;
}

}  // namespace qev::launcher
