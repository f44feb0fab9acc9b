/*
 * Opens a regular file on Windows in three layers: a native handle, a C descriptor over it and a
 * stdio stream over that. Each layer takes ownership of the one below, so a failure closes only
 * the topmost layer that exists. System error codes turn into the shared causes or a text with the
 * number.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

#include "base/conn.h"
#include "platform/http/fs_open.h"

namespace qev::platform::http::internal {
namespace {

base::Error Cause(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_CANT_ACCESS_FILE:  // a reparse point such as a Unix-domain socket
      return base::kErrNotFound;
    case ERROR_ACCESS_DENIED:
    // Another process has the file open without sharing it; this counts as unreadable, not as
    // missing.
    case ERROR_SHARING_VIOLATION:
      return base::kErrPermission;
    default:
      return base::NewError("windows error " + std::to_string(code));
  }
}

// The path in the "\\?\" form, which the system takes literally: "C:\srv\CON" is then the file
// named CON in that folder, not the console.
std::wstring Literal(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return path.wstring();
  // The system does not resolve dots or forward slashes in a literal path, so it is done here:
  // "C:/srv/./a.txt" becomes "\\?\C:\srv\a.txt".
  std::wstring text = full.lexically_normal().make_preferred().wstring();
  if (text.rfind(L"\\\\", 0) == 0) return text;  // already a UNC or a literal path
  return L"\\\\?\\" + text;
}

}  // namespace

OpenedFile OpenRegularFile(const std::filesystem::path& path) {
  std::wstring literal = Literal(path);
  DWORD attrs = ::GetFileAttributesW(literal.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return {nullptr, 0, Cause(::GetLastError())};
  if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    return {nullptr, 0, base::kErrNotFound};
  }
  // Full sharing lets other processes write, rename or delete the file while it is being served.
  HANDLE h = ::CreateFileW(literal.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {nullptr, 0, Cause(::GetLastError())};
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    return {nullptr, 0, base::kErrNotFound};
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return {nullptr, 0, base::NewError("cannot open the file's descriptor")};
  }
  std::FILE* f = ::_fdopen(fd, "rb");
  if (!f) {
    ::_close(fd);
    return {nullptr, 0, base::NewError("cannot open the file's stream")};
  }
  // The size comes in two unsigned 32-bit halves: high 1 and low 5 give 4294967301.
  int64_t size = (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return {f, size, {}};
}

}  // namespace qev::platform::http::internal
