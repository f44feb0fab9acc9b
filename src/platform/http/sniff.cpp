/*
 * Runs its tests over the start of the data in a fixed order, and the first one that fits decides:
 * HTML tags, the XML marker, exact signatures, the WebP container, and last a scan for binary
 * bytes. The two markup tests skip leading whitespace and ignore case, while signatures must match
 * byte for byte from the very first byte. Only constant tables are shared between calls.
 */
#include "platform/http/sniff.h"

#include <array>

namespace qev::platform::http {
namespace {

constexpr size_t kSniffLen = 512;

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

std::string_view SkipWhitespace(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && IsWhitespace(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// Only `d` is folded, so `pattern` must be in upper case: "<html" matches "<HTML", but a pattern
// with a lower-case letter could never match.
bool StartsWithFold(std::string_view d, std::string_view pattern) {
  if (d.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = d[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != pattern[i]) return false;
  }
  return true;
}

// An HTML tag that opens a document: the tag (upper case), then a blank or ">".
bool IsHTML(std::string_view d) {
  static constexpr std::array<std::string_view, 17> kTags = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  d = SkipWhitespace(d);
  for (std::string_view tag : kTags) {
    // The length test keeps the index below in range; it also means that a bare "<html" with
    // nothing after it is not taken for HTML.
    if (!StartsWithFold(d, tag) || d.size() <= tag.size()) continue;
    // The byte after the tag tells short tags from longer ones. For "<body>", the entry "<B" fits
    // but is followed by "o", so the search goes on to "<BODY", which is followed by ">".
    char next = d[tag.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

struct Exact {
  std::string_view sig;
  const char* type;
};

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so do bytes from
// 0x80 up, which lets UTF-8 through.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  // A binary byte beyond this cut has no effect: text with a NUL at offset 600 is still reported
  // as text.
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  if (IsHTML(data)) return "text/html; charset=utf-8";
  if (StartsWithFold(SkipWhitespace(data), "<?XML")) return "text/xml; charset=utf-8";

  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL bytes inside signatures. As plain C strings, those that begin with
  // \x00 would become empty, and an empty signature matches any data.
  static const Exact kExact[] = {
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"ID3"sv, "audio/mpeg"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"OTTO"sv, "font/otf"},
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const Exact& e : kExact) {
    if (data.starts_with(e.sig)) return e.type;
  }
  // Bytes 4 to 7 hold a size that may be anything, so they are skipped. The length is tested first
  // because substr(8, 6) throws on data shorter than 8 bytes, such as a bare "RIFF".
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  // Empty data passes through this loop untouched and ends as text/plain.
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace qev::platform::http
