// e2e-clipboard: prints the text on the Windows clipboard (CF_UNICODETEXT) as UTF-8 on standard
// output. The launcher's end-to-end tests run it under Wine beside the Windows program, to read
// back what the C key copied. Exit code 1 when the clipboard cannot be opened or holds no text.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "platform/console/text.h"

int main() {
  if (!::OpenClipboard(nullptr)) return 1;
  std::string text;
  bool found = false;
  if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
    if (const void* units = ::GlobalLock(data)) {
      text = qev::platform::console::StringFromUTF16(static_cast<const char16_t*>(units));
      found = true;
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  if (!found) return 1;
  DWORD done = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &done, nullptr);
  return 0;
}
