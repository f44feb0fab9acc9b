/*
 * Probes a folder by creating a randomly named file that Windows deletes when its handle closes.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "base/format.h"
#include "base/random.h"
#include "internal/launcher/fs.h"
#include "platform/console/text.h"

namespace qev::launcher {
namespace {

std::wstring Wide(const std::string& text) {
  std::u16string units = platform::console::UTF16FromString(text).text;
  if (units.empty()) return L"";
  // Leaves off the last converted unit; the empty check above keeps `end() - 1` in range.
  return std::wstring(units.begin(), units.end() - 1);
}

}  // namespace

bool dirWritable(const std::string& dir) {
  std::string name = (dir.empty() ? std::string(".") : dir) + "\\" + kTempPrefix +
                     base::Sprintf("%016x", base::RandomUint64());
  // CREATE_NEW fails on an existing name, so delete-on-close cannot remove a file already there.
  HANDLE h = ::CreateFileW(Wide(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

}  // namespace qev::launcher
