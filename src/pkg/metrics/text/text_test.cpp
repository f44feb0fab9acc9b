/*
 * Checks the exposition text from its smallest parts up to whole scrapes. Number formatting and
 * escaping are called directly, while most registry tests go through Scrape, which drives the real
 * handler with a recorder. FailingWriter covers the error path by calling WritePrometheus itself.
 * The runtime tests parse the scraped text back into numbers with Samples and compare rows with
 * each other, because the absolute figures differ from run to run.
 */
#include "pkg/metrics/text/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>

#include "platform/http/recorder.h"

namespace qev::metrics::text {
namespace {

// Makes a fresh handler for each call and hands back the body; status and content type are stored
// only when the caller passes a pointer.
std::string Scrape(const Registry& r, int* status = nullptr, std::string* type = nullptr) {
  platform::http::ResponseRecorder w;
  platform::http::Request req;
  req.method = "GET";
  r.Handler()->ServeHTTP(w, req);
  if (status) *status = w.status;
  if (type) *type = w.Sent("Content-Type");
  return w.body;
}

// The cases sit on both sides of each switch in notation: 0.0001 has exponent -4 and stays plain
// while 0.00001 turns scientific; 123456 has exponent 5 and stays plain while 1.5e6 turns
// scientific.
TEST(FormatValue, ShortestFormAndItsNotation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1.5e6, "1.5e+06"},
      {1.5e5, "150000"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {123456, "123456"},
      {1e21, "1e+21"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {nan, "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  // The expected text is added to the message so that a failure shows which row of the table it
  // came from.
  for (const Case& c : cases) EXPECT_EQ(formatValue(c.v), c.want) << c.want;
}

TEST(Escape, HelpAndLabelValues) {
  EXPECT_EQ(escapeHelp("a\\b\nc"), "a\\\\b\\nc");
  // Double quotes are escaped in label values only, so this help text takes the path that returns
  // it unchanged.
  EXPECT_EQ(escapeHelp("quote \" stays"), "quote \" stays");
  EXPECT_EQ(escapeLabelValue("say \"hi\""), "say \\\"hi\\\"");
  EXPECT_EQ(escapeLabelValue("a\\b\nc"), "a\\\\b\\nc");
  // Without a character to escape, invalid UTF-8 passes unchanged; in a rebuild it is replaced.
  EXPECT_EQ(escapeLabelValue("bad \xff byte"), "bad \xff byte");
  EXPECT_EQ(escapeLabelValue("bad \xff \"q\""), "bad \xEF\xBF\xBD \\\"q\\\"");
  // The line feed forces a rebuild, in which the valid two-byte rune must be copied whole.
  EXPECT_EQ(escapeHelp("\xc3\xa9\n"), "\xc3\xa9\\n");
}

// Without families nothing is ever written to the buffer, and that still counts as success.
TEST(Registry, EmptyRegistryAnswersEmptyBody) {
  Registry r;
  int status = 0;
  std::string type;
  EXPECT_EQ(Scrape(r, &status, &type), "");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(type, "text/plain; version=0.0.4; charset=utf-8");
}

// The first collector gives zeta before alpha and the second gives mid, so the expected order
// appears only if families are sorted across collectors and not within each one.
TEST(Registry, FamiliesSortedAcrossCollectorsWithTheirSamples) {
  Registry r;
  r.Register([] {
    // The inner braces make one default sample: no name, no labels, value 0. It is written as
    // "zeta 0".
    return std::vector<family>{
        {"zeta", "", kGauge, {{}}},
        {"alpha", "help \\ with\nbreak", kCounter, {{"alpha_total", {}, 2}}},
    };
  });
  r.Register([] {
    family s{"mid", "a summary", kSummary, {}};
    // Has no name, so the line starts with the family's "mid". Labels keep their given order, and
    // the quote in the path is escaped.
    s.samples.push_back({"", {{"quantile", "0.5"}, {"path", "a\"b"}}, 0.25});
    s.samples.push_back({"mid_sum", {}, 1.5e6});
    s.samples.push_back({"mid_count", {}, 3});
    return std::vector<family>{s};
  });
  EXPECT_EQ(Scrape(r),
            "# HELP alpha help \\\\ with\\nbreak\n# TYPE alpha counter\nalpha_total 2\n"
            "# HELP mid a summary\n# TYPE mid summary\n"
            "mid{quantile=\"0.5\",path=\"a\\\"b\"} 0.25\nmid_sum 1.5e+06\nmid_count 3\n"
            "# HELP zeta \n# TYPE zeta gauge\nzeta 0\n");
}

// A writer that fails after `ok` writes.
class FailingWriter final : public base::Writer {
 public:
  explicit FailingWriter(int ok) : ok_(ok) {}
  base::IoResult Write(std::span<const uint8_t> data) override {
    ++calls;
    // Compares before it decrements: with ok_ at 1 the first call passes and the second, which
    // sees 0, fails.
    if (ok_-- > 0) return {data.size(), {}};
    return {0, base::NewError("disk full")};
  }
  int calls = 0;

 private:
  int ok_;
};

TEST(Registry, WriteErrorEndsTheOutput) {
  Registry r;
  r.Register([] {
    return std::vector<family>{
        {"a", "", kGauge, {{}}}, {"b", "", kGauge, {{}}}, {"c", "", kGauge, {{}}}};
  });
  FailingWriter w(1);
  base::Error err = r.WritePrometheus(w);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "disk full");
  // Each family is one write: a succeeds, b fails and c is never tried, which makes two calls.
  EXPECT_EQ(w.calls, 2);
}

// The samples of an exposition by sample name and labels ("name" or "name{...}").
std::map<std::string, double> Samples(const std::string& text) {
  // Lines with the same name and labels share a key, and the last one wins.
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last space, because a label value such as the toolchain's version may contain
    // spaces itself while the number never does.
    size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

TEST(Runtime, FamiliesAndTheRelationsBetweenRows) {
  Registry r;
  r.RegisterRuntime();
  // One scrape serves all the checks, since the relations between rows hold only within a single
  // snapshot.
  std::string text = Scrape(r);
  std::map<std::string, double> s = Samples(text);
  const std::string p = "qevc_memstats_";
  for (const char* name :
       {"alloc_bytes",     "alloc_bytes_total",   "buck_hash_sys_bytes", "frees_total",
        "gc_sys_bytes",    "heap_alloc_bytes",    "heap_idle_bytes",     "heap_inuse_bytes",
        "heap_objects",    "heap_released_bytes", "heap_sys_bytes",      "lookups_total",
        "mallocs_total",   "mcache_inuse_bytes",  "mcache_sys_bytes",    "mspan_inuse_bytes",
        "mspan_sys_bytes", "next_gc_bytes",       "other_sys_bytes",     "stack_inuse_bytes",
        "stack_sys_bytes", "sys_bytes",           "last_gc_time_seconds"}) {
    // Presence is checked with count because operator[], used further down, inserts a 0 for a
    // missing name and would hide its absence.
    EXPECT_EQ(s.count(p + name), 1u) << name;
  }
#ifndef _WIN32
  // Windows offers no allocator statistics (process_stats_win.cpp): the heap rows read 0 there.
  EXPECT_GT(s[p + "alloc_bytes"], 0);
#endif
  EXPECT_EQ(s[p + "alloc_bytes"], s[p + "heap_alloc_bytes"]);
  EXPECT_GE(s[p + "heap_inuse_bytes"], s[p + "heap_alloc_bytes"]);
  EXPECT_GE(s[p + "heap_idle_bytes"], s[p + "heap_released_bytes"]);
  // Exact equality is possible here: the values are whole bytes, which doubles add without
  // rounding below 2^53, and formatValue writes text that reads back to the same double.
  EXPECT_EQ(s[p + "heap_sys_bytes"], s[p + "heap_idle_bytes"] + s[p + "heap_inuse_bytes"]);
  EXPECT_GE(s[p + "mcache_sys_bytes"], s[p + "mcache_inuse_bytes"]);
  EXPECT_GE(s[p + "mspan_sys_bytes"], s[p + "mspan_inuse_bytes"]);
  EXPECT_GE(s[p + "stack_sys_bytes"], s[p + "stack_inuse_bytes"]);
  EXPECT_EQ(s[p + "sys_bytes"], s[p + "heap_sys_bytes"] + s[p + "stack_sys_bytes"] +
                                    s[p + "mcache_sys_bytes"] + s[p + "mspan_sys_bytes"] +
                                    s[p + "buck_hash_sys_bytes"] + s[p + "gc_sys_bytes"] +
                                    s[p + "other_sys_bytes"]);
  EXPECT_GE(s["qevc_tasks"], 1);
  EXPECT_GE(s["qevc_threads"], 1);
  // The pause summary: five quantiles in order, then the sum and the count.
  size_t q0 = text.find("qevc_gc_duration_seconds{quantile=\"0\"}");
  size_t q1 = text.find("qevc_gc_duration_seconds{quantile=\"1\"}");
  // The suffix and the trailing space tie the match to the sample line; the HELP and TYPE lines
  // carry the bare family name.
  size_t sum = text.find("qevc_gc_duration_seconds_sum ");
  size_t count = text.find("qevc_gc_duration_seconds_count ");
  ASSERT_NE(q0, std::string::npos);
  EXPECT_LT(q0, text.find("quantile=\"0.25\""));
  EXPECT_LT(text.find("quantile=\"0.75\""), q1);
  EXPECT_LT(q1, sum);
  EXPECT_LT(sum, count);
  EXPECT_NE(text.find("qevc_info{version=\""), std::string::npos);
}

// The registry does not merge or drop duplicates: both collectors run, and each adds its own full
// set of families.
TEST(Runtime, RegisteredTwiceAppearsTwice) {
  Registry r;
  r.RegisterRuntime();
  r.RegisterRuntime();
  std::string text = Scrape(r);
  size_t n = 0;
  // A family has exactly one TYPE line, so counting those counts families. Stepping `at` forward
  // by one keeps find from returning the same match again.
  for (size_t at = 0; (at = text.find("# TYPE qevc_memstats_sys_bytes ", at)) != std::string::npos;
       ++at) {
    ++n;
  }
  EXPECT_EQ(n, 2u);
}

}  // namespace
}  // namespace qev::metrics::text
