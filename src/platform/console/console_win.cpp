// The Windows console: console modes for key-at-a-time input and escape sequences, the standard
// handles, console control events as shutdown signals, and the program's folders.
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/format.h"
#include "platform/console/console.h"
#include "platform/console/text.h"
#include "platform/console/winapi_win.h"

// After windows.h, which it needs.
#include <shellapi.h>

namespace qev::platform::console {
namespace internal {

// Turns a system error code into an error with the system's own message. Callers pass the code in,
// so they must fetch it before another call can change it.
base::Error WinError(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n > 0 && text != nullptr) {
    message = Narrow(std::wstring(text, n));
    // System messages usually end with a line break, which would split a longer error text:
    // "Access is denied.\r\n" becomes "Access is denied."
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
      message.pop_back();
    }
  }
  // FORMAT_MESSAGE_ALLOCATE_BUFFER made the system allocate the text, so it has to be released
  // with LocalFree.
  if (text != nullptr) ::LocalFree(text);
  if (message.empty()) message = base::Sprintf("Winapi error #%d", static_cast<int>(code));
  return base::NewError(message);
}

std::wstring Wide(const std::string& text) {
  std::u16string units = UTF16FromString(text).text;
  if (units.empty()) {
    // A text with a zero character: convert what precedes it.
    units = UTF16FromString(std::string_view(text).substr(0, text.find('\0'))).text;
  }
  // The converted units end with a zero, which is dropped because wstring keeps its own. For
  // "a\0b" the first conversion gives nothing, the second converts "a", and the result is L"a".
  return std::wstring(units.begin(), units.end() - 1);
}

std::string Narrow(const std::wstring& text) {
  return StringFromUTF16(std::u16string(text.begin(), text.end()));
}

}  // namespace internal

namespace {

using GetConsoleModeFn = BOOL(WINAPI*)(HANDLE, LPDWORD);
using SetConsoleModeFn = BOOL(WINAPI*)(HANDLE, DWORD);

internal::LazyProc<GetConsoleModeFn> get_console_mode(L"kernel32.dll", "GetConsoleMode");
internal::LazyProc<SetConsoleModeFn> set_console_mode(L"kernel32.dll", "SetConsoleMode");

// Also serves as the test for a console: it is false for a pipe or a file, and when the call was
// not found. The mode means something only after true.
bool GetMode(HANDLE handle, DWORD* mode) {
  GetConsoleModeFn fn = get_console_mode.Get();
  return fn != nullptr && fn(handle, mode) != 0;
}

void SetMode(HANDLE handle, DWORD mode) {
  if (SetConsoleModeFn fn = set_console_mode.Get()) fn(handle, mode);
}

// Writes to a standard handle; to a console as UTF-16, so that non-ASCII text shows.
class HandleWriter : public base::Writer {
 public:
  explicit HandleWriter(DWORD which) : which_(which) {}

  base::IoResult Write(std::span<const uint8_t> data) override {
    // Looked up on each write, so the shared writer follows a later SetStdHandle, as the tests do
    // with their pipes.
    HANDLE h = ::GetStdHandle(which_);
    DWORD mode;
    if (GetMode(h, &mode)) {
      std::wstring wide = internal::Wide(std::string(base::AsString(data)));
      DWORD done = 0;
      size_t at = 0;
      while (at < wide.size()) {
        if (!::WriteConsoleW(h, wide.data() + at, static_cast<DWORD>(wide.size() - at), &done,
                             nullptr)) {
          return {0, internal::WinError(::GetLastError())};
        }
        // Counts UTF-16 units, as WriteConsoleW may take only part of the text in one call.
        at += done;
      }
      // The caller counts UTF-8 bytes, not units: "é" is one unit on the console but is reported
      // as 2 bytes.
      return {data.size(), base::Error()};
    }
    size_t at = 0;
    while (at < data.size()) {
      DWORD done = 0;
      if (!::WriteFile(h, data.data() + at, static_cast<DWORD>(data.size() - at), &done, nullptr)) {
        // Reports the bytes that went out before the failure, so the caller knows how far the
        // output got.
        return {at, internal::WinError(::GetLastError())};
      }
      at += done;
    }
    return {at, base::Error()};
  }

 private:
  DWORD which_;
};

// Set before OnConsoleControl is registered, because the handler uses it without a null test.
base::Chan<int>* shutdown_signals = nullptr;

// Windows runs this on a thread of its own, at the same time as the program. TrySend does not
// wait, so a full channel drops the event instead of holding the handler up.
BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      shutdown_signals->TrySend(2);
      // TRUE marks the event as handled. Otherwise the default handler would run next and end the
      // process.
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      shutdown_signals->TrySend(15);
      // The system ends the process as soon as this handler returns. It waits here instead, so
      // that the program stops in order and exits the process itself, within the few seconds
      // that the system gives it.
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

bool IsConsole() {
  // NUL is a character device too, but only a console has a console mode.
  DWORD mode = 0;
  return GetMode(::GetStdHandle(STD_INPUT_HANDLE), &mode);
}

std::function<void()> EnableTerminal() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD in_mode = 0, out_mode = 0;
  // Input and output are tested apart, since either may be redirected alone, and the restore
  // function touches just those that were consoles.
  bool have_in = GetMode(in, &in_mode);
  bool have_out = GetMode(out, &out_mode);
  if (have_in) {
    // Other mode bits are kept. With processed input 1, line input 2 and echo 4, a mode of 7
    // becomes 1. Processed input keeps Ctrl+C a control event instead of a key to read.
    SetMode(in, (in_mode & ~DWORD{ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT}) | ENABLE_PROCESSED_INPUT);
  }
  if (have_out) SetMode(out, out_mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  // Captures handles and modes by value, as it runs after this function has returned.
  return [=] {
    if (have_in) SetMode(in, in_mode);
    if (have_out) SetMode(out, out_mode);
  };
}

base::IoResult ReadStdin(std::span<uint8_t> buf) {
  DWORD got = 0;
  if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf.data(), static_cast<DWORD>(buf.size()),
                  &got, nullptr)) {
    DWORD code = ::GetLastError();
    // A pipe whose writer has closed fails with ERROR_BROKEN_PIPE, which is the normal end of
    // piped input, not an error for the caller.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return {0, base::kEOF};
    return {0, internal::WinError(code)};
  }
  if (got == 0) return {0, base::kEOF};
  return {got, base::Error()};
}

std::shared_ptr<base::Writer> Stdout() {
  // The pointer is never deleted, so the writer still works while static objects are destroyed at
  // exit.
  static const auto* out =
      new std::shared_ptr<base::Writer>(std::make_shared<HandleWriter>(STD_OUTPUT_HANDLE));
  return *out;
}

std::shared_ptr<base::Writer> Stderr() {
  static const auto* out =
      new std::shared_ptr<base::Writer>(std::make_shared<HandleWriter>(STD_ERROR_HANDLE));
  return *out;
}

base::Chan<int> WatchShutdownSignals() {
  // The static initializer runs once even with concurrent first calls, so there is one channel and
  // one registered handler.
  static const base::Chan<int>* ch = [] {
    shutdown_signals = new base::Chan<int>(1);
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    return shutdown_signals;
  }();
  return *ch;
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  // With argc 0 the range starts at argv itself and stays empty.
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  // Starts at 1 to leave out the program's name.
  for (int i = 1; i < n; i++) args.push_back(internal::Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::string ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    // A path that does not fit is cut and n equals the buffer size, so only a smaller n is a whole
    // path. The buffer then doubles from 260 (520, 1040 and so on), and the search gives up once
    // 33280 units are too few.
    if (n < buf.size()) return internal::Narrow(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return "";
    buf.resize(buf.size() * 2);
  }
}

std::string UserConfigDir() {
  wchar_t buf[32768];
  DWORD n = ::GetEnvironmentVariableW(L"AppData", buf, 32768);
  // Zero means unset or empty. A value that does not fit returns the size it needs, so n is a
  // length only below the buffer size.
  if (n == 0 || n >= 32768) return "";
  return internal::Narrow(std::wstring(buf, n));
}

}  // namespace qev::platform::console
