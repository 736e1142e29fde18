// Instants, calendar dates and their text forms.
//
// Every writer of one form yields the same canonical bytes for the same value:
// stored texts are compared as text in SQL, so two spellings of one instant
// would sort and match wrongly.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace support {

// A point in time in UTC: seconds since the Unix epoch and a nanosecond part
// in [0, 1e9). Instants before 1970 have negative seconds and a positive
// nanosecond part (floor division).
class Instant {
 public:
  constexpr Instant() = default;

  static constexpr Instant from_unix(int64_t seconds, uint32_t nanos = 0) {
    return Instant(seconds + static_cast<int64_t>(nanos / NANOS_PER_SECOND),
                   nanos % NANOS_PER_SECOND);
  }
  static Instant from_unix_millis(int64_t millis);
  static Instant from_unix_micros(int64_t micros);
  static Instant from_unix_nanos(int64_t nanos);
  // The last instant the four-digit text forms can hold:
  // 9999-12-31T23:59:59.999999999Z.
  static Instant max_storable();

  [[nodiscard]] constexpr int64_t unix_seconds() const { return seconds_; }
  [[nodiscard]] constexpr uint32_t subsec_nanos() const { return nanos_; }
  [[nodiscard]] int64_t unix_millis() const;
  [[nodiscard]] int64_t unix_micros() const;

  Instant operator+(std::chrono::nanoseconds d) const;
  Instant operator-(std::chrono::nanoseconds d) const;
  Instant& operator+=(std::chrono::nanoseconds d) { return *this = *this + d; }
  Instant& operator-=(std::chrono::nanoseconds d) { return *this = *this - d; }
  // Saturates at the limits of std::chrono::nanoseconds (about 292 years).
  std::chrono::nanoseconds operator-(Instant other) const;

  auto operator<=>(const Instant&) const = default;
  bool operator==(const Instant&) const = default;

 private:
  static constexpr uint32_t NANOS_PER_SECOND = 1'000'000'000;
  constexpr Instant(int64_t seconds, uint32_t nanos) : seconds_(seconds), nanos_(nanos) {}

  int64_t seconds_ = 0;
  uint32_t nanos_ = 0;
};

// A calendar date of the proleptic Gregorian calendar.
struct Date {
  int32_t year = 1970;
  uint8_t month = 1;  // 1..12
  uint8_t day = 1;    // 1..31

  [[nodiscard]] Date add_days(int64_t days) const;
  [[nodiscard]] int64_t days_since_epoch() const;
  static Date from_days_since_epoch(int64_t days);

  auto operator<=>(const Date&) const = default;
  bool operator==(const Date&) const = default;
};

// Writers. The fraction of a second is left out on a whole second, else
// written with 3, 6 or 9 digits: the fewest that hold it exactly.
// "2025-03-01 08:15:30.250+00:00"
std::string to_store_text(Instant instant);
// "2025-03-01T08:15:30.250Z"
std::string to_rfc3339_z(Instant instant);
// "2025-03-01T08:15:30.250+00:00"
std::string to_settings_text(Instant instant);
// "2025-03-01"
std::string to_date_text(Date date);
// Local time with milliseconds and the local offset: "2025-03-01T17:15:30.250+09:00".
std::string to_local_log_text(Instant instant);

// Readers.
// Strict RFC 3339: "T", "t" or a space between date and time, seconds
// required, any number of fraction digits (the first nine count), "Z", "z" or
// a numeric offset with minutes ("+09:00", "+0900").
Result<Instant> parse_rfc3339(std::string_view text);
// Stored instants, tolerantly: "T" or a space, seconds and fraction optional,
// "Z" or any numeric offset, no offset meaning UTC.
Result<Instant> parse_store_text(std::string_view text);
// "YYYY-MM-DD" naming a real date.
Result<Date> parse_date(std::string_view text);

// Calendar helpers. The local ones use the C library's time zone (TZ).
Date utc_date(Instant instant);
Date local_date(Instant instant);
int32_t local_utc_offset_minutes(Instant instant);
Instant start_of_day_utc(Date date);

}  // namespace support
