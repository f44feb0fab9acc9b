// The default browser on Windows: rundll32 with "url.dll,FileProtocolHandler", started from the
// system folder without waiting for it.
#include "base/format.h"
#include "platform/console/console.h"
#include "platform/console/text.h"
#include "platform/console/winapi_win.h"

namespace qev::platform::console {

base::Error OpenExternalURL(const std::string& url) {
  wchar_t system_dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(system_dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    return base::Errorf("cannot open browser: %w", internal::WinError(::GetLastError()));
  }
  // The program by its full path, so that no rundll32 of the working folder can stand in.
  std::wstring program = std::wstring(system_dir, n) + L"\\rundll32.exe";
  std::wstring command = internal::Wide(QuoteWindowsArg(internal::Narrow(program)) +
                                        " url.dll,FileProtocolHandler " + QuoteWindowsArg(url));
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
    return base::Errorf("cannot open browser: %w", internal::WinError(::GetLastError()));
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

}  // namespace qev::platform::console
