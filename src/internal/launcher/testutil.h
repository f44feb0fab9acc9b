// Test support for the launcher: a console over an in-memory input and a recorded output, with
// desktop calls that tests script. Header-only; for tests only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <unistd.h>

#include "base/bytes.h"
#include "base/mutex.h"
#include "internal/launcher/console.h"
#include "vantik/log/logtest.h"

namespace qev::launcher::testutil {

using vantik::log::logtest::Recorder;

// Desktop calls that record what they were asked and answer as told.
struct FakeDesktop {
  std::atomic<bool> console{true};
  std::atomic<int> terminal_enabled{0};
  std::atomic<int> terminal_restored{0};
  base::Mutex mu;
  std::vector<std::string> copied GUARDED_BY(mu);
  std::vector<std::string> opened GUARDED_BY(mu);
  base::Error copy_err GUARDED_BY(mu);
  base::Error open_err GUARDED_BY(mu);

  Desktop Make() {
    return Desktop{
        [this] { return console.load(); },
        [this] {
          terminal_enabled++;
          return std::function<void()>([this] { terminal_restored++; });
        },
        [this](std::string_view text) {
          base::MutexLock lock(mu);
          copied.emplace_back(text);
          return copy_err;
        },
        [this](const std::string& url) {
          base::MutexLock lock(mu);
          opened.push_back(url);
          return open_err;
        },
    };
  }
};

// Signalled once, when an input reader is gone.
class Gone {
 public:
  void Signal() {
    base::MutexLock lock(mu_);
    gone_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::seconds limit) {
    base::MutexLock lock(mu_);
    return cv_.wait_for(lock.Native(), limit, [this]() REQUIRES(mu_) { return gone_; });
  }

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  bool gone_ GUARDED_BY(mu_) = false;
};

// Reads a pipe's read end, which it closes when destroyed, then signals `gone`.
class FdReader : public base::Reader {
 public:
  FdReader(int fd, std::shared_ptr<Gone> gone) : fd_(fd), gone_(std::move(gone)) {}
  ~FdReader() override {
    ::close(fd_);
    gone_->Signal();
  }
  base::IoResult Read(std::span<uint8_t> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<size_t>(n), base::Error()};
    return {0, n == 0 ? base::kEOF : base::NewError("read failed")};
  }

 private:
  int fd_;
  std::shared_ptr<Gone> gone_;
};

// A console whose standard input is typed by the test (through an OS pipe, so typing never
// waits) and whose output is recorded. The console's input reader is a detached task that owns
// the reader; the destructor ends the input and waits until that task has let go of it, so that
// no reader of a test outlives the test (or, after the last one, runs into the process's exit).
struct TestConsole {
  TestConsole() {
    int fds[2];
#ifdef _WIN32
    if (::_pipe(fds, 1 << 16, _O_BINARY) != 0) std::abort();
#else
    if (::pipe(fds) != 0) std::abort();
#endif
    input_fd = fds[1];
    console = std::make_unique<Console>(std::make_shared<FdReader>(fds[0], reader_gone), out, err,
                                        desktop.Make());
  }
  ~TestConsole() {
    EndInput();
    console.reset();
    if (!reader_gone->WaitFor(std::chrono::seconds(30))) {
      std::fputs("the console's input reader did not end within 30 s of the end of input\n",
                 stderr);
      std::abort();
    }
  }
  void Type(std::string_view text) {
    if (::write(input_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::abort();
    }
  }
  void EndInput() {
    if (input_fd >= 0) ::close(input_fd);
    input_fd = -1;
  }
  std::string Out() const {
    return Concat(out->writes());
  }
  std::string Err() const {
    return Concat(err->writes());
  }
  static std::string Concat(const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& p : parts) all += p;
    return all;
  }

  std::shared_ptr<Gone> reader_gone = std::make_shared<Gone>();
  FakeDesktop desktop;
  std::shared_ptr<Recorder> out = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> err = std::make_shared<Recorder>();
  int input_fd = -1;
  std::unique_ptr<Console> console;
};

// `path` as the launcher shows it on this platform (resolveConfigPath): on Windows every "/"
// becomes a backslash.
inline std::string Native(std::string path) {
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '/', '\\');
#endif
  return path;
}

}  // namespace qev::launcher::testutil
