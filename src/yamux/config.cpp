/*
 * Supplies the default settings, checks a settings record, and makes the logger a session writes
 * through. The defaults share one standard error writer across the process. A logger given by the
 * caller is used as it is; otherwise the output is wrapped so that each message is built in full
 * and then written under a lock in one call.
 */
#include "yamux/config.h"
#include "base/mutex.h"

#include <time.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>

#include "yamux/frame.h"

namespace qev::yamux {
namespace {

ssize_t WriteStderr(std::span<const uint8_t> data) {
#ifdef _WIN32
  // `_write` takes an unsigned int count and returns an int, so one call is capped at 1 GiB; the
  // loop in Write sends the rest.
  unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size(), 1u << 30));
  return ::_write(2, data.data(), chunk);
#else
  return ::write(STDERR_FILENO, data.data(), data.size());
#endif
}

// Standard error as a byte writer.
class StderrWriter final : public base::Writer {
 public:
  base::IoResult Write(std::span<const uint8_t> data) override {
    size_t n = 0;
    while (n < data.size()) {
      ssize_t put = WriteStderr(data.subspan(n));
      if (put < 0 && errno == EINTR) continue;
      // Zero counts as a failure too, or the loop would spin without progress; `n` tells the
      // caller how much got out.
      if (put <= 0) return {n, base::kErrShortWrite};
      n += static_cast<size_t>(put);
    }
    return {n, {}};
  }
};

// Writes each message as one line with the local date and time in front, in one Write.
class LineLogger final : public Logger {
 public:
  explicit LineLogger(std::shared_ptr<base::Writer> out) : out_(std::move(out)) {}

  void Print(std::span<const base::FormatArg> args) override {
    std::string line = Prefix();
    base::AppendPrintArgs(line, args, false);
    Output(std::move(line));
  }
  void Printf(std::string_view format, std::span<const base::FormatArg> args) override {
    std::string line = Prefix();
    // Without values the text goes in as it stands, so a percent sign in it is not read as a verb.
    if (args.empty()) {
      line.append(format);
    } else {
      base::AppendFormatArgs(line, format, args);
    }
    Output(std::move(line));
  }
  void Println(std::span<const base::FormatArg> args) override {
    std::string line = Prefix();
    base::AppendPrintArgs(line, args, true);
    Output(std::move(line));
  }

 private:
  // "2006/01/02 15:04:05 " in local time.
  static std::string Prefix() {
    time_t now = ::time(nullptr);
    struct tm local;
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char text[32];
    size_t n = strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(text, n);
  }

  void Output(std::string line) {
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    base::MutexLock lock(mu_);
    (void)out_->Write(base::AsBytes(line));  // nowhere else to report to
  }

  std::shared_ptr<base::Writer> out_;
  base::Mutex mu_;  // one line at a time
};

}  // namespace

Config DefaultConfig() {
  Config config;
  static const std::shared_ptr<base::Writer> stderr_writer = std::make_shared<StderrWriter>();
  config.LogOutput = stderr_writer;
  return config;
}

base::Error VerifyConfig(const Config& config) {
  if (config.AcceptBacklog <= 0) return base::NewError("backlog must be positive");
  // Applies even when EnableKeepAlive is false.
  if (config.KeepAliveInterval == base::Duration::zero()) {
    return base::NewError("keep-alive interval must be positive");
  }
  if (config.MaxStreamWindowSize < kInitialStreamWindow) {
    return base::Errorf("MaxStreamWindowSize must be larger than %d", kInitialStreamWindow);
  }
  // DefaultConfig fills LogOutput, so a caller who sets Logger must also clear LogOutput.
  if (config.LogOutput && config.Logger) {
    return base::NewError("both Logger and LogOutput may not be set, select one");
  }
  if (!config.LogOutput && !config.Logger) {
    return base::NewError("one of Logger or LogOutput must be set, select one");
  }
  return {};
}

// Expects a config that passed VerifyConfig: with neither field set, the line logger would write
// through a null pointer. Each call without a Logger makes a new line logger with its own lock, so
// two of them over one output do not wait for each other.
std::shared_ptr<Logger> LoggerOf(const Config& config) {
  if (config.Logger) return config.Logger;
  return std::make_shared<LineLogger>(config.LogOutput);
}

}  // namespace qev::yamux
