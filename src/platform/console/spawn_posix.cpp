#include "platform/console/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/net_socket_posix.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/time.h"

extern char** environ;

namespace qev::platform::console::internal {
namespace {

std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// posix_spawn settings shared by both ways of starting: /dev/null for the streams not given and
// a process group of the child's own.
class SpawnSetup {
 public:
  explicit SpawnSetup(int stdin_fd) {
    posix_spawn_file_actions_init(&actions_);
    if (stdin_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, stdin_fd, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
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

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes all of `input` to the non-blocking `fd` before `deadline`; false when it cannot.
bool WriteAllBefore(int fd, std::string_view input, base::Time deadline) {
  while (!input.empty()) {
    ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
    if (n > 0) {
      input.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Now());
    if (left.count() <= 0) return false;
    struct pollfd p = {fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

// Waits for `pid` until `deadline`, then kills it; the exit status, or -1 when it was killed.
int WaitBefore(pid_t pid, base::Time deadline) {
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got < 0 && errno != EINTR) return -1;
    if (base::Now() >= deadline) break;
    // A short nap between looks: the programs waited for here end within milliseconds.
    ::usleep(5000);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return -1;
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

base::Error SpawnDetached(const std::vector<std::string>& argv) {
  SpawnSetup setup(-1);
  std::vector<char*> args = Pointers(argv);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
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

base::Error RunWithInput(const std::string& path, const std::vector<std::string>& argv,
                         std::string_view input, base::Duration limit) {
  base::Time deadline = base::Now() + limit;
  // A socket pair rather than a pipe: a send with MSG_NOSIGNAL to a program that exited early
  // fails instead of raising SIGPIPE.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::net_internal::SyscallErr("socketpair", errno);
  }
  int read_end = fds[0], write_end = fds[1];
  pid_t pid = 0;
  int rc;
  {
    SpawnSetup setup(read_end);
    std::vector<char*> args = Pointers(argv);
    rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), args.data(), environ);
  }
  CloseFd(read_end);
  if (rc != 0) {
    CloseFd(write_end);
    return base::net_internal::ErrnoCause(rc);
  }
  ::fcntl(write_end, F_SETFL, O_NONBLOCK);
  bool written = WriteAllBefore(write_end, input, deadline);
  CloseFd(write_end);
  int status = WaitBefore(pid, deadline);
  if (!written || status != 0) {
    return base::Errorf(
        "%s: %s", argv.empty() ? path : argv[0],
        status < 0 ? std::string("did not finish") : base::Sprintf("exit status %d", status));
  }
  return {};
}

}  // namespace qev::platform::console::internal
