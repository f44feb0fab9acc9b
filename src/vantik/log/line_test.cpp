/*
 * Checks the stamp and caller-field texts against tables of exact strings. The stamp depends on
 * the process-wide time zone, so each stamp test calls SetZone before its first Header call, and
 * Header turns a nanosecond count into a comparable string.
 */
#include "vantik/log/line.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>

#include "base/testutil/env.h"

namespace qev::vantik::log {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMilli = 1'000'000;
constexpr int64_t k20261214_150405 = 1797260645;  // 2026-12-14 15:04:05 UTC

std::string Header(int64_t unix_nano) {
  auto h = FormatTimeHeader(base::FromUnixNano(unix_nano));
  return std::string(h.data(), h.size());
}

void SetZone(const char* tz) {
  base::testutil::SetEnv("TZ", tz);
#ifdef _WIN32
  // Changing TZ alone is not enough: the C library takes up the new zone when this call re-reads
  // it.
  _tzset();
#else
  tzset();
#endif
}

TEST(FormatTimeHeader, DigitsAndTruncatedMilliseconds) {
  SetZone("UTC0");
  struct Case {
    int64_t unix_nano;
    std::string want;
  };
  // 999'900'000 ns is 999.9 ms and must show .999, since rounding would carry into the next
  // second. -1 lies in the second before the epoch, 999'999'999 ns into it, hence 23:59:59.999.
  const Case cases[] = {
      {k20261214_150405 * kSecond + 123 * kMilli, "2026-12-14 15:04:05.123"},
      {k20261214_150405 * kSecond + 999'900'000, "2026-12-14 15:04:05.999"},
      {k20261214_150405 * kSecond + 5 * kMilli, "2026-12-14 15:04:05.005"},
      {k20261214_150405 * kSecond + 999'999, "2026-12-14 15:04:05.000"},
      {k20261214_150405 * kSecond + 60 * kSecond, "2026-12-14 15:05:05.000"},
      {0, "1970-01-01 00:00:00.000"},
      {-1, "1969-12-31 23:59:59.999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Header(c.unix_nano), c.want) << c.unix_nano;
  }
}

TEST(FormatTimeHeader, ShowsLocalTime) {
  SetZone("ICT-7");  // seven hours east of UTC, no daylight saving
  // 15:04:05 plus 3600 s is 16:04:05 UTC, and seven hours more give 23:04:05. The added hour also
  // picks a second that the cases above did not format, so text kept from UTC cannot be returned.
  EXPECT_EQ(Header((k20261214_150405 + 3600) * kSecond + 42 * kMilli), "2026-12-14 23:04:05.042");
  SetZone("UTC0");
}

TEST(AppendCallerField, KeepsTheLastTwoElements) {
  struct Case {
    std::string path;
    uint32_t line;
    std::string want;
  };
  // "/x" has a single slash and stays whole, while "/a/b" has two and loses the leading one.
  const Case cases[] = {
      {"a/b/c", 7, "[b/c:7]"},
      {"/work/main/src/client/service.cpp", 301, "[client/service.cpp:301]"},
      {"c/d", 12, "[c/d:12]"},
      {"file.cpp", 1, "[file.cpp:1]"},
      {"/x", 3, "[/x:3]"},
      {"/a/b", 3, "[a/b:3]"},
      {"C:\\src\\client\\service.cpp", 40, "[client/service.cpp:40]"},
      {"src\\x.cpp", 9, "[src/x.cpp:9]"},
      {"", 0, "[???:0]"},
  };
  for (const Case& c : cases) {
    // The initial "x" shows that the field is appended and existing text is kept.
    std::string out = "x";
    AppendCallerField(out, c.path, c.line);
    EXPECT_EQ(out, "x" + c.want) << c.path;
  }
}

}  // namespace
}  // namespace qev::vantik::log
