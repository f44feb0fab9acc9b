/*
 * Looks once for a function that Wine adds to ntdll and keeps the answer; on other platforms the
 * answer is fixed.
 */
#include "base/testutil/wine.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace qev::base::testutil {

bool UnderWine() {
#ifdef _WIN32
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
#else
  return false;
#endif
}

}  // namespace qev::base::testutil
