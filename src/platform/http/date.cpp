/*
 * Converts between a time point and the text of an HTTP date in GMT. Formatting splits the time
 * into a calendar day and a time of day and takes the names from English tables, so the locale
 * plays no part. Parsing checks the separators by position, then the numbers by range, then the
 * calendar date. Fractions of a second are dropped in formatting, so a round trip gives whole
 * seconds.
 */
#include "platform/http/date.h"

#include <array>
#include <chrono>

#include "base/format.h"

namespace qev::platform::http {
namespace {

// Sunday comes first to match weekday::c_encoding(), which counts from Sunday as 0.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The decimal number of `text` (all digits), or -1.
int Number(std::string_view text) {
  if (text.empty()) return -1;
  // The parser passes at most four digits, so n cannot overflow.
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::string FormatHTTPDate(base::Time t) {
  using namespace std::chrono;
  // floor rounds toward the past, so a time before 1970 still gets its own day and a time of day
  // that is not negative.
  auto day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss<seconds> tod(floor<seconds>(t - day));
  return base::Sprintf("%s, %02d %s %d %02d:%02d:%02d GMT", kDays[weekday(day).c_encoding()],
                       static_cast<unsigned>(ymd.day()),
                       kMonths[static_cast<unsigned>(ymd.month()) - 1],
                       static_cast<int>(ymd.year()), tod.hours().count(), tod.minutes().count(),
                       tod.seconds().count());
}

std::optional<base::Time> ParseHTTPDate(std::string_view s) {
  // "Mon, 02 Jan 2006 15:04:05 GMT": fixed positions.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  int month = -1;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (s.substr(8, 3) == kMonths[i]) month = static_cast<int>(i) + 1;
  }
  int day = Number(s.substr(5, 2)), year = Number(s.substr(12, 4));
  int hour = Number(s.substr(17, 2)), minute = Number(s.substr(20, 2)),
      second = Number(s.substr(23, 2));
  // Second 60 is let through for leap seconds; the sum below carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (month < 0 || day < 1 || year < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60) {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // The day's upper bound is checked only here, which also refuses dates such as 31 Apr.
  if (!ymd.ok()) return std::nullopt;
  sys_seconds t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
  return base::Time(t);
}

}  // namespace qev::platform::http
