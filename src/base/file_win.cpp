#include "base/file.h"
#include "base/net_socket_win.h"

namespace qev::base {
namespace {

Error PathError(const char* op, const std::string& path, DWORD code) {
  Error cause = net_internal::ErrnoCause(static_cast<int>(code));
  return WrapWithText(std::string(op) + " " + path + ": " + cause.Text(), cause);
}

}  // namespace

ReadFileResult ReadFile(const std::string& path) {
  // Others may read, write and even rename the file meanwhile, as on POSIX systems; the handle
  // stays out of child processes.
  HANDLE h = ::CreateFileW(net_internal::WideFromUTF8(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {{}, PathError("open", path, ::GetLastError())};
  ReadFileResult out;
  char buf[16 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      out.err = PathError("read", path, ::GetLastError());
      break;
    }
    if (n == 0) break;
    out.data.append(buf, n);
  }
  ::CloseHandle(h);
  return out;
}

}  // namespace qev::base
