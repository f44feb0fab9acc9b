/*
 * Copies the Windows environment block into owned UTF-8 strings, one per entry, then releases the
 * block.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "pkg/config/files/files.h"

namespace qev::config::files::internal {
namespace {

// Converts in two calls: the first, without a buffer, only measures, and the second fills a string
// of that size. A failed measurement gives an empty string.
std::string UTF8FromWide(const wchar_t* text, size_t size) {
  int len =
      ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len > 0 ? len : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), out.data(), len, nullptr,
                        nullptr);
  return out;
}

}  // namespace

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  // Entries end in a NUL each; an empty entry ends the block.
  for (const wchar_t* entry = block; *entry != L'\0';) {
    size_t size = wcslen(entry);
    out.push_back(UTF8FromWide(entry, size));
    // Steps over the entry and its NUL: "A=1" is 3 units long, so the next entry starts 4 units
    // on.
    entry += size + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace qev::config::files::internal
