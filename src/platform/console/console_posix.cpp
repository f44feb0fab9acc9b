// The POSIX console: termios for key-at-a-time input, the standard descriptors, and the
// interrupt and terminate signals through a self-pipe.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/net_socket_posix.h"
#include "platform/console/console.h"

namespace qev::platform::console {
namespace {

// Writes to one descriptor, each Write in as few system calls as the descriptor allows.
class FdWriter : public base::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}

  base::IoResult Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {done, base::net_internal::SyscallErr("write", n < 0 ? errno : EIO)};
      done += static_cast<size_t>(n);
    }
    return {done, base::Error()};
  }

 private:
  int fd_;
};

// The write end of the signal pipe, read by the handler; -1 until the watcher runs.
int signal_pipe_write = -1;

void OnShutdownSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  // The pipe is non-blocking: when it is full, the signal is dropped like the ones that find
  // the channel full.
  [[maybe_unused]] ssize_t n = ::write(signal_pipe_write, &b, 1);
  errno = saved;
}

}  // namespace

bool IsConsole() {
  // /dev/null is a character device too, but only a terminal answers isatty.
  return ::isatty(STDIN_FILENO) == 1;
}

std::function<void()> EnableTerminal() {
  struct termios saved;
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return [] {};
  struct termios raw = saved;
  // Keys without Enter and without echo; ISIG stays, so Ctrl+C is still an interrupt. IXON off,
  // so Ctrl+S cannot freeze the output (and every task that writes to it).
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  return [saved] { ::tcsetattr(STDIN_FILENO, TCSANOW, &saved); };
}

base::IoResult ReadStdin(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n > 0) return {static_cast<size_t>(n), base::Error()};
    if (n == 0) return {0, base::kEOF};
    if (errno != EINTR) return {0, base::net_internal::SyscallErr("read", errno)};
  }
}

std::shared_ptr<base::Writer> Stdout() {
  static const auto* out = new std::shared_ptr<base::Writer>(std::make_shared<FdWriter>(1));
  return *out;
}

std::shared_ptr<base::Writer> Stderr() {
  static const auto* out = new std::shared_ptr<base::Writer>(std::make_shared<FdWriter>(2));
  return *out;
}

base::Chan<int> WatchShutdownSignals() {
  // Never destroyed: the watcher uses it for the whole life of the process. The watcher is a
  // thread of the process, not a task: nobody ends it, so it never counts among the live tasks.
  static const auto* ch = [] {
    auto* signals = new base::Chan<int>(1);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return signals;
    // The read end blocks: the watcher waits in read().
    ::fcntl(fds[0], F_SETFL, 0);
    signal_pipe_write = fds[1];
    struct sigaction sa = {};
    sa.sa_handler = OnShutdownSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    base::Chan<int> out = *signals;
    int read_end = fds[0];
    std::thread([out, read_end]() mutable {
      unsigned char b;
      for (;;) {
        ssize_t n = ::read(read_end, &b, 1);
        if (n == 1) {
          out.TrySend(b);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          return;
        }
      }
    }).detach();
    return signals;
  }();
  return *ch;
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return "";
  return std::string(home) + "/.config";
}

}  // namespace qev::platform::console
