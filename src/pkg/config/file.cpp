/*
 * Turns a configuration file into one ClientConfigLoadResult, whichever form it is written in.
 * LoadClientConfigResult drives the work: it first tests the raw content for the legacy form, then
 * either converts the legacy parse result record by record or renders the text as a template,
 * decodes it and follows its includes. Both branches fill the same result, so completing the
 * client-wide settings and checking for duplicate names happen once, at the end. Errors pass up as
 * values, and a failing load returns an empty result instead of what was gathered so far.
 */
#include "pkg/config/file.h"

#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "pkg/config/legacy/legacy.h"
#include "pkg/util/util/util.h"
#include "platform/ini/ini.h"
#include "platform/template/template.h"

namespace qev::config {
namespace {

namespace tmpl = platform::tmpl;

// The one text argument of the function `name`.
std::pair<std::string, base::Error> TextArg(std::string_view name,
                                            std::span<const tmpl::Value> args, size_t i,
                                            size_t want) {
  // The count is checked before args[i] is touched, so the access is in range as long as the
  // caller passes an i below want.
  if (args.size() != want) {
    return {"",
            base::Errorf("wrong number of args for %s: want %d got %d", name, want, args.size())};
  }
  const std::string* text = args[i].Text();
  if (text == nullptr) {
    return {"", base::Errorf("wrong type for value; expected string; got %s", args[i].TypeName())};
  }
  return {*text, {}};
}

tmpl::FunctionResult parseNumberRange(std::span<const tmpl::Value> args) {
  auto [text, err] = TextArg("parseNumberRange", args, 0, 1);
  if (err) return {{}, err};
  auto [numbers, parse_err] = util::ParseRangeNumbers(text);
  if (parse_err) return {{}, parse_err};
  tmpl::Value::List list(numbers.begin(), numbers.end());
  return {std::move(list), {}};
}

// A list of NumberPair records: First and Second, the i-th numbers of the two ranges.
tmpl::FunctionResult parseNumberRangePair(std::span<const tmpl::Value> args) {
  // A call with a single argument already fails here, with "want 2 got 1", so the second lookup
  // never sees a short list.
  auto [first_text, err] = TextArg("parseNumberRangePair", args, 0, 2);
  if (err) return {{}, err};
  auto [second_text, err2] = TextArg("parseNumberRangePair", args, 1, 2);
  if (err2) return {{}, err2};
  auto [first, first_err] = util::ParseRangeNumbers(first_text);
  if (first_err) return {{}, first_err};
  auto [second, second_err] = util::ParseRangeNumbers(second_text);
  if (second_err) return {{}, second_err};
  // The loop below indexes both lists with one i, so unequal lengths must stop here: "6000-6002"
  // with "7000-7001" gives 3 numbers against 2.
  if (first.size() != second.size()) {
    return {{}, base::NewError("first and second range numbers are not in pairs")};
  }
  tmpl::Value::List pairs;
  for (size_t i = 0; i < first.size(); i++) {
    pairs.emplace_back(
        tmpl::Value::Record{"config.NumberPair", {{"First", first[i]}, {"Second", second[i]}}});
  }
  return {std::move(pairs), {}};
}

void AppendRecords(const v1::ClientConfig& config, ProxyList* proxies, VisitorList* visitors) {
  for (const auto& p : config.Proxies) proxies->push_back(p.Config);
  for (const auto& v : config.Visitors) visitors->push_back(v.Config);
}

// The INI reader's error for the file at `path` when it was meant as the legacy form but fails to
// read as INI: its text has a line that begins with "[common". Such a file then fails in the
// other forms too, with errors that say nothing of the line at fault. None otherwise.
base::Error LegacyINIFault(const std::string& path) {
  base::ReadFileResult file = files::ReadConfigFile(path);
  if (file.err) return {};
  std::string_view rest = file.data;
  // A UTF-8 byte order mark would hide a "[common" on the first line from the prefix test. Only
  // this view is shortened; the INI reader still gets the whole text.
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  bool meant = false;
  // Looks at one line per turn and stops at the first match. Leading space is ignored, so "
  // [common" counts, and so does a line without its closing bracket. A last line without a line
  // feed empties the view, which ends the loop.
  while (!rest.empty() && !meant) {
    size_t end = rest.find('\n');
    meant = base::TrimLeftSpace(rest.substr(0, end)).starts_with("[common");
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  if (!meant) return {};
  // Having the line is not enough: when the text does read as INI this is no error, and the caller
  // keeps the one it already had.
  return platform::ini::Parse(file.data).err;
}

std::pair<ClientConfigLoadResult, base::Error> LoadLegacy(const std::string& path) {
  legacy::ParseResult parsed = legacy::ParseClientConfig(path);
  if (parsed.err) return {{}, parsed.err};
  ClientConfigLoadResult out;
  out.Common = legacy::Convert_ClientCommonConf_To_v1(parsed.common);
  for (const auto& [key, proxy] : parsed.proxies) {
    out.Proxies.push_back(legacy::Convert_ProxyConf_To_v1(*proxy));
  }
  for (const auto& [key, visitor] : parsed.visitors) {
    out.Visitors.push_back(legacy::Convert_VisitorConf_To_v1(*visitor));
  }
  out.IsLegacyFormat = true;
  return {std::move(out), {}};
}

}  // namespace

std::pair<std::string, base::Error> RenderWithTemplate(std::string_view text,
                                                       const Values& values) {
  // Built on the first call and only read afterwards; C++ makes that initialization happen once
  // even when several tasks arrive together.
  static const tmpl::FuncMap funcs = {
      {"parseNumberRange", parseNumberRange},
      {"parseNumberRangePair", parseNumberRangePair},
  };
  // The name "qev" shows up in the engine's error texts, as in "template: qev:1:1: ...".
  tmpl::RenderResult r = tmpl::Render("qev", text, funcs, files::TemplateData(values));
  return {std::move(r.text), r.err};
}

std::pair<std::string, base::Error> LoadFileContentWithTemplate(const std::string& path,
                                                                const Values& values) {
  base::ReadFileResult file = files::ReadConfigFile(path);
  if (file.err) return {"", file.err};
  return RenderWithTemplate(file.data, values);
}

std::string detectFormatFromPath(std::string_view path) {
  // Both separators count on every platform, so "a.b/client" is cut to "client", which has no
  // point and gives the empty format.
  size_t last_element = path.find_last_of("/\\");
  std::string_view name =
      last_element == std::string_view::npos ? path : path.substr(last_element + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  // Only the last extension counts, in any letter case: "client.YAML" gives "yaml", while
  // "client.toml.bak" gives nothing.
  std::string ext = base::ToLowerASCII(name.substr(dot));
  if (ext == ".toml") return "toml";
  if (ext == ".yaml" || ext == ".yml") return "yaml";
  if (ext == ".json") return "json";
  return "";
}

bool DetectLegacyINIFormat(std::string_view content) {
  platform::ini::ParseResult r = platform::ini::Parse(content);
  return !r.err && r.file.Find("common") != nullptr;
}

bool DetectLegacyINIFormatFromFile(const std::string& path) {
  base::ReadFileResult file = files::ReadConfigFile(path);
  return !file.err && DetectLegacyINIFormat(file.data);
}

std::pair<ClientConfigLoadResult, base::Error> LoadClientConfigResult(const std::string& path,
                                                                      bool strict) {
  ClientConfigLoadResult out;
  // An unreadable file also answers false here, so it takes the other branch, where loading it
  // again reports the actual read error.
  if (DetectLegacyINIFormatFromFile(path)) {
    auto [legacy, err] = LoadLegacy(path);
    if (err) return {{}, err};
    out = std::move(legacy);
  } else {
    v1::ClientConfig config;
    if (base::Error err = LoadConfigureFromFile(path, &config, strict)) {
      // Asked only after the load has failed, so a file that decodes in a current form is accepted
      // even if it contains a "[common" line.
      if (base::Error ini_err = LegacyINIFault(path)) return {{}, ini_err};
      return {{}, err};
    }
    // The records must be collected before the next statement, which moves from config and keeps
    // just its client-wide part.
    AppendRecords(config, &out.Proxies, &out.Visitors);
    out.Common = std::make_shared<v1::ClientCommonConfig>(std::move(config));
    if (!out.Common->IncludeConfigFiles.empty()) {
      auto [proxies, visitors, err] =
          LoadAdditionalClientConfigs(out.Common->IncludeConfigFiles, strict);
      if (err) return {{}, err};
      out.Proxies.insert(out.Proxies.end(), proxies.begin(), proxies.end());
      out.Visitors.insert(out.Visitors.end(), visitors.begin(), visitors.end());
    }
  }
  // Completion comes after the includes have been followed, so the patterns used above are those
  // the file itself gave.
  if (base::Error err = out.Common->Complete()) return {{}, err};
  if (base::Error err = validateNoDuplicateNames(out.Proxies, out.Visitors)) return {{}, err};
  return {std::move(out), {}};
}

std::tuple<ProxyList, VisitorList, base::Error> LoadAdditionalClientConfigs(
    const std::vector<std::string>& patterns, bool strict) {
  ProxyList proxies;
  VisitorList visitors;
  for (const std::string& pattern : patterns) {
    // Each pattern is expanded on its own, so a file named by two patterns is loaded twice and its
    // named proxies then fail the duplicate check in LoadClientConfigResult.
    files::IncludedFilesResult included = files::IncludedFiles(pattern);
    if (included.err) return {{}, {}, included.err};
    for (const std::string& path : included.paths) {
      v1::ClientConfig config;
      if (base::Error err = LoadConfigureFromFile(path, &config, strict)) {
        return {{}, {}, base::Errorf("load additional config from %s error: %v", path, err)};
      }
      AppendRecords(config, &proxies, &visitors);
    }
  }
  return {std::move(proxies), std::move(visitors), {}};
}

base::Error validateNoDuplicateNames(const ProxyList& proxies, const VisitorList& visitors) {
  std::set<std::string> seen;
  for (const auto& p : proxies) {
    // The insertion reports false when the name is already present, so the second holder of a name
    // triggers the error. Names are compared exactly, letter case included.
    if (!seen.insert(p->GetBaseConfig()->Name).second) {
      return base::Errorf("proxy name [%s] is duplicated", p->GetBaseConfig()->Name);
    }
  }
  // Emptying the set keeps the two kinds apart: a proxy "x" and a visitor "x" may coexist.
  seen.clear();
  for (const auto& v : visitors) {
    if (!seen.insert(v->GetBaseConfig()->Name).second) {
      return base::Errorf("visitor name [%s] is duplicated", v->GetBaseConfig()->Name);
    }
  }
  return {};
}

}  // namespace qev::config
