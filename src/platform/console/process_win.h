// Child processes on Windows (internal, included by the *_win.cpp files only): started with
// CreateProcessW and no shell, the program by its full path, each argument quoted by the Windows
// rules, only the given standard handles inherited, and inside a job object so that a kill ends
// the program together with the processes it started.
//
// A ChildProcess belongs to one thread; `Kill` may be called from another one while the owner
// waits.
#pragma once

#include "platform/console/winapi_win.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qev::platform::console::internal {

// The command line that hands `argv` to a program unchanged.
std::wstring CommandLine(const std::vector<std::string>& argv);

// The process's PATH value.
std::string ProcessPath();

// Whether `file` is a batch file, which Windows runs through the command interpreter, whose
// rules for its arguments differ from a program's: they are never started here.
bool IsBatchFile(std::string_view file);

// A handle that the child inherits: `name` opened for reading or writing ("NUL" for nothing).
struct InheritedHandle {
  HANDLE handle = nullptr;
  ~InheritedHandle();
};
base::Error OpenNul(bool write, InheritedHandle* out);

// A pipe whose write end the child inherits as its standard output.
struct OutputPipe {
  HANDLE read = nullptr;  // not inheritable
  InheritedHandle write;
  ~OutputPipe();
};
base::Error OpenOutputPipe(OutputPipe* out);

class ChildProcess {
 public:
  struct Options {
    std::string program;                // the program file, as FindProgram gives it
    std::vector<std::string> argv;      // argv[0] is the name the program sees
    const std::wstring* env = nullptr;  // an environment block, or nullptr to inherit
    HANDLE std_in = nullptr;            // inheritable; all three must be set
    HANDLE std_out = nullptr;
    HANDLE std_err = nullptr;
    bool kill_on_close = true;  // whether destroying the object ends the program
  };
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the program; the error is the system's reason when it cannot start.
  base::Error Start(const Options& options);
  // Ends the program and every process in its job.
  void Kill();
  // Waits up to `ms` (INFINITE: without limit) for the program to end; whether it did.
  bool Wait(DWORD ms);
  // The exit code of an ended program.
  DWORD ExitCode() const;

 private:
  HANDLE process_ = nullptr;
  HANDLE job_ = nullptr;  // nullptr when the process could not be put in a job
  bool kill_on_close_ = true;
};

}  // namespace qev::platform::console::internal
