#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

#include "base/format.h"
#include "base/random.h"
#include "internal/launcher/fs.h"
#include "platform/console/text.h"

namespace qev::launcher {
namespace {

constexpr char kTempPrefix[] = ".qevc-launcher-";

std::wstring Wide(const std::string& text) {
  std::u16string units = platform::console::UTF16FromString(text).text;
  if (units.empty()) return L"";
  return std::wstring(units.begin(), units.end() - 1);
}

base::Error PathErr(const char* op, const std::string& path, DWORD code) {
  return base::Errorf("%s %s: Winapi error #%d", op, path, static_cast<int>(code));
}

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

std::string TempName(const std::string& dir) {
  return dir + "\\" + kTempPrefix + base::Sprintf("%016x", base::RandomUint64());
}

base::Error MkdirAll(const std::string& dir) {
  DWORD attrs = ::GetFileAttributesW(Wide(dir).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) return {};
  std::string parent = DirOf(dir);
  if (parent != dir && parent.size() < dir.size()) {
    if (base::Error err = MkdirAll(parent)) return err;
  }
  if (!::CreateDirectoryW(Wide(dir).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return PathErr("mkdir", dir, ::GetLastError());
  }
  return {};
}

base::Error WriteHandle(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    DWORD done = 0;
    if (!::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr)) {
      return PathErr("write", path, ::GetLastError());
    }
    data.remove_prefix(done);
  }
  if (!::FlushFileBuffers(h)) return PathErr("sync", path, ::GetLastError());
  return {};
}

base::Error WriteNew(const std::string& path, std::string_view data, DWORD disposition) {
  HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathErr("open", path, ::GetLastError());
  base::Error err = WriteHandle(h, data, path);
  ::CloseHandle(h);
  return err;
}

}  // namespace

FileResult ReadWholeFile(const std::string& path) {
  HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {"", PathErr("open", path, ::GetLastError())};
  FileResult out;
  char buf[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      out.err = PathErr("read", path, ::GetLastError());
      break;
    }
    if (got == 0) break;
    out.data.append(buf, got);
  }
  ::CloseHandle(h);
  return out;
}

bool dirWritable(const std::string& dir) {
  HANDLE h = ::CreateFileW(Wide(TempName(dir.empty() ? "." : dir)).c_str(), GENERIC_WRITE, 0,
                           nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

base::Error WriteFileReplacing(const std::string& path, std::string_view data) {
  std::string dir = DirOf(path);
  if (base::Error err = MkdirAll(dir)) return err;
  std::string temp = TempName(dir);
  base::Error err = WriteNew(temp, data, CREATE_NEW);
  if (err) {
    DWORD attrs = ::GetFileAttributesW(Wide(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_READONLY)) {
      return WriteNew(path, data, CREATE_ALWAYS);
    }
    return err;
  }
  if (!::MoveFileExW(Wide(temp).c_str(), Wide(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD code = ::GetLastError();
    ::DeleteFileW(Wide(temp).c_str());
    return PathErr("rename", path, code);
  }
  return {};
}

}  // namespace qev::launcher
