/*
 * Keeps a sorted prefix list per logger and renders it to text on each change, so that logging a
 * line only has to fetch a finished string. Changes and reads take the logger's mutex, and the
 * text is replaced, not edited. Loggers travel in contexts under a private key, and a writer
 * adapter turns byte chunks into log lines.
 */
#include "pkg/util/xlog/xlog.h"
#include "base/mutex.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/strings.h"

namespace qev::util::xlog {
namespace {

constexpr int64_t kDefaultPriority = 10;

// The context key of prefix loggers: the address is private to this file.
const int kLoggerKey = 0;

}  // namespace

Logger& Logger::AddPrefix(LogPrefix prefix) {
  if (prefix.Priority <= 0) prefix.Priority = kDefaultPriority;
  base::MutexLock lock(mu_);
  auto same = std::find_if(prefixes_.begin(), prefixes_.end(),
                           [&](const LogPrefix& p) { return p.Name == prefix.Name; });
  if (same != prefixes_.end()) {
    // The name stays, but a new priority can move the entry when RenderLocked sorts again.
    same->Value = std::move(prefix.Value);
    same->Priority = prefix.Priority;
  } else {
    prefixes_.push_back(std::move(prefix));
  }
  RenderLocked();
  return *this;
}

Logger& Logger::AppendPrefix(const std::string& value) {
  return AddPrefix(LogPrefix{value, value, kDefaultPriority});
}

std::vector<LogPrefix> Logger::ResetPrefixes() {
  base::MutexLock lock(mu_);
  std::vector<LogPrefix> old = std::move(prefixes_);
  // A moved-from vector has no specified content, so it is emptied before rendering.
  prefixes_.clear();
  RenderLocked();
  return old;
}

std::shared_ptr<Logger> Logger::Spawn() const {
  auto copy = std::make_shared<Logger>();
  std::vector<LogPrefix> prefixes;
  {
    // The source is unlocked before the copy is locked, so the two mutexes are never held
    // together.
    base::MutexLock lock(mu_);
    prefixes = prefixes_;
  }
  base::MutexLock lock(copy->mu_);
  copy->prefixes_ = std::move(prefixes);
  copy->RenderLocked();
  return copy;
}

std::vector<LogPrefix> Logger::prefixes() const {
  base::MutexLock lock(mu_);
  return prefixes_;
}

std::shared_ptr<const std::string> Logger::Snapshot() const {
  base::MutexLock lock(mu_);
  // The caller shares ownership, so its text survives a later AddPrefix.
  return prefix_string_;
}

void Logger::RenderLocked() {
  std::stable_sort(prefixes_.begin(), prefixes_.end(),
                   [](const LogPrefix& a, const LogPrefix& b) { return a.Priority < b.Priority; });
  std::string text;
  for (const LogPrefix& p : prefixes_) text.append("[").append(p.Value).append("] ");
  prefix_string_ = std::make_shared<const std::string>(std::move(text));
}

std::shared_ptr<Logger> New() {
  return std::make_shared<Logger>();
}

base::Context NewContext(const base::Context& ctx, std::shared_ptr<Logger> logger) {
  return base::WithValue(ctx, &kLoggerKey, std::move(logger));
}

std::shared_ptr<Logger> FromContextSafe(const base::Context& ctx) {
  std::shared_ptr<const void> value = ctx.Value(&kLoggerKey);
  if (!value) return New();
  // The cast relies on NewContext alone storing values under this key, as non-const Loggers.
  return std::const_pointer_cast<Logger>(std::static_pointer_cast<const Logger>(value));
}

base::IoResult LogWriter::Write(std::span<const uint8_t> data) {
  log_func_(base::TrimSpace(base::AsString(data)));
  return {data.size(), base::Error()};
}

std::shared_ptr<LogWriter> NewTraceWriter(std::shared_ptr<Logger> logger) {
  return std::make_shared<LogWriter>(
      [logger = std::move(logger)](std::string_view text) { logger->Tracef("%s", text); });
}

}  // namespace qev::util::xlog
