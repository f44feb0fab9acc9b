/*
 * Turns an argument list into a suspended Windows process, places it in a job and only then lets
 * it run. The standard handles must be opened first, since `Start` passes on what its options hold
 * and takes no ownership of them. `Kill`, `Wait`, `ExitCode` and the destructor all work on the
 * process and job handles that `Start` stores, so they have nothing to act on before it succeeds.
 * Small owner types close the pipe and null device handles on every return path.
 */
#include "platform/console/process_win.h"

#include "platform/console/text.h"

namespace qev::platform::console::internal {
namespace {

// Only `text` is folded to lower case, and only its ASCII letters, so `suffix` must be given in
// lower case: "RUN.BAT" matches ".bat", but nothing with a letter there would match ".BAT".
bool HasSuffixIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  std::string_view tail = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    char a = tail[i], b = suffix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

std::wstring CommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line.push_back(' ');
    line += QuoteWindowsArg(arg);
  }
  return Wide(line);
}

std::string ProcessPath() {
  DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return "";
  // The sizing call counts the terminating null and the second call does not: a value of 4
  // characters gives 5, then 4, and the resize drops the terminator from the string.
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(L"PATH", value.data(), n);
  value.resize(n);
  return Narrow(value);
}

bool IsBatchFile(std::string_view file) {
  return HasSuffixIgnoringCase(file, ".bat") || HasSuffixIgnoringCase(file, ".cmd");
}

InheritedHandle::~InheritedHandle() {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
}

base::Error OpenNul(bool write, InheritedHandle* out) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  out->handle = ::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out->handle == INVALID_HANDLE_VALUE) {
    // Failure is stored as nullptr, so a handle needs only a null test later.
    out->handle = nullptr;
    return WinError(::GetLastError());
  }
  return {};
}

OutputPipe::~OutputPipe() {
  if (read != nullptr) ::CloseHandle(read);
}

base::Error OpenOutputPipe(OutputPipe* out) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!::CreatePipe(&out->read, &out->write.handle, &inherit, 0)) {
    out->read = out->write.handle = nullptr;
    return WinError(::GetLastError());
  }
  // CreatePipe applies the inheritable attribute to both ends, so it is taken off the read end
  // here. If that fails, both handles stay in `out` and its destructors close them.
  if (!::SetHandleInformation(out->read, HANDLE_FLAG_INHERIT, 0)) {
    return WinError(::GetLastError());
  }
  return {};
}

ChildProcess::~ChildProcess() {
  // `Wait(0)` only polls, so a program that has already ended is not killed again. Closing the job
  // below still ends processes left in it when `kill_on_close_` set the job's limit.
  if (kill_on_close_ && process_ != nullptr && !Wait(0)) Kill();
  if (process_ != nullptr) ::CloseHandle(process_);
  if (job_ != nullptr) ::CloseHandle(job_);
}

base::Error ChildProcess::Start(const Options& options) {
  kill_on_close_ = options.kill_on_close;
  // Only the three standard handles reach the child: no other handle of this process (a pipe
  // end that another thread is about to hand to its own child, a socket) is inherited.
  HANDLE inherited[3] = {options.std_in, options.std_out, options.std_err};
  // The first call is expected to fail; it only reports the bytes the list needs.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return WinError(::GetLastError());
  // Two identical handles (NUL for input and error) are listed once.
  size_t count = options.std_err == options.std_out || options.std_err == options.std_in ? 2 : 3;
  // An error is kept rather than returned at once, so that the attribute list is deleted on every
  // path after its setup.
  base::Error err;
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   count * sizeof(HANDLE), nullptr, nullptr)) {
    err = WinError(::GetLastError());
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = options.std_in;
  startup.StartupInfo.hStdOutput = options.std_out;
  startup.StartupInfo.hStdError = options.std_err;
  startup.lpAttributeList = attrs;
  std::wstring program = Wide(options.program);
  // CreateProcessW may write to the command line, so it gets a buffer of its own that can be
  // changed.
  std::wstring line = CommandLine(options.argv);
  // Suspended until it is in its job, so that nothing it starts escapes the job.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW |
                EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION info{};
  if (!err && !::CreateProcessW(
                  program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                  options.env != nullptr ? const_cast<wchar_t*>(options.env->c_str()) : nullptr,
                  nullptr, &startup.StartupInfo, &info)) {
    err = WinError(::GetLastError());
  }
  ::DeleteProcThreadAttributeList(attrs);
  if (err) return err;
  // From here the destructor owns the process handle; the thread handle is needed only for the
  // resume.
  process_ = info.hProcess;
  job_ = ::CreateJobObjectW(nullptr, nullptr);
  if (job_ != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Without this limit, closing the last job handle leaves the processes running, as a caller
    // that clears `kill_on_close` wants.
    if (kill_on_close_)
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    bool placed = ::SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits,
                                            sizeof limits) &&
                  ::AssignProcessToJobObject(job_, process_);
    // A system that cannot nest jobs leaves the program outside one: a kill then ends the
    // program alone.
    if (!placed) {
      ::CloseHandle(job_);
      job_ = nullptr;
    }
  }
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);
  return {};
}

void ChildProcess::Kill() {
  // Exit code 1 makes a killed program look failed. The second call covers a program without a
  // job.
  if (job_ != nullptr) ::TerminateJobObject(job_, 1);
  if (process_ != nullptr) ::TerminateProcess(process_, 1);
}

// False also stands for a failed wait or a program never started, not just for a timeout.
bool ChildProcess::Wait(DWORD ms) {
  return process_ != nullptr && ::WaitForSingleObject(process_, ms) == WAIT_OBJECT_0;
}

DWORD ChildProcess::ExitCode() const {
  DWORD code = 0;
  // A program still running yields STILL_ACTIVE (259), so a successful `Wait` must come first.
  if (process_ == nullptr || !::GetExitCodeProcess(process_, &code)) return 1;
  return code;
}

}  // namespace qev::platform::console::internal
