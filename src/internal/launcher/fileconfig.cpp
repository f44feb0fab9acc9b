#include "internal/launcher/fileconfig.h"

#include <filesystem>
#include <system_error>

#include "base/file.h"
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
    return ec ? std::string(config_flag) : PathText(abs.lexically_normal());
  }
  if (!exe_path.empty()) {
    fs::path dir = PathOf(exe_path).parent_path();
    fs::path beside = dir / "launcher.json";
    std::error_code ec;
    if (fs::exists(beside, ec) || dirWritable(PathText(dir))) return PathText(beside);
  }
  if (!user_config_dir.empty()) {
    return PathText(PathOf(user_config_dir) / "brevlon" / "qevc-launcher" / "launcher.json");
  }
  return "launcher.json";
}

FileConfig loadFileConfig(const std::string& path, Console& console) {
  base::ReadFileResult file = base::ReadFile(path);
  FileConfig out;
  if (file.err) return out;
  if (base::Error err = base::json::Unmarshal(file.data, &out)) {
    console.PrintErr(base::Sprintf("Warning: cannot parse %s: %v\n", path, err));
  }
  return out;
}

base::Error saveFileConfig(const std::string& path, const FileConfig& config) {
  std::string text;
  if (base::Error err = base::json::MarshalIndent(config, &text, "", "  ")) return err;
  text.push_back('\n');
  return base::WriteFileReplacing(
             path, text, {.temp_prefix = kTempPrefix, .in_place_when_folder_refuses = true})
      .err;
}

std::string ResolveConfigPath(std::string_view config_flag) {
  return resolveConfigPath(config_flag, platform::console::ExecutablePath(),
                           platform::console::UserConfigDir());
}

FileConfig LoadFileConfig(const std::string& path, Console& console) {
  return loadFileConfig(path, console);
}

base::Error Save(const std::string& path, const FileConfig& config) {
  return saveFileConfig(path, config);
}

}  // namespace qev::launcher
