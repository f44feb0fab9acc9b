// Programs on Windows: CreateProcessW without a shell (process_win.h), the standard streams on
// NUL unless said otherwise, no console window, and a job object that a watcher task ends, with
// everything the program started, when the run's context ends.
#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "base/format.h"
#include "base/mutex.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/strings.h"
#include "base/task.h"
#include "platform/console/process_win.h"
#include "platform/console/spawn.h"

namespace qev::platform::console {
namespace {

using internal::ChildProcess;
using internal::InheritedHandle;
using internal::Wide;
using internal::WinError;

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

// The path by which the system takes `file`: made absolute, with the trailing dots and blanks of
// its last part dropped, as the system drops them when it opens the file ("x.cmd." is "x.cmd").
// Checked and started under this name, a file is what the check saw.
std::string SystemPath(const std::string& file) {
  std::wstring wide = Wide(file);
  DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return file;
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return file;
  full.resize(n);
  return internal::Narrow(full);
}

// Environment names are compared without regard to case on Windows.
bool SameName(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The name of a "NAME=value" entry; entries of the system's own that begin with "=" keep the
// first "=" in their name.
std::wstring_view NameOf(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

// The process's environment with each entry of `extra` added in order, a later entry of a name
// replacing any earlier one, as an environment block (entries ended by zeros, one more at the
// end).
std::wstring MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::wstring> inherited;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) inherited.emplace_back(e);
    ::FreeEnvironmentStringsW(block);
  }
  std::vector<std::wstring> wide_extra;
  for (const std::string& entry : extra) wide_extra.push_back(Wide(entry));
  std::vector<std::wstring> merged = internal::MergeEnvironment(
      std::move(inherited), wide_extra, [](const std::wstring& entry) { return NameOf(entry); },
      [](const std::wstring& have, std::wstring_view name) {
        return SameName(NameOf(have), name);
      });
  std::wstring out;
  for (const std::wstring& entry : merged) {
    out += entry;
    out.push_back(L'\0');
  }
  if (merged.empty()) out.push_back(L'\0');
  return out;
}

// Reads the pipe until its end: every process that holds its write end has ended or was killed.
void ReadOutput(HANDLE pipe, std::string* out) {
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(pipe, buf, sizeof buf, &n, nullptr) || n == 0) return;
    out->append(buf, n);
  }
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

std::string ProcessSearchPath() {
  return internal::ProcessPath();
}

RunResult Run(const base::Context& ctx, const std::string& given_file,
              const std::vector<std::string>& argv, const RunOptions& options) {
  if (base::Error err = ctx.Err()) return {"", err};
  const std::string name = argv.empty() ? given_file : argv[0];
  const std::string file = SystemPath(given_file);
  // A batch file runs through the command interpreter, which reads its arguments by rules of its
  // own (and would act on characters in them): it is refused rather than handed arguments it may
  // misread.
  if (internal::IsBatchFile(file)) {
    return {"", base::Errorf("exec: %q: batch files are not run as commands", name)};
  }
  // Standard input: the read end of a pipe (its write end stays here) or NUL.
  InheritedHandle child_in, nul_in, nul_out;
  HANDLE write_end = nullptr;
  if (options.input) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(&child_in.handle, &write_end, &inherit, 0)) {
      child_in.handle = nullptr;
      return {"", base::Errorf("pipe: %v", WinError(::GetLastError()))};
    }
    ::SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
  } else if (base::Error err = internal::OpenNul(false, &nul_in)) {
    return {"", err};
  }
  auto close_write_end = [&] {
    if (write_end != nullptr) ::CloseHandle(write_end);
    write_end = nullptr;
  };
  internal::OutputPipe out;
  if (options.capture_output) {
    if (base::Error err = internal::OpenOutputPipe(&out)) {
      close_write_end();
      return {"", base::Errorf("pipe: %v", err)};
    }
  }
  if (base::Error err = internal::OpenNul(true, &nul_out)) {
    close_write_end();
    return {"", err};
  }
  std::wstring block;
  if (options.env != nullptr) block = MergedEnvironment(*options.env);

  ChildProcess child;
  base::Error err =
      child.Start({.program = file,
                   .argv = argv,
                   .env = options.env != nullptr ? &block : nullptr,
                   .std_in = options.input ? child_in.handle : nul_in.handle,
                   .std_out = options.capture_output ? out.write.handle : nul_out.handle,
                   .std_err = nul_out.handle});
  // Only the child holds the ends it inherited now, so reads and writes here end with it (and
  // with what it started).
  if (child_in.handle != nullptr) ::CloseHandle(child_in.handle);
  child_in.handle = nullptr;
  if (out.write.handle != nullptr) ::CloseHandle(out.write.handle);
  out.write.handle = nullptr;
  if (err) {
    close_write_end();
    return {"", base::Errorf("exec: %q: %v", name, err)};
  }

  // A pipe write blocks while nothing reads: the input goes from a task of its own.
  std::atomic<bool> written{!options.input};
  base::Task writer;
  if (options.input) {
    writer = base::Go(
        [&, input = *options.input] {
          std::string_view left = input;
          while (!left.empty()) {
            DWORD n = 0;
            DWORD chunk = static_cast<DWORD>(std::min<size_t>(left.size(), 1 << 20));
            if (!::WriteFile(write_end, left.data(), chunk, &n, nullptr)) break;
            left.remove_prefix(n);
          }
          written.store(left.empty());
          close_write_end();
        },
        base::TaskOptions{.small = true});
  }

  // The watcher may kill the job until the program is known to have ended. Where the program
  // could not be put in a job, a process it started may still hold the output pipe: the watcher
  // then ends this thread's read as well.
  HANDLE reader = ::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId());
  internal::EndWatcher watcher(ctx, [&] {
    // Ends every process of the job, which closes the pipes' ends and so the read and the write.
    child.Kill();
    if (reader != nullptr) ::CancelSynchronousIo(reader);
  });

  RunResult result;
  if (options.capture_output) ReadOutput(out.read, &result.output);
  child.Wait(INFINITE);
  const bool killed = watcher.Ended();
  if (writer.Joinable()) {
    // A process the program started may hold the input pipe's read end: the write ends with it.
    if (!written.load() && !killed) child.Kill();
    writer.Join();
  }
  if (reader != nullptr) ::CloseHandle(reader);
  base::Error exit;
  if (DWORD status = child.ExitCode(); status != 0) {
    exit = base::Errorf("exit status %d", int64_t{status});
  }
  result.err = internal::EndedRunError(ctx, killed, exit, written.load());
  return result;
}

base::Error StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return WinError(ERROR_INVALID_PARAMETER);
  std::string file = FindProgram(argv[0], ProcessSearchPath());
  if (file.empty()) return WinError(ERROR_FILE_NOT_FOUND);
  file = SystemPath(file);
  // Batch files run through the command interpreter, whose quoting rules differ: never started.
  if (internal::IsBatchFile(file)) return WinError(ERROR_BAD_EXE_FORMAT);
  InheritedHandle in, out;
  if (base::Error err = internal::OpenNul(false, &in)) return err;
  if (base::Error err = internal::OpenNul(true, &out)) return err;
  ChildProcess child;
  return child.Start({.program = file,
                      .argv = argv,
                      .std_in = in.handle,
                      .std_out = out.handle,
                      .std_err = out.handle,
                      .kill_on_close = false});
}

}  // namespace qev::platform::console
