/*
 * Takes the process's arguments, converted to UTF-8, and its thread ids from the Windows API;
 * thread names, states and the allocator's report stay empty.
 */
#include <windows.h>
// After windows.h.
#include <shellapi.h>
#include <tlhelp32.h>

#include "pkg/util/http/process_info.h"

namespace qev::util::http {

namespace {

std::string narrow(const wchar_t* w) {
  // The length includes the closing NUL, so L"qevc" gives 5 and a text of 4. 0 means failure and 1
  // an empty text.
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::vector<std::string> CommandLine() {
  std::vector<std::string> out;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return out;
  for (int i = 0; i < argc; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

std::vector<ThreadInfo> Threads() {
  std::vector<ThreadInfo> out;
  // The snapshot holds the threads of the whole system, whatever process id is passed, so the loop
  // filters by owner.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  DWORD pid = GetCurrentProcessId();
  THREADENTRY32 te;
  // Must be set before the first call, or `Thread32First` fails.
  te.dwSize = sizeof te;
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID == pid) out.push_back(ThreadInfo{te.th32ThreadID, {}, {}});
  }
  CloseHandle(snap);
  return out;
}

std::string AllocatorReport() {
  return {};
}

}  // namespace qev::util::http
