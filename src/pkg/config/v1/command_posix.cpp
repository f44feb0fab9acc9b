// Commands on POSIX systems: posix_spawnp with a pipe for standard output and a watcher task that
// kills the child when the context ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/format.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"
#include "pkg/config/v1/command.h"

// POSIX leaves the declaration of this variable to the program. It is the child's environment when
// the caller passes no list, and the base that MergedEnvironment copies when one is passed.
extern char** environ;

namespace qev::config::v1::internal {
namespace {

// System texts begin with a capital ("No such file or directory"); error texts here do not.
std::string LowerFirst(std::string text) {
  // Only ASCII letters change, without regard to locale: 'N' is 78, and 78 + 32 = 110 is 'n'.
  // Empty text passes through.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string ErrnoText(int err) {
  return LowerFirst(strerror(err));
}

// A pipe whose ends close themselves.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int& fd : fds) CloseEnd(fd);
  }
  // Takes the descriptor by reference and leaves -1 behind, so an end closed early by RunCommand
  // is not closed again by the destructor, when its number may already belong to another file.
  static void CloseEnd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> merged;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) merged.emplace_back(*e);
  for (const std::string& entry : extra) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    // The '=' must come right after the name, so a prefix is not enough: for "PATH=/bin" the name
    // has 4 characters, "PATH=/usr/bin" is removed, and "PATHEXT=x" stays because its character 4
    // is 'E'. Among repeated names in `extra`, the last one wins.
    std::erase_if(merged, [&](const std::string& have) {
      return have.size() > name.size() && have[name.size()] == '=' && have.starts_with(name);
    });
    merged.push_back(entry);
  }
  return merged;
}

// The pointers refer into `texts`, which must stay alive and unchanged while they are used. The
// closing null is the end mark that the spawn call expects.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

base::Error Spawn(const std::string& program, std::vector<std::string> argv,
                  const std::vector<std::string>* env, int stdout_fd, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy made as descriptor 1 stays open across exec, while the pipe descriptors themselves
  // are close-on-exec and vanish from the child.
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> merged;
  if (env != nullptr) merged = MergedEnvironment(*env);
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> envp = Pointers(merged);
  // The call returns its error number instead of setting errno, hence `rc` below. A name without a
  // slash is searched for in PATH.
  int rc = posix_spawnp(pid, program.c_str(), &actions, nullptr, args.data(),
                        env != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) return {};
  if (rc == ENOENT && program.find('/') == std::string::npos) {
    return base::Errorf("exec: %q: executable file not found in $PATH", program);
  }
  return base::Errorf("exec: %q: %s", program, ErrnoText(rc));
}

// Reads standard output until its end, or until the watcher says that the child was killed.
void ReadOutput(int fd, int wake_fd, std::string* out) {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked first, so a kill ends the reading even if a process started by the
    // child still holds the output pipe open.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the output: every copy of the write end is closed. A read error ends the
    // loop in the same way and keeps what was read so far.
    if (n <= 0) return;
    out->append(buf, static_cast<size_t>(n));
  }
}

base::Error ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status))
    return base::Errorf("signal: %s", LowerFirst(strsignal(WTERMSIG(status))));
  return base::Errorf("wait status %d", status);
}

}  // namespace

std::pair<std::string, base::Error> RunCommand(const base::Context& ctx, const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::vector<std::string>* env) {
  if (base::Error err = ctx.Err()) return {"", err};
  Pipe out, wake;
  if (pipe2(out.fds, O_CLOEXEC) != 0 || pipe2(wake.fds, O_CLOEXEC) != 0) {
    return {"", base::Errorf("pipe: %s", ErrnoText(errno))};
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = 0;
  base::Error err = Spawn(program, std::move(argv), env, out.fds[1], &pid);
  // The parent must drop its own write end, or ReadOutput would never see the end of the output.
  Pipe::CloseEnd(out.fds[1]);
  if (err) return {"", err};

  // The watcher may kill the child until it is known to have ended; it is reaped only after
  // that, so its process id cannot have been given to another process by then.
  std::mutex mu;
  bool ended = false;
  bool killed = false;
  base::DoneSignal finished;
  base::Task watcher = base::Go(
      [&] {
        // Case 0 is the end of the context; the other case means the command finished first and
        // nothing is left to kill.
        if (base::Select(base::DoneCase(ctx.Done()), base::DoneCase(finished)) != 0) return;
        std::lock_guard lock(mu);
        if (ended) return;
        kill(pid, SIGKILL);
        killed = true;
        char byte = 0;
        (void)!write(wake.fds[1], &byte, 1);
      },
      base::TaskOptions{.small = true});

  std::string output;
  ReadOutput(out.fds[0], wake.fds[0], &output);
  siginfo_t info{};
  // WNOWAIT reports the end but leaves the child unreaped, which keeps its process id reserved
  // until `ended` is set under the lock.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  finished.Close();
  // The task uses locals of this function by reference, so it must end before they go. After the
  // join, `killed` can be read without the lock.
  watcher.Join();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Checked before the status, since otherwise a cancelled command would be reported as ended by a
  // signal instead of with the context's error.
  if (killed) return {"", ctx.Err()};
  if (base::Error exit = ExitError(status)) return {"", exit};
  return {std::move(output), {}};
}

}  // namespace qev::config::v1::internal
