#include "pkg/config/load.h"

#include "base/format.h"
#include "base/json/errors.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "pkg/config/tree.h"

namespace qev::config {
namespace internal {
namespace {

base::Error FormatTOMLError(const base::Error& err) {
  auto* decode = base::As<TOMLDecodeError>(err);
  if (decode == nullptr) return err;
  return base::Errorf("toml: line %d, column %d: %s", decode->line(), decode->column(),
                      decode->Message());
}

// The line (from 1) of the first line that assigns a key named like the last segment of `path`
// ("key = ...") or holds an array-of-tables header of that name ("[[key]]"); 0 when none does.
int FindFieldLineInContent(std::string_view content, std::string_view path) {
  if (path.empty()) return 0;
  std::string_view key = path.substr(path.rfind('.') + 1);
  std::string header = "[[" + std::string(key) + "]]";
  int number = 0;
  for (const std::string& raw : base::Split(content, "\n")) {
    number++;
    std::string_view line = base::TrimSpace(raw);
    if (line.starts_with(key) && base::TrimSpace(line.substr(key.size())).starts_with("=")) {
      return number;
    }
    if (line.find(header) != std::string_view::npos) return number;
  }
  return 0;
}

// A type mismatch that names a field, as "field ...: cannot unmarshal ... into ...", with its
// line in TOML text when `lookup` is set; any other error unchanged. The new error stands alone:
// the context around the mismatch (such as a proxy's index) is dropped.
base::Error EnhanceDecodeError(const base::Error& err, std::string_view content, bool lookup) {
  auto* mismatch = base::As<base::json::TypeMismatchError>(err);
  if (mismatch == nullptr || mismatch->field().empty()) return err;
  if (lookup) {
    if (int line = FindFieldLineInContent(content, mismatch->field()); line > 0) {
      return base::NewError(base::Sprintf("line %d: field \"%s\": cannot unmarshal %s into %s",
                                          line, mismatch->field(), mismatch->value(),
                                          mismatch->type_name()));
    }
  }
  return base::NewError(base::Sprintf("field \"%s\": cannot unmarshal %s into %s",
                                      mismatch->field(), mismatch->value(), mismatch->type_name()));
}

std::pair<std::string, base::Error> TreeToJSON(base::json::Value tree) {
  tree.SortKeys();  // as a map would be written
  return util::jsonx::Marshal(tree);
}

// Strict YAML: top-level keys that begin with "." hold blocks for aliases and are dropped once
// the aliases are resolved.
base::Error DecodeStrictYAML(std::string_view content, DecodeFn decode, void* target) {
  auto [tree, err] = ParseYAML(content);
  if (err) return err;
  if (tree.is_object()) {
    std::erase_if(tree.object(), [](const auto& member) { return member.first.starts_with('.'); });
  }
  auto [json, marshal_err] = TreeToJSON(std::move(tree));
  if (marshal_err) return marshal_err;
  return decode(json, true, target);
}

base::Error DecodeLenientYAML(std::string_view content, DecodeFn decode, void* target) {
  auto [tree, err] = ParseYAML(content);
  if (err) return err;
  auto [json, marshal_err] = TreeToJSON(std::move(tree));
  if (marshal_err) return marshal_err;
  return decode(json, false, target);
}

}  // namespace

base::Error LoadConfigure(std::string_view content, bool strict, std::string_view format,
                          DecodeFn decode, void* target) {
  auto [tree, toml_err] = ParseTOML(content);
  bool parsed_toml = !toml_err;
  std::string toml_json;
  if (parsed_toml) {
    base::Error err;
    std::tie(toml_json, err) = TreeToJSON(std::move(tree));
    if (err) return err;
  } else if (format == "toml") {
    return FormatTOMLError(toml_err);
  }
  std::string_view text = parsed_toml ? std::string_view(toml_json) : content;

  if (base::TrimLeftSpace(text).starts_with('{')) {
    if (base::Error err = decode(text, strict, target)) {
      return EnhanceDecodeError(err, content, parsed_toml);
    }
    return {};
  }
  if (!strict) return DecodeLenientYAML(text, decode, target);
  if (base::Error err = DecodeStrictYAML(text, decode, target)) {
    return EnhanceDecodeError(err, content, parsed_toml);
  }
  return {};
}

}  // namespace internal

base::Error LoadConfigure(std::string_view content, v1::ClientConfig* target, bool strict,
                          std::string_view format) {
  auto decode = [](std::string_view json, bool strict_json, void* out) {
    auto [config, err] = v1::DecodeClientConfigJSON(json, strict_json);
    if (!err) *static_cast<v1::ClientConfig*>(out) = std::move(config);
    return err;
  };
  return internal::LoadConfigure(content, strict, format, decode, target);
}

}  // namespace qev::config
