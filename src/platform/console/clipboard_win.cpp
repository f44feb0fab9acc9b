// The Windows clipboard: the text as CF_UNICODETEXT in global memory that the system takes over.
#include "base/format.h"
#include "platform/console/console.h"
#include "platform/console/text.h"
#include "platform/console/winapi_win.h"

namespace qev::platform::console {
namespace {

using internal::LazyProc;

// Each system call is looked up by name through LazyProc, and its pointer can come back null, so
// AllFound has to pass before any of them is used.
LazyProc<BOOL(WINAPI*)(HWND)> open_clipboard(L"user32.dll", "OpenClipboard");
LazyProc<BOOL(WINAPI*)()> empty_clipboard(L"user32.dll", "EmptyClipboard");
LazyProc<HANDLE(WINAPI*)(UINT, HANDLE)> set_clipboard_data(L"user32.dll", "SetClipboardData");
LazyProc<BOOL(WINAPI*)()> close_clipboard(L"user32.dll", "CloseClipboard");
LazyProc<HGLOBAL(WINAPI*)(UINT, SIZE_T)> global_alloc(L"kernel32.dll", "GlobalAlloc");
LazyProc<HGLOBAL(WINAPI*)(HGLOBAL)> global_free(L"kernel32.dll", "GlobalFree");
LazyProc<LPVOID(WINAPI*)(HGLOBAL)> global_lock(L"kernel32.dll", "GlobalLock");
LazyProc<BOOL(WINAPI*)(HGLOBAL)> global_unlock(L"kernel32.dll", "GlobalUnlock");
LazyProc<void(WINAPI*)(void*, const void*, SIZE_T)> rtl_move_memory(L"kernel32.dll",
                                                                    "RtlMoveMemory");

constexpr UINT kUnicodeText = 13;  // CF_UNICODETEXT
constexpr int kOpenAttempts = 10;
constexpr DWORD kOpenRetryMillis = 20;

// Tests all nine pointers before the clipboard is opened, so WriteOpenClipboard calls them without
// testing again and a missing one cannot leave the clipboard open.
bool AllFound() {
  return open_clipboard.Get() && empty_clipboard.Get() && set_clipboard_data.Get() &&
         close_clipboard.Get() && global_alloc.Get() && global_free.Get() && global_lock.Get() &&
         global_unlock.Get() && rtl_move_memory.Get();
}

// Puts the units into a new global block and hands it to the open clipboard.
base::Error WriteOpenClipboard(const std::u16string& units) {
  if (!empty_clipboard.Get()()) return kErrClipboardClear;
  // The units end with a terminating zero, which CF_UNICODETEXT needs, so "KEY" takes 4 units, or
  // 8 bytes.
  SIZE_T size = units.size() * sizeof(char16_t);
  // SetClipboardData wants movable memory, which has to be locked to get an address for the copy.
  HGLOBAL block = global_alloc.Get()(GMEM_MOVEABLE, size);
  if (block == nullptr) return kErrClipboardAlloc;
  void* p = global_lock.Get()(block);
  if (p == nullptr) {
    global_free.Get()(block);
    return kErrClipboardLock;
  }
  rtl_move_memory.Get()(p, units.data(), size);
  global_unlock.Get()(block);
  // On success the system owns the block, and freeing it here would destroy the clipboard's data.
  // On failure it is still ours to free.
  if (set_clipboard_data.Get()(kUnicodeText, block) != nullptr) return {};
  // Read before GlobalFree, which may overwrite the last error.
  DWORD code = ::GetLastError();
  global_free.Get()(block);
  return code != 0 ? internal::WinError(code) : kErrClipboardWrite;
}

}  // namespace

base::Error CopyToClipboard(std::string_view text) {
  // Converting first makes a text with a zero character fail while the old clipboard content is
  // still there.
  UTF16Result units = UTF16FromString(text);
  if (units.err) return units.err;
  if (!AllFound()) return kErrClipboardWrite;
  int attempt = 0;
  while (!open_clipboard.Get()(nullptr)) {
    // Another program may hold the clipboard for a moment. Ten failed attempts have nine sleeps of
    // 20 ms between them, so the wait is about 180 ms before kErrClipboardBusy.
    if (++attempt == kOpenAttempts) return kErrClipboardBusy;
    ::Sleep(kOpenRetryMillis);
  }
  base::Error err = WriteOpenClipboard(units.text);
  // Closed after success and failure alike, since no other program can open the clipboard while it
  // is held here.
  close_clipboard.Get()();
  return err;
}

}  // namespace qev::platform::console
