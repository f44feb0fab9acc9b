// Loading a tunnel client configuration from a file.
//
// A file is either in the legacy INI form (detected by its content: it reads as INI and has a
// section "[common]", whatever its name; see pkg/config/legacy) or in the current form: TOML,
// YAML or JSON, first rendered as a text template over the environment snapshot
// (pkg/config/files), then decoded by LoadConfigure with the format its extension names
// (".toml"; ".yaml" or ".yml"; ".json"; any other lets the content decide). A file in the current
// form may list include patterns (`includes`), whose files' proxies and visitors are added after
// its own; includes do not nest. Of either form only regular files of at most 16 MiB are read, the
// main file and its includes alike (files::ReadConfigFile): a folder, named pipe, socket or device
// fails the load at once, naming the file.
//
// Templates of the current form may call parseNumberRange "6000-6002,7000", giving a list of
// numbers, and parseNumberRangePair "6000-6002" "7000-7002", giving a list of records with the
// fields First and Second (lists of different lengths: "first and second range numbers are not
// in pairs"); the legacy form's templates have no functions. A missing environment variable
// prints as nothing. Rendering is bounded (platform/template).
//
// Nothing here keeps state besides the read-only snapshot: any number of tasks may load at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pkg/config/files/files.h"
#include "pkg/config/load.h"

namespace qev::config {

using files::GetValues;
using files::ReadConfigFile;
using files::Values;

// `text` rendered with the two range functions over `values`; the engine's errors unchanged.
std::pair<std::string, base::Error> RenderWithTemplate(std::string_view text, const Values& values);

// The file at `path`, read and rendered with RenderWithTemplate.
std::pair<std::string, base::Error> LoadFileContentWithTemplate(const std::string& path,
                                                                const Values& values);

// "toml", "yaml", "json" or empty, from the extension of the path's last element.
std::string detectFormatFromPath(std::string_view path);

// Whether `content` reads as INI and has a section named exactly "common".
bool DetectLegacyINIFormat(std::string_view content);
// The same for the file at `path`, read as it stands (not rendered); false when unreadable.
bool DetectLegacyINIFormatFromFile(const std::string& path);

// The file at `path` rendered with GetValues and decoded into `target` (see LoadConfigure).
template <class T>
base::Error LoadConfigureFromFile(const std::string& path, T* target, bool strict) {
  auto [content, err] = LoadFileContentWithTemplate(path, GetValues());
  if (err) return err;
  return LoadConfigure(content, target, strict, detectFormatFromPath(path));
}

struct ClientConfigLoadResult {
  std::shared_ptr<v1::ClientCommonConfig> Common;  // completed
  ProxyList Proxies;  // the file's in file order (legacy: in name order), then the included
  VisitorList Visitors;
  bool IsLegacyFormat = false;
};

// The whole configuration of the file at `path`: its client-wide settings completed, its
// proxies and visitors (not completed) with those of its includes, no proxy name and no visitor
// name used twice ("proxy name [%s] is duplicated", "visitor name [%s] is duplicated"). Errors
// of reading, rendering, decoding and the legacy form are returned unchanged; on error the
// result is empty. A file that fails in the current form, has a line beginning with "[common"
// and does not read as INI fails with the INI reader's error instead, which names the line at
// fault ("ini: line 3: unterminated section header ..."): it was meant as the legacy form.
std::pair<ClientConfigLoadResult, base::Error> LoadClientConfigResult(const std::string& path,
                                                                      bool strict);

// The proxies and visitors of the files that `patterns` name (files::IncludedFiles), each file
// loaded with LoadConfigureFromFile; its client-wide settings, includes among them, are ignored.
// A file that fails gives "load additional config from %s error: %v".
std::tuple<ProxyList, VisitorList, base::Error> LoadAdditionalClientConfigs(
    const std::vector<std::string>& patterns, bool strict);

base::Error validateNoDuplicateNames(const ProxyList& proxies, const VisitorList& visitors);

}  // namespace qev::config
