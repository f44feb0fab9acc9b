// Commands on Windows: CreateProcessW without a shell, standard output through a pipe, and a
// watcher task that kills the program and what it started (its job) when the context ends.
#include <mutex>

#include "base/format.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"
#include "pkg/config/v1/command.h"
#include "platform/console/process_win.h"
#include "platform/console/spawn.h"

namespace qev::config::v1::internal {
namespace {

namespace console = platform::console::internal;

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
  std::vector<std::wstring> merged;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) merged.emplace_back(e);
    ::FreeEnvironmentStringsW(block);
  }
  for (const std::string& entry : extra) {
    std::wstring wide = console::Wide(entry);
    std::wstring_view name = NameOf(wide);
    std::erase_if(merged, [&](const std::wstring& have) { return SameName(NameOf(have), name); });
    merged.push_back(std::move(wide));
  }
  std::wstring out;
  for (const std::wstring& entry : merged) {
    out += entry;
    out.push_back(L'\0');
  }
  if (merged.empty()) out.push_back(L'\0');
  return out;
}

// The program file to start, or the error of a program that cannot start. A batch file runs
// through the command interpreter, which reads its arguments by rules of its own (and would act
// on characters in them): it is refused rather than handed arguments it may misread.
base::Error ResolveProgram(const std::string& program, std::string* file) {
  *file = console::FindProgram(program, console::ProcessPath());
  if (file->empty()) {
    if (program.find_first_of("\\/") == std::string::npos) {
      return base::Errorf("exec: %q: executable file not found in $PATH", program);
    }
    return base::Errorf("exec: %q: %s", program, "no such file or directory");
  }
  if (console::IsBatchFile(*file)) {
    return base::Errorf("exec: %q: batch files are not run as commands", program);
  }
  return {};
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

std::pair<std::string, base::Error> RunCommand(const base::Context& ctx, const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::vector<std::string>* env) {
  if (base::Error err = ctx.Err()) return {"", err};
  std::string file;
  if (base::Error err = ResolveProgram(program, &file)) return {"", err};
  console::OutputPipe out;
  console::InheritedHandle nul_in, nul_err;
  if (base::Error err = console::OpenOutputPipe(&out)) return {"", base::Errorf("pipe: %v", err)};
  if (base::Error err = console::OpenNul(false, &nul_in)) return {"", err};
  if (base::Error err = console::OpenNul(true, &nul_err)) return {"", err};
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring block;
  if (env != nullptr) block = MergedEnvironment(*env);

  console::ChildProcess child;
  base::Error err = child.Start({.program = file,
                                 .argv = argv,
                                 .env = env != nullptr ? &block : nullptr,
                                 .std_in = nul_in.handle,
                                 .std_out = out.write.handle,
                                 .std_err = nul_err.handle});
  // Only the child holds the write end now, so the read below ends when it (and what it
  // started) does.
  ::CloseHandle(out.write.handle);
  out.write.handle = nullptr;
  if (err) return {"", base::Errorf("exec: %q: %v", program, err)};

  // The watcher may kill the program until it is known to have ended. Where the program could
  // not be put in a job, a process it started may still hold the pipe: the watcher then ends
  // this thread's read as well.
  HANDLE reader = ::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId());
  std::mutex mu;
  bool ended = false;
  bool killed = false;
  base::DoneSignal finished;
  base::Task watcher = base::Go(
      [&] {
        if (base::Select(base::DoneCase(ctx.Done()), base::DoneCase(finished)) != 0) return;
        std::lock_guard lock(mu);
        if (ended) return;
        // Ends every process of the job, which closes the pipe's write end and so the read.
        child.Kill();
        killed = true;
        if (reader != nullptr) ::CancelSynchronousIo(reader);
      },
      base::TaskOptions{.small = true});

  std::string output;
  ReadOutput(out.read, &output);
  child.Wait(INFINITE);
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  finished.Close();
  watcher.Join();
  if (reader != nullptr) ::CloseHandle(reader);
  if (killed) return {"", ctx.Err()};
  if (DWORD status = child.ExitCode(); status != 0) {
    return {"", base::Errorf("exit status %d", int64_t{status})};
  }
  return {std::move(output), {}};
}

}  // namespace qev::config::v1::internal
