// Programs on POSIX systems: posix_spawn in a process group of the child's own, with the
// launcher's console signals at their defaults, every descriptor above the standard three closed
// in the child, and a watcher task that kills the group when the run's context ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "base/mutex.h"
#include "base/net_socket_posix.h"
#include "base/strings.h"
#include "base/task.h"
#include "platform/console/spawn.h"

extern char** environ;

namespace qev::platform::console {
namespace {

// System texts begin with a capital ("No such file or directory"); error texts here do not.
std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The process's environment with `extra` added; names are compared byte for byte.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> inherited;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) inherited.emplace_back(*e);
  return internal::MergeEnvironment(
      std::move(inherited), extra,
      [](const std::string& entry) { return std::string_view(entry).substr(0, entry.find('=')); },
      [](const std::string& have, std::string_view name) {
        return have.size() > name.size() && have[name.size()] == '=' && have.starts_with(name);
      });
}

// A descriptor that closes itself.
struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// posix_spawn settings of every start: the given descriptors as standard input and output (the
// null device for those not given, and always for standard error), nothing else inherited, and
// a process group of the child's own with the console's signals at their defaults.
class SpawnSetup {
 public:
  SpawnSetup(int stdin_fd, int stdout_fd) {
    posix_spawn_file_actions_init(&actions_);
    if (stdin_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, stdin_fd, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    }
    if (stdout_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, stdout_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    // Descriptors of this process that another task opened without close-on-exec (or before it
    // could set it) stay here.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    posix_spawnattr_init(&attr_);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr_, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

base::Error ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return base::Errorf("signal: %s", LowerFirst(strsignal(WTERMSIG(status))));
  }
  return base::Errorf("wait status %d", status);
}

// Writes the input and reads the output, as each becomes possible, until the output ends (or,
// without output, the input is written) or the watcher wakes it. False when the input was not
// taken in full.
bool Exchange(Fd& in, std::string_view input, Fd& out, int wake_fd, std::string* output) {
  bool input_ok = in.fd < 0;
  char buf[4096];
  while (in.fd >= 0 || out.fd >= 0) {
    pollfd fds[3] = {{wake_fd, POLLIN, 0}, {in.fd, POLLOUT, 0}, {out.fd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (in.fd >= 0 && fds[1].revents != 0) {
      ssize_t n = ::send(in.fd, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) input.remove_prefix(static_cast<size_t>(n));
      if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        input_ok = input.empty();
        in.Close();
      }
    }
    if (out.fd >= 0 && fds[2].revents != 0) {
      ssize_t n = ::read(out.fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        out.Close();
        continue;
      }
      output->append(buf, static_cast<size_t>(n));
    }
  }
  return input_ok;
}

}  // namespace

std::string FindProgram(std::string_view name, std::string_view path) {
  if (name.empty()) return "";
  if (name.find('/') != std::string_view::npos) {
    std::string file(name);
    return ::access(file.c_str(), X_OK) == 0 ? file : "";
  }
  for (const std::string& dir : base::Split(path, ":")) {
    std::string file = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    if (::access(file.c_str(), X_OK) == 0) return file;
  }
  return "";
}

std::string ProcessSearchPath() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/bin:/usr/bin";
}

RunResult Run(const base::Context& ctx, const std::string& file,
              const std::vector<std::string>& argv, const RunOptions& options) {
  if (base::Error err = ctx.Err()) return {"", err};
  const std::string name = argv.empty() ? file : argv[0];
  // Input through a socket pair rather than a pipe: a send with MSG_NOSIGNAL to a program that
  // ended early fails instead of raising SIGPIPE.
  Fd in_child, in, out, out_child, wake, wake_end;
  if (options.input) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return {"", base::net_internal::SyscallErr("socketpair", errno)};
    }
    in_child.fd = fds[0];
    in.fd = fds[1];
  }
  int fds[2];
  if (options.capture_output) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return {"", base::net_internal::SyscallErr("pipe", errno)};
    out.fd = fds[0];
    out_child.fd = fds[1];
  }
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"", base::net_internal::SyscallErr("pipe", errno)};
  wake.fd = fds[0];
  wake_end.fd = fds[1];

  std::vector<std::string> args = argv;
  std::vector<std::string> merged;
  if (options.env != nullptr) merged = MergedEnvironment(*options.env);
  std::vector<char*> arg_ptrs = Pointers(args);
  std::vector<char*> env_ptrs = Pointers(merged);
  pid_t pid = 0;
  int rc;
  {
    SpawnSetup setup(in_child.fd, out_child.fd);
    rc = ::posix_spawn(&pid, file.c_str(), setup.actions(), setup.attr(), arg_ptrs.data(),
                       options.env != nullptr ? env_ptrs.data() : environ);
  }
  in_child.Close();
  out_child.Close();
  if (rc != 0) return {"", base::Errorf("exec: %q: %s", name, LowerFirst(strerror(rc)))};

  // The watcher may kill the group until the child is known to have ended; the child is reaped
  // only after that, so its process id (the group's) cannot have gone to another process.
  internal::EndWatcher watcher(ctx, [&] {
    ::kill(-pid, SIGKILL);
    char byte = 0;
    (void)!::write(wake_end.fd, &byte, 1);
  });

  RunResult result;
  const bool input_ok = Exchange(in, options.input.value_or(""), out, wake.fd, &result.output);
  in.Close();
  out.Close();
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  const bool killed = watcher.Ended();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.err = internal::EndedRunError(ctx, killed, ExitError(status), input_ok);
  return result;
}

base::Error StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::net_internal::ErrnoCause(EINVAL);
  std::string file = FindProgram(argv[0], ProcessSearchPath());
  if (file.empty()) return base::net_internal::ErrnoCause(ENOENT);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs = Pointers(args);
  SpawnSetup setup(-1, -1);
  pid_t pid = 0;
  int rc =
      ::posix_spawn(&pid, file.c_str(), setup.actions(), setup.attr(), arg_ptrs.data(), environ);
  if (rc != 0) return base::net_internal::ErrnoCause(rc);
  base::Go(
      [pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      },
      base::TaskOptions{.small = true})
      .Detach();
  return {};
}

}  // namespace qev::platform::console
