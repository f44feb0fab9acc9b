#include "base/file.h"
#include "base/file_internal.h"
#include "base/format.h"
#include "base/net_socket_win.h"
#include "base/random.h"
// After the socket header, which brings windows.h.
#include <aclapi.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace qev::base {
namespace {

Error PathError(const char* op, const std::string& path, DWORD code) {
  Error cause = net_internal::ErrnoCause(static_cast<int>(code));
  return WrapWithText(std::string(op) + " " + path + ": " + cause.Text(), cause);
}

std::wstring Wide(const std::string& path) {
  return net_internal::WideFromUTF8(path);
}

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

Error MkdirAll(const std::string& dir) {
  DWORD attrs = ::GetFileAttributesW(Wide(dir).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? Error() : PathError("mkdir", dir, ERROR_DIRECTORY);
  }
  std::string parent = DirOf(dir);
  if (parent != dir && parent.size() < dir.size()) {
    if (Error err = MkdirAll(parent)) return err;
  }
  if (!::CreateDirectoryW(Wide(dir).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return PathError("mkdir", dir, ::GetLastError());
  }
  return {};
}

// Opens `path` for writing; `access` adds rights to those of writing.
HANDLE OpenForWriting(const std::string& path, DWORD disposition, DWORD access = 0) {
  return ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE | access, 0, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// An access list that lets the user this process runs as, and nobody else, use the file: what
// owner-only permissions (0600) are on POSIX systems.
class OwnerOnlyAccess {
 public:
  OwnerOnlyAccess() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    bool ok = size != 0 && ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    ::CloseHandle(token);
    if (!ok) return;
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    access.Trustee.ptstrName =
        static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid);
    if (::SetEntriesInAclW(1, &access, nullptr, &acl_) != ERROR_SUCCESS) acl_ = nullptr;
  }
  ~OwnerOnlyAccess() {
    if (acl_ != nullptr) ::LocalFree(acl_);
  }
  OwnerOnlyAccess(const OwnerOnlyAccess&) = delete;
  OwnerOnlyAccess& operator=(const OwnerOnlyAccess&) = delete;

  // Gives the open file `h` this list alone, none inherited from its folder.
  void ApplyTo(HANDLE h) const {
    if (acl_ == nullptr) return;
    ::SetSecurityInfo(h, SE_FILE_OBJECT,
                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, acl_, nullptr);
  }

 private:
  std::vector<uint8_t> user_;  // the TOKEN_USER of the process, which holds the SID
  PACL acl_ = nullptr;
};

// Gives the open file `h` the access list of the file at `path`, as its own.
void CopyAccess(const std::string& path, HANDLE h) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &acl, nullptr, &sd) != ERROR_SUCCESS) {
    return;
  }
  ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr);
  ::LocalFree(sd);
}

// Writes, flushes and closes `h`, the file at `path`.
ReplaceResult WriteAndClose(HANDLE h, std::string_view data, const std::string& path) {
  ReplaceResult out;
  while (!data.empty() && !out.err) {
    DWORD done = 0;
    if (!::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr)) {
      out = {PathError("write", path, ::GetLastError()), ReplaceStep::kWrite};
    }
    data.remove_prefix(done);
  }
  if (!out.err && !::FlushFileBuffers(h)) {
    out = {PathError("sync", path, ::GetLastError()), ReplaceStep::kSync};
  }
  if (!::CloseHandle(h) && !out.err) {
    out = {PathError("close", path, ::GetLastError()), ReplaceStep::kClose};
  }
  return out;
}

bool FolderRefuses(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT;
}

// Whether the file exists and may be written where it stands.
bool Writable(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(Wide(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_READONLY) &&
         !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Appends what `h` holds to `data`, until its end or `limit` bytes in `data`.
Error ReadUpTo(HANDLE h, const std::string& path, size_t limit, std::string& data) {
  char buf[16 * 1024];
  while (data.size() < limit) {
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, limit - data.size()));
    DWORD n = 0;
    if (!::ReadFile(h, buf, want, &n, nullptr)) return PathError("read", path, ::GetLastError());
    if (n == 0) return {};
    data.append(buf, n);
  }
  return {};
}

}  // namespace

ReadFileResult ReadFile(const std::string& path) {
  // Others may read, write and even rename the file meanwhile, as on POSIX systems; the handle
  // stays out of child processes.
  HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {{}, PathError("open", path, ::GetLastError())};
  ReadFileResult out;
  out.err = ReadUpTo(h, path, SIZE_MAX, out.data);
  ::CloseHandle(h);
  return out;
}

ReadFileResult ReadRegularFile(const std::string& path, size_t max_size) {
  // Backup semantics let a folder open, so that it is told apart from a refused file. Opening a
  // named pipe connects to it without waiting; nothing is read before the type is known.
  HANDLE h = ::CreateFileW(
      Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {{}, PathError("open", path, ::GetLastError())};
  ReadFileResult out;
  DWORD type = ::GetFileType(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (type == FILE_TYPE_PIPE) {
    out.err = file_internal::NotRegular(path, "named pipe");
  } else if (type != FILE_TYPE_DISK) {
    out.err = file_internal::NotRegular(path, "device");
  } else if (!::GetFileInformationByHandle(h, &info)) {
    out.err = PathError("stat", path, ::GetLastError());
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    out.err = file_internal::NotRegular(path, "directory");
  } else {
    // One byte over the bound tells a file that is too large.
    const size_t limit = max_size == SIZE_MAX ? max_size : max_size + 1;
    uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (size > 0) out.data.reserve(static_cast<size_t>(std::min<uint64_t>(size, limit)));
    out.err = ReadUpTo(h, path, limit, out.data);
    if (!out.err && out.data.size() > max_size) out.err = file_internal::TooLarge(path, max_size);
  }
  ::CloseHandle(h);
  if (out.err) out.data.clear();
  return out;
}

ReplaceResult WriteFileReplacing(const std::string& path, std::string_view data,
                                 const ReplaceOptions& options) {
  std::string dir = DirOf(path);
  if (Error err = MkdirAll(dir)) return {err, ReplaceStep::kCreateDir};
  std::string temp = options.temp_path;
  HANDLE h;
  if (!temp.empty()) {
    h = OpenForWriting(temp, CREATE_ALWAYS, WRITE_DAC);
  } else {
    // Beside the file, with the separator the path itself uses there.
    size_t slash = path.find_last_of("/\\");
    std::string sep = slash == std::string::npos ? "\\" : path.substr(slash, 1);
    temp = dir + sep + options.temp_prefix + Sprintf("%016x", RandomUint64());
    h = OpenForWriting(temp, CREATE_NEW, WRITE_DAC);
  }
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (options.in_place_when_folder_refuses && FolderRefuses(code) && Writable(path)) {
      HANDLE in_place = OpenForWriting(path, CREATE_ALWAYS);
      if (in_place == INVALID_HANDLE_VALUE) {
        return {PathError("open", path, ::GetLastError()), ReplaceStep::kCreateTemp};
      }
      return WriteAndClose(in_place, data, path);
    }
    return {PathError("open", temp, code), ReplaceStep::kCreateTemp};
  }
  // Best effort, as the permissions of the POSIX build: a file system without access lists (FAT,
  // some network shares) takes the file all the same.
  if (options.keep_mode && ::GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
    CopyAccess(path, h);
  } else {
    OwnerOnlyAccess().ApplyTo(h);
  }
  ReplaceResult out = WriteAndClose(h, data, temp);
  // A plain rename fails on Windows when the target exists; this one replaces it.
  if (!out.err && !::MoveFileExW(Wide(temp).c_str(), Wide(path).c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    out = {PathError("rename", temp + " " + path, ::GetLastError()), ReplaceStep::kRename};
  }
  if (out.err) ::DeleteFileW(Wide(temp).c_str());
  return out;
}

}  // namespace qev::base
