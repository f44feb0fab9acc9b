// Helper programs on Windows: CreateProcessW without a shell, the standard streams on NUL unless
// said otherwise, no console window, and a job object that ends what a timed-out run started.
#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/time.h"
#include "platform/console/process_win.h"
#include "platform/console/spawn.h"

namespace qev::platform::console::internal {
namespace {

bool IsFile(const std::string& file) {
  DWORD attrs = ::GetFileAttributesW(Wide(file).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// `file`, or `file` with ".exe" or ".com" when it has no extension of its own, when it exists.
std::string ExistingProgram(const std::string& file) {
  size_t name_at = file.find_last_of("\\/");
  name_at = name_at == std::string::npos ? 0 : name_at + 1;
  if (file.find('.', name_at) == std::string::npos) {
    for (const char* ext : {".exe", ".com"}) {
      if (IsFile(file + ext)) return file + ext;
    }
    return "";
  }
  return IsFile(file) ? file : "";
}

// The program file for `name` on the process's PATH, or the error of a program that cannot
// start: batch files run through the command interpreter, whose quoting rules differ, and are
// never started.
base::Error ResolveProgram(const std::string& name, std::string* file) {
  *file = FindProgram(name, ProcessPath());
  if (file->empty()) return WinError(ERROR_FILE_NOT_FOUND);
  if (IsBatchFile(*file)) return WinError(ERROR_BAD_EXE_FORMAT);
  return {};
}

}  // namespace

std::string FindProgram(std::string_view name, std::string_view path) {
  if (name.empty()) return "";
  if (name.find_first_of("\\/") != std::string_view::npos)
    return ExistingProgram(std::string(name));
  for (const std::string& dir : base::Split(path, ";")) {
    if (dir.empty()) continue;
    std::string file = dir;
    if (file.back() != '\\' && file.back() != '/') file.push_back('\\');
    if (std::string found = ExistingProgram(file + std::string(name)); !found.empty()) return found;
  }
  return "";
}

base::Error SpawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return WinError(ERROR_INVALID_PARAMETER);
  std::string file;
  if (base::Error err = ResolveProgram(argv[0], &file)) return err;
  InheritedHandle in, out;
  if (base::Error err = OpenNul(false, &in)) return err;
  if (base::Error err = OpenNul(true, &out)) return err;
  ChildProcess child;
  return child.Start({.program = file,
                      .argv = argv,
                      .std_in = in.handle,
                      .std_out = out.handle,
                      .std_err = out.handle,
                      .kill_on_close = false});
}

base::Error RunWithInput(const std::string& path, const std::vector<std::string>& argv,
                         std::string_view input, base::Duration limit) {
  base::Time deadline = base::Now() + limit;
  if (IsBatchFile(path)) return WinError(ERROR_BAD_EXE_FORMAT);
  // The child's standard input: the read end is inherited, the write end stays here.
  HANDLE read_end = nullptr, write_end = nullptr;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return WinError(::GetLastError());
  InheritedHandle child_in{read_end};
  ::SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
  InheritedHandle nul;
  ChildProcess child;
  base::Error err = OpenNul(true, &nul);
  if (!err) {
    err = child.Start({.program = path,
                       .argv = argv,
                       .std_in = child_in.handle,
                       .std_out = nul.handle,
                       .std_err = nul.handle});
  }
  ::CloseHandle(child_in.handle);
  child_in.handle = nullptr;
  if (err) {
    ::CloseHandle(write_end);
    return err;
  }
  // A pipe write blocks while nothing reads: the input goes from a task, and what still runs at
  // the deadline (the program, or a process it started that holds the pipe) is killed, which
  // ends the write as well.
  std::atomic<bool> written{false};
  HANDLE write_done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  base::Task writer = base::Go(
      [&] {
        std::string_view left = input;
        while (!left.empty()) {
          DWORD n = 0;
          DWORD chunk = static_cast<DWORD>(std::min<size_t>(left.size(), 1 << 20));
          if (!::WriteFile(write_end, left.data(), chunk, &n, nullptr)) break;
          left.remove_prefix(n);
        }
        written.store(left.empty());
        ::CloseHandle(write_end);
        if (write_done != nullptr) ::SetEvent(write_done);
      },
      base::TaskOptions{.small = true});
  auto ms_left = [&] {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Now()).count();
    return static_cast<DWORD>(std::clamp<int64_t>(ms, 0, INFINITE - 1));
  };
  bool ended = child.Wait(ms_left());
  bool write_ended =
      write_done != nullptr && ::WaitForSingleObject(write_done, ms_left()) == WAIT_OBJECT_0;
  if (!ended || !write_ended) {
    child.Kill();
    child.Wait(INFINITE);
  }
  writer.Join();
  if (write_done != nullptr) ::CloseHandle(write_done);
  DWORD status = child.ExitCode();
  if (!ended || !written.load() || status != 0) {
    return base::Errorf(
        "%s: %s", argv.empty() ? path : argv[0],
        !ended ? std::string("did not finish") : base::Sprintf("exit status %d", int64_t{status}));
  }
  return {};
}

}  // namespace qev::platform::console::internal
