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
  // Not part of the file: launcher.json exists but was not read cleanly (it could not be read,
  // did not decode, or held a KEY with a control character), so the next save first keeps its
  // bytes as BackupPath.
  bool BackupBeforeSave = false;
  bool operator==(const FileConfig&) const = default;
};
const base::json::Record& JsonRecord(const FileConfig*);

// The path of launcher.json: the `-config` value made absolute against the working folder when it
// is not blank; else "launcher.json" beside the program (`exe_path`) when that file exists or the
// folder is writable; else below `user_config_dir` in "brevlon/qevc-launcher"; else
// "launcher.json" in the working folder. The path is in the system's own form: on Windows "\" is
// its only separator, as a user of Windows writes paths.
std::string resolveConfigPath(std::string_view config_flag, const std::string& exe_path,
                              const std::string& user_config_dir);

// The stored settings; all empty when the file is missing, silently. Warnings on standard error:
// "Warning: cannot read %s: %v\n" for a file that exists but cannot be read (values empty),
// "Warning: cannot parse %s: %v\n" for one that does not decode (the members that did decode
// are used), "Warning: ignoring the KEY in %s: it contains a control character\n"; after any of
// them "Warning: %s will be kept as %s before it is replaced\n" names the backup, and
// `BackupBeforeSave` is set. Values are kept as read, untrimmed.
FileConfig loadFileConfig(const std::string& path, Console& console);

// "<path>.bak": where the bytes of a launcher.json that was not read cleanly are kept.
std::string BackupPath(const std::string& path);

// Writes the settings to `path` through a temporary file (base::WriteFileReplacing), in place
// where the folder takes no new file but the file may be written; encoding, folder and write
// errors are returned. With `BackupBeforeSave`, the file's bytes are first kept as BackupPath
// (copied, or linked when they cannot be read); when that fails nothing is written and the error
// is "cannot keep %s as %s: %w", so that no KEY is ever replaced unseen.
base::Error saveFileConfig(const std::string& path, const FileConfig& config);

// Removes the temporary files (names beginning with kTempPrefix) that an interrupted save left in
// the folder of `path`; they may hold a KEY. Called once at start.
void RemoveStaleTempFiles(const std::string& path);

// The forms the entry point uses: the program's own path and folders come from the platform.
std::string ResolveConfigPath(std::string_view config_flag);
FileConfig LoadFileConfig(const std::string& path, Console& console);
// saveFileConfig; after a successful save `config` no longer asks for a backup.
base::Error Save(const std::string& path, FileConfig& config);

}  // namespace qev::launcher
