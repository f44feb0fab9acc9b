// Windows helpers of the console layer (internal, included by the *_win.cpp files only): system
// functions looked up by name on first use, and error texts of the system.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <mutex>
#include <string>

#include "base/error.h"

namespace qev::platform::console::internal {

// A function of a system library, found on first use. The library is loaded from the system
// folder only, never from the working folder or the search path.
template <class Fn>
class LazyProc {
 public:
  LazyProc(const wchar_t* library, const char* name) : library_(library), name_(name) {}

  // The function, or nullptr when the library or the function cannot be found.
  Fn Get() {
    std::call_once(once_, [this] {
      HMODULE module = ::LoadLibraryExW(library_, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (module != nullptr) {
        fn_ = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name_)));
      }
    });
    return fn_;
  }

 private:
  const wchar_t* library_;
  const char* name_;
  std::once_flag once_;
  Fn fn_ = nullptr;
};

// The system's text for an error code, as an error value.
base::Error WinError(DWORD code);

// UTF-8 text as a wide string for the system calls (invalid bytes as U+FFFD), and back.
std::wstring Wide(const std::string& text);
std::string Narrow(const std::wstring& text);

}  // namespace qev::platform::console::internal
