/*
 * Converts between instants, calendar dates and their text forms. An instant is whole seconds
 * since 1970 plus nanoseconds that count forward from that second, so every split of a count
 * rounds down and times before 1970 need no special case. Writing goes from seconds to a day
 * number and a time of day, then through civil_from_days to text. Reading moves one Cursor through
 * date, time and offset in that order, checks the ranges, and goes back through days_from_civil.
 * The local-time functions rely on localtime_r and fall back to UTC when it fails.
 */
#include "support/time.hpp"

#include <ctime>
#include <limits>

namespace support {
namespace {

constexpr int64_t NANOS = 1'000'000'000;
constexpr int64_t SECONDS_PER_DAY = 86'400;

// Floor quotient and non-negative remainder, without a multiplication that
// could overflow at the int64 limits.
struct Split {
  int64_t quot;
  int64_t rem;
};
// C++ division rounds toward zero, so a negative remainder is moved up by one divisor and the
// quotient down by one: -1 split by 1000 gives 0 and -1, then -1 and 999. `b` must be positive.
Split floor_split(int64_t a, int64_t b) {
  Split s{a / b, a % b};
  if (s.rem < 0) {
    s.rem += b;
    --s.quot;
  }
  return s;
}

struct Civil {
  int64_t year;
  int64_t month;
  int64_t day;
};

// Days since 1970-01-01 of a proleptic Gregorian date; eras of 400 years keep
// the arithmetic exact for any year, negative ones included.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Subtracting 399 first makes the division round down for negative years: -1 falls in era -1
  // with yoe 399, not in era 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days since 1 March: (153 * n + 2) / 5 gives the days before the n-th month from March, 0 for
  // March, 31 for April, 306 for January.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146,097 days, and 719,468 is the count from 0000-03-01 to 1970-01-01. For
  // 2000-03-01 the era is 5 and doe is 0, so the result is 730,485 - 719,468 = 11,017.
  return era * 146'097 + doe - 719'468;
}

// The inverse of days_from_civil, with the same eras and years from March; a change to one must be
// matched in the other.
Civil civil_from_days(int64_t z) {
  z += 719'468;
  const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const int64_t doe = z - era * 146'097;
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era only: doe 146,096 gives 145,999 / 365 = 399, where without it the year would come out as
  // 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February, which the return below
  // moves into the next calendar year.
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table.
int64_t days_in_month(int64_t y, int64_t m) {
  static constexpr int64_t DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : DAYS[m - 1];
}

Date to_date(const Civil& c) {
  return Date{static_cast<int32_t>(c.year), static_cast<uint8_t>(c.month),
              static_cast<uint8_t>(c.day)};
}

// Four digits inside 0..9999; beyond, a sign and the whole number, so that no
// two years share a text.
std::string year_text(int64_t year) {
  if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
  if (year > 9999) return fmt::format("+{}", year);
  return fmt::format("-{:04}", -year);
}

// Uses the shortest of 0, 3, 6 or 9 digits that loses nothing: 120,000,000 gives ".120", while
// 1,500 needs all nine and gives ".000001500".
std::string fraction_text(uint32_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

std::string utc_text(Instant instant, char separator, std::string_view offset) {
  // Rounding down keeps the time of day within 0..86,399: second -1 is day -1 with 86,399 left,
  // printed as 1969-12-31 23:59:59.
  const auto [days, secs] = floor_split(instant.unix_seconds(), SECONDS_PER_DAY);
  const Civil c = civil_from_days(days);
  return fmt::format("{}-{:02}-{:02}{}{:02}:{:02}:{:02}{}{}", year_text(c.year), c.month, c.day,
                     separator, secs / 3600, secs / 60 % 60, secs % 60,
                     fraction_text(instant.subsec_nanos()), offset);
}

// Tolerant lets the seconds, the offset's minutes and the whole offset be left out; Strict
// requires them, though "Z" stands for a whole offset in both.
enum class Mode { Strict, Tolerant };

// Keeps a view, so the text must outlive it. A failed accept leaves the position where it was; a
// failed digits() may already have consumed some digits.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool accept(char c) {
    // peek() gives '\0' at the end, so the at_end() check keeps accept('\0') from matching there
    // and stepping past the text.
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }
  bool accept_any(std::string_view set) {
    if (at_end() || set.find(text_[pos_]) == std::string_view::npos) return false;
    ++pos_;
    return true;
  }
  [[nodiscard]] bool digit_next() const { return !at_end() && peek() >= '0' && peek() <= '9'; }
  // Exactly n digits.
  Result<int64_t> digits(size_t n) {
    int64_t value = 0;
    for (size_t i = 0; i < n; ++i) {
      if (at_end()) return Error("premature end of input");
      if (!digit_next()) return Error("input contains invalid characters");
      value = value * 10 + (text_[pos_++] - '0');
    }
    return value;
  }
  Result<void> expect(char c) {
    if (at_end()) return Error("premature end of input");
    if (!accept(c)) return Error("input contains invalid characters");
    return ok();
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

struct CalendarDay {
  int64_t year, month, day;
};

Result<CalendarDay> read_date(Cursor& in) {
  const int64_t year = TRY(in.digits(4));
  TRY(in.expect('-'));
  const int64_t month = TRY(in.digits(2));
  TRY(in.expect('-'));
  const int64_t day = TRY(in.digits(2));
  // The month is tested first because days_in_month would index outside its table for a bad one.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    return Error("input is out of range");
  }
  return CalendarDay{year, month, day};
}

// Seconds east of UTC.
Result<int64_t> read_offset(Cursor& in, Mode mode) {
  if (in.at_end()) {
    if (mode == Mode::Tolerant) return int64_t{0};
    return Error("premature end of input");
  }
  if (in.accept_any("Zz")) return int64_t{0};
  const char sign = in.peek();
  if (!in.accept_any("+-")) return Error("input contains invalid characters");
  const int64_t hours = TRY(in.digits(2));
  int64_t minutes = 0;
  const bool colon = in.accept(':');
  // The colon is optional in both modes, but once it is there two digits must follow. In Tolerant
  // mode "+02" is two hours, and "+0230" is read like "+02:30".
  if (colon || mode == Mode::Strict || in.digit_next()) minutes = TRY(in.digits(2));
  if (hours > 23 || minutes > 59) return Error("input is out of range");
  const int64_t seconds = hours * 3600 + minutes * 60;
  return sign == '-' ? -seconds : seconds;
}

Result<Instant> read_instant(std::string_view text, Mode mode) {
  Cursor in(text);
  const CalendarDay date = TRY(read_date(in));
  if (in.at_end()) return Error("premature end of input");
  if (!in.accept_any("Tt ")) return Error("input contains invalid characters");
  const int64_t hour = TRY(in.digits(2));
  TRY(in.expect(':'));
  const int64_t minute = TRY(in.digits(2));
  int64_t second = 0;
  int64_t nanos = 0;
  // A Tolerant text may go from the minutes straight to the offset or the end, as in "2024-05-01
  // 10:30+02".
  const bool has_seconds = mode == Mode::Strict || in.peek() == ':';
  if (has_seconds) {
    TRY(in.expect(':'));
    second = TRY(in.digits(2));
    if (in.accept('.')) {
      if (in.at_end()) return Error("premature end of input");
      if (!in.digit_next()) return Error("input contains invalid characters");
      // Digits past the ninth are read and dropped.
      int64_t scale = NANOS;
      while (in.digit_next()) {
        const int64_t d = TRY(in.digits(1));
        // Each digit is worth a tenth of the one before: ".25" adds 200,000,000 and then
        // 50,000,000. After nine digits scale is 1, so the rest is cut off, not rounded, and nanos
        // stays below one second.
        if (scale > 1) {
          scale /= 10;
          nanos += d * scale;
        }
      }
    }
  }
  // A leap second (:60) has no Unix time; no peer writes one.
  if (hour > 23 || minute > 59 || second > 59) return Error("input is out of range");
  const int64_t offset = TRY(read_offset(in, mode));
  if (!in.at_end()) return Error("trailing input");

  const int64_t days = days_from_civil(date.year, date.month, date.day);
  // The offset is east of UTC, so it is subtracted: 01:00 at +02:00 is 23:00 UTC on the day
  // before.
  const int64_t seconds = days * SECONDS_PER_DAY + hour * 3600 + minute * 60 + second - offset;
  return Instant::from_unix(seconds, static_cast<uint32_t>(nanos));
}

}  // namespace

// -1 becomes second -1 with 999,000,000 nanoseconds, which unix_millis turns back into -1.
Instant Instant::from_unix_millis(int64_t millis) {
  const Split s = floor_split(millis, 1000);
  return from_unix(s.quot, static_cast<uint32_t>(s.rem * 1'000'000));
}

Instant Instant::from_unix_micros(int64_t micros) {
  const Split s = floor_split(micros, 1'000'000);
  return from_unix(s.quot, static_cast<uint32_t>(s.rem * 1000));
}

Instant Instant::from_unix_nanos(int64_t nanos) {
  const Split s = floor_split(nanos, NANOS);
  return from_unix(s.quot, static_cast<uint32_t>(s.rem));
}

// The last instant whose year is written as four bare digits; read_date cannot read the signed
// form that later years get.
Instant Instant::max_storable() {
  return from_unix(days_from_civil(9999, 12, 31) * SECONDS_PER_DAY + SECONDS_PER_DAY - 1,
                   999'999'999);
}

int64_t Instant::unix_millis() const { return seconds_ * 1000 + nanos_ / 1'000'000; }

int64_t Instant::unix_micros() const { return seconds_ * 1'000'000 + nanos_ / 1000; }

Instant Instant::operator+(std::chrono::nanoseconds d) const {
  const Split s = floor_split(d.count(), NANOS);
  int64_t n = static_cast<int64_t>(nanos_) + s.rem;
  int64_t secs = seconds_ + s.quot;
  // Both parts are below one second, so a single carry is enough. Adding -1 ns to 5 s splits into
  // -1 and 999,999,999 and gives 4 s plus 999,999,999 ns.
  if (n >= NANOS) {
    n -= NANOS;
    ++secs;
  }
  return Instant(secs, static_cast<uint32_t>(n));
}

Instant Instant::operator-(std::chrono::nanoseconds d) const {
  // Split first: negating nanoseconds::min() would overflow.
  const Split s = floor_split(d.count(), NANOS);
  int64_t n = static_cast<int64_t>(nanos_) - s.rem;
  int64_t secs = seconds_ - s.quot;
  // At most one second has to be borrowed: 5 s minus 1 ns gives n = -1, which becomes 4 s plus
  // 999,999,999 ns.
  if (n < 0) {
    n += NANOS;
    --secs;
  }
  return Instant(secs, static_cast<uint32_t>(n));
}

// Saturates instead of overflowing, since 64-bit nanoseconds span only about 292 years each way.
// The direction comes from comparing the instants, because ds and total are no guide after an
// overflow.
std::chrono::nanoseconds Instant::operator-(Instant other) const {
  using limits = std::numeric_limits<int64_t>;
  const bool later = *this >= other;
  int64_t ds = 0;
  int64_t total = 0;
  if (__builtin_sub_overflow(seconds_, other.seconds_, &ds) ||
      __builtin_mul_overflow(ds, NANOS, &total) ||
      __builtin_add_overflow(total, static_cast<int64_t>(nanos_) - other.nanos_, &total)) {
    return std::chrono::nanoseconds(later ? limits::max() : limits::min());
  }
  return std::chrono::nanoseconds(total);
}

Date Date::add_days(int64_t days) const { return from_days_since_epoch(days_since_epoch() + days); }

int64_t Date::days_since_epoch() const { return days_from_civil(year, month, day); }

Date Date::from_days_since_epoch(int64_t days) { return to_date(civil_from_days(days)); }

// For years 0 to 9999 these texts sort bytewise in time order even when the fraction is left out,
// because '+' sorts before '.' and the digits. The "Z" form lacks this, as 'Z' sorts after them.
std::string to_store_text(Instant instant) { return utc_text(instant, ' ', "+00:00"); }

std::string to_rfc3339_z(Instant instant) { return utc_text(instant, 'T', "Z"); }

std::string to_settings_text(Instant instant) { return utc_text(instant, 'T', "+00:00"); }

std::string to_date_text(Date date) {
  return fmt::format("{}-{:02}-{:02}", year_text(date.year), date.month, date.day);
}

std::string to_local_log_text(Instant instant) {
  const std::time_t t = static_cast<std::time_t>(instant.unix_seconds());
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    // Out of the C library's range: UTC keeps the line readable.
    tm = {};
    // tm was cleared, so its offset stays zero and the line ends in "+00:00", which fits the UTC
    // fields filled in here.
    const Date d = utc_date(instant);
    const int64_t secs = floor_split(instant.unix_seconds(), SECONDS_PER_DAY).rem;
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = static_cast<int>(secs / 3600);
    tm.tm_min = static_cast<int>(secs / 60 % 60);
    tm.tm_sec = static_cast<int>(secs % 60);
  }
  const long offset = tm.tm_gmtoff;
  // The sign is printed apart from the digits; otherwise an offset of -1,800 seconds would lose
  // it, as its hour part is 0. It prints as "-00:30".
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}",
                     year_text(int64_t{tm.tm_year} + 1900), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, instant.subsec_nanos() / 1'000'000,
                     offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
}

Result<Instant> parse_rfc3339(std::string_view text) {
  return read_instant(text, Mode::Strict).context("invalid timestamp");
}

Result<Instant> parse_store_text(std::string_view text) {
  return read_instant(text, Mode::Tolerant).context("invalid timestamp");
}

Result<Date> parse_date(std::string_view text) {
  Cursor in(text);
  auto day = read_date(in);
  // Adds the context that a bare TRY here would leave out of the error.
  if (!day) return std::move(day.error()).context("invalid date");
  if (!in.at_end()) return Error("trailing input").context("invalid date");
  return to_date(Civil{day->year, day->month, day->day});
}

Date utc_date(Instant instant) {
  return Date::from_days_since_epoch(floor_split(instant.unix_seconds(), SECONDS_PER_DAY).quot);
}

Date local_date(Instant instant) {
  const std::time_t t = static_cast<std::time_t>(instant.unix_seconds());
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return utc_date(instant);
  return Date{static_cast<int32_t>(tm.tm_year + 1900), static_cast<uint8_t>(tm.tm_mon + 1),
              static_cast<uint8_t>(tm.tm_mday)};
}

// Depends on the instant, not just the zone, as daylight saving time moves it. The fallback of 0
// agrees with local_date, which then gives the UTC date.
int32_t local_utc_offset_minutes(Instant instant) {
  const std::time_t t = static_cast<std::time_t>(instant.unix_seconds());
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff / 60);
}

Instant start_of_day_utc(Date date) {
  return Instant::from_unix(date.days_since_epoch() * SECONDS_PER_DAY);
}

}  // namespace support
