// launcher.json: where it lies, reading it and writing it.
//
// The file is one JSON object: "key" (always written), "tlsCA" and "tlsServerName" (written when
// not empty), indented by two blanks, with a final line feed. It holds the device KEY in plain
// text (the user pastes it into the service's website); the file is readable by its owner only
// and is replaced through a temporary file, so a crash never loses the KEY.
//
// Functions are safe from any number of tasks; launcher.json itself is written only by the
// entry point's task.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"

namespace qev::launcher {

class Console;

struct FileConfig {
  std::string Key;
  std::string TLSCA;
  std::string TLSServerName;
  bool operator==(const FileConfig&) const = default;
};
const base::json::Record& JsonRecord(const FileConfig*);

// The path of launcher.json: the `-config` value made absolute against the working folder when it
// is not blank; else "launcher.json" beside the program (`exe_path`) when that file exists or the
// folder is writable; else below `user_config_dir` in "brevlon/qevc-launcher"; else
// "launcher.json" in the working folder.
std::string resolveConfigPath(std::string_view config_flag, const std::string& exe_path,
                              const std::string& user_config_dir);

// The stored settings; all empty when the file cannot be read. A file that does not decode gives
// the warning "Warning: cannot parse %s: %v\n" on standard error and the members that did
// decode. Values are kept as read, untrimmed.
FileConfig loadFileConfig(const std::string& path, Console& console);

// Writes the settings to `path` through a temporary file (base::WriteFileReplacing), in place
// where the folder takes no new file but the file may be written; encoding, folder and write
// errors are returned.
base::Error saveFileConfig(const std::string& path, const FileConfig& config);

// The forms the entry point uses: the program's own path and folders come from the platform.
std::string ResolveConfigPath(std::string_view config_flag);
FileConfig LoadFileConfig(const std::string& path, Console& console);
base::Error Save(const std::string& path, const FileConfig& config);

}  // namespace qev::launcher
