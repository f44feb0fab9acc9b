// A small registry of metric collectors and a writer of the Prometheus text exposition format,
// version 0.0.4.
//
// A collector is a function that gives metric families; the registry runs its collectors on
// every scrape (`WritePrometheus`, `Handler`) and writes their families sorted by name, each as
// a "# HELP" line, a "# TYPE" line and one line per sample. Family, sample and label names are
// written as they are; help texts and label values are escaped as the format asks.
//
// `RegisterRuntime` adds the collector of this process's runtime figures (runtime.cpp): memory,
// a pause summary, live tasks, the toolchain's version, the last collection time and threads.
//
// Thread safety: any number of scrapes and registrations may run at once. The registry's lock is
// held only to append a collector or to copy the list; collectors run without it.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/mutex.h"
#include "platform/http/handler.h"

namespace qev::metrics::text {

// "gauge", "counter" or "summary".
using metricType = std::string_view;
inline constexpr metricType kGauge = "gauge";
inline constexpr metricType kCounter = "counter";
inline constexpr metricType kSummary = "summary";

struct label {
  std::string name;
  std::string value;
};

struct sample {
  std::string name;  // empty: the family's name
  std::vector<label> labels;
  double value = 0;
};

struct family {
  std::string name;
  std::string help;
  metricType typ = kGauge;
  std::vector<sample> samples;
};

using collector = std::function<std::vector<family>()>;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Appends the runtime collector; every call appends it again.
  void RegisterRuntime();
  // Appends `c`; the runtime collector and tests use it.
  void Register(collector c);
  // Gathers every family and writes the exposition to `w`; the first write error ends it.
  base::Error WritePrometheus(base::Writer& w) const;
  // Answers any request with the exposition (200, the 0.0.4 content type), or with 500 "metrics
  // unavailable" when writing it failed; the answer is built in memory first, so it is never
  // partial. The registry must outlive the handler.
  platform::http::HandlerPtr Handler() const;

 private:
  std::vector<family> gather() const;

  mutable base::SharedMutex mu_;
  std::vector<collector> collectors_ GUARDED_BY(mu_);
};

std::shared_ptr<Registry> NewRegistry();

// The exposition text of one family.
void encode(std::string& out, const family& f);
// The help text and a label value as the format escapes them: a text without a character to
// escape is left as it is (even when it is not valid UTF-8); otherwise it is rebuilt with line
// feeds as \n, backslashes doubled (and, for label values, double quotes escaped) and invalid
// UTF-8 as U+FFFD.
std::string escapeHelp(std::string_view text);
std::string escapeLabelValue(std::string_view text);
// The shortest decimal text that reads back to `v`: scientific form ("1.5e+06", "1e-05") when the
// decimal exponent is below -4 or at least 6, plain form otherwise; "NaN", "+Inf", "-Inf".
std::string formatValue(double v);

}  // namespace qev::metrics::text
