// config-testcmd: the program that the value sources' tests run on Windows, which has no POSIX
// shell or echo. Its first argument says what it does:
//   args A...    writes each argument in brackets ("[A][B]"), as it reached the program;
//   print A...   writes the arguments joined by blanks and a line feed to standard output, and a
//                line to standard error;
//   env NAME...  writes the values of the named variables joined by "-"; a name that the
//                environment holds more than once (compared without regard to case, as Windows
//                does) gives all its values, joined by ",";
//   exit N TEXT  writes TEXT and ends with exit status N (a number up to 4294967295);
//   hold FILE    starts a copy of itself that keeps standard output open (sleep), creates
//                FILE, and waits for the copy;
//   sleep        waits two minutes (longer than the tests wait for a command to be killed).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return "";
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(n, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

void Write(DWORD which, const std::string& text) {
  DWORD done = 0;
  ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
}

std::string Join(const std::vector<std::wstring>& words, size_t from, const std::string& sep) {
  std::string out;
  for (size_t i = from; i < words.size(); i++) out += (i > from ? sep : "") + Utf8(words[i]);
  return out;
}

// The values of every variable named `name` in the environment block, joined by ",".
std::string ValuesOf(const std::wstring& name) {
  std::string out;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* e = block; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) {
    std::wstring entry(e);
    size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos || eq != name.size()) continue;
    if (::CompareStringOrdinal(entry.data(), static_cast<int>(eq), name.data(),
                               static_cast<int>(name.size()), TRUE) != CSTR_EQUAL) {
      continue;
    }
    if (!out.empty()) out += ',';
    out += Utf8(entry.substr(eq + 1));
  }
  if (block != nullptr) ::FreeEnvironmentStringsW(block);
  return out;
}

int Hold(const std::wstring& file) {
  wchar_t self[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return 2;
  std::wstring line = L"\"" + std::wstring(self, n) + L"\" sleep";
  // The copy inherits standard output, so that it holds the reader's pipe as long as it runs.
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetHandleInformation(out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &info)) {
    return 2;
  }
  HANDLE marker = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker != INVALID_HANDLE_VALUE) ::CloseHandle(marker);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::wstring> args(argv, argv + argc);
  ::LocalFree(argv);
  const std::wstring mode = args.size() > 1 ? args[1] : L"";
  if (mode == L"args") {
    std::string out;
    for (size_t i = 2; i < args.size(); i++) out.append("[").append(Utf8(args[i])).append("]");
    Write(STD_OUTPUT_HANDLE, out + "\n");
  } else if (mode == L"print") {
    Write(STD_OUTPUT_HANDLE, Join(args, 2, " ") + "\n");
    Write(STD_ERROR_HANDLE, "to standard error\n");
  } else if (mode == L"env") {
    std::string out;
    for (size_t i = 2; i < args.size(); i++) out.append(i > 2 ? "-" : "").append(ValuesOf(args[i]));
    Write(STD_OUTPUT_HANDLE, out + "\n");
  } else if (mode == L"exit" && args.size() > 2) {
    if (args.size() > 3) Write(STD_OUTPUT_HANDLE, Utf8(args[3]) + "\n");
    ::ExitProcess(static_cast<UINT>(std::wcstoul(args[2].c_str(), nullptr, 10)));
  } else if (mode == L"hold" && args.size() > 2) {
    return Hold(args[2]);
  } else if (mode == L"sleep") {
    ::Sleep(120 * 1000);
  } else {
    Write(STD_ERROR_HANDLE, "usage: config-testcmd args|print|env|exit|hold|sleep ...\n");
    return 2;
  }
  return 0;
}
