#include "vantik/log/line.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>

namespace qev::vantik::log {
namespace {

// "00" to "99", so that a field of two digits is one table lookup.
constexpr std::array<char, 200> MakeDigitPairs() {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; i++) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}
constexpr std::array<char, 200> kDigitPairs = MakeDigitPairs();

void Put2(char* out, int v) {
  out[0] = kDigitPairs[2 * v];
  out[1] = kDigitPairs[2 * v + 1];
}

bool LocalTime(time_t seconds, struct tm* out) {
#ifdef _WIN32
  return localtime_s(out, &seconds) == 0;
#else
  return localtime_r(&seconds, out) != nullptr;
#endif
}

// The calendar fields of `seconds` in UTC, for a time that the C library cannot turn into local
// time (Windows' has none before 1970).
struct tm UTCFields(int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds t{std::chrono::seconds(seconds)};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<std::chrono::seconds> hms{t - day};
  struct tm tm = {};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  return tm;
}

// "2006-01-02 15:04:05" of a whole second of local time.
void FormatSecond(int64_t seconds, char* out) {
  struct tm tm = {};
  if (!LocalTime(static_cast<time_t>(seconds), &tm)) tm = UTCFields(seconds);
  // Years outside 0..9999 are clamped so that the stamp keeps its width.
  int year = tm.tm_year + 1900;
  year = year < 0 ? 0 : (year > 9999 ? 9999 : year);
  Put2(out, year / 100);
  Put2(out + 2, year % 100);
  out[4] = '-';
  Put2(out + 5, tm.tm_mon + 1);
  out[7] = '-';
  Put2(out + 8, tm.tm_mday);
  out[10] = ' ';
  Put2(out + 11, tm.tm_hour);
  out[13] = ':';
  Put2(out + 14, tm.tm_min);
  out[16] = ':';
  Put2(out + 17, tm.tm_sec);
}

// The date and time of the last second each thread formatted: lines come many to a second, and
// converting to local time is the costly part of the stamp.
struct SecondCache {
  int64_t seconds = INT64_MIN;
  char text[19];
};
thread_local SecondCache tls_second;

}  // namespace

std::array<char, kTimeHeaderSize> FormatTimeHeader(base::Time t) {
  int64_t ns = base::UnixNano(t);
  int64_t seconds = ns / 1'000'000'000;
  int64_t sub = ns % 1'000'000'000;
  if (sub < 0) {
    sub += 1'000'000'000;
    seconds--;
  }
  SecondCache& cache = tls_second;
  if (cache.seconds != seconds) {
    FormatSecond(seconds, cache.text);
    cache.seconds = seconds;
  }
  std::array<char, kTimeHeaderSize> out;
  std::copy(cache.text, cache.text + 19, out.begin());
  int millis = static_cast<int>(sub / 1'000'000);
  out[19] = '.';
  out[20] = static_cast<char>('0' + millis / 100);
  Put2(out.data() + 21, millis % 100);
  return out;
}

void AppendCallerField(std::string& out, std::string_view path, uint32_t line) {
  out.push_back('[');
  if (path.empty()) {
    out.append("???");
  } else {
    // The start of the last two elements: just after the second-to-last separator.
    size_t start = 0;
    int seen = 0;
    for (size_t i = path.size(); i-- > 0;) {
      if (path[i] == '/' || path[i] == '\\') {
        if (++seen == 2) {
          start = i + 1;
          break;
        }
      }
    }
    size_t from = out.size();
    out.append(path.substr(start));
    for (size_t i = from; i < out.size(); i++) {
      if (out[i] == '\\') out[i] = '/';
    }
  }
  out.push_back(':');
  char digits[10];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), line);
  out.append(digits, end);
  out.push_back(']');
}

}  // namespace qev::vantik::log
