/*
 * Checks how the time library turns instants and dates into text and back, and how its arithmetic
 * behaves across seconds, days, the epoch and the end of year 9999. Tests with many inputs loop
 * over a table and name the current row in a trace, since each row fails at the same source line.
 * The two timestamp readers share one helper, check_reads, where an absent value marks text that
 * must be refused. MARCH_FIRST anchors much of the expected data, which is often written as a
 * distance from it. Local-time results depend on the process-wide TZ variable, so their test runs
 * in a fixture that saves and restores it.
 */
#include "support/time.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace support {
namespace {

using namespace std::chrono_literals;

// 2025-03-01T08:15:30Z
constexpr int64_t MARCH_FIRST = 1'740'816'930;

TEST(Time, WritersUseTheFewestExactFractionDigits) {
  // The three texts of a row carry the same digits and differ only in separator and offset: a
  // space with +00:00, a T with Z, and a T with +00:00.
  struct Case {
    const char* name;
    Instant instant;
    const char* store;
    const char* rfc3339_z;
    const char* settings;
  };
  // The fraction grows in groups of three digits: none for a whole second, then three, six or
  // nine. So 250 us needs six digits, .000250, because three would lose it.
  const Case cases[] = {
      {"whole second", Instant::from_unix(MARCH_FIRST), "2025-03-01 08:15:30+00:00",
       "2025-03-01T08:15:30Z", "2025-03-01T08:15:30+00:00"},
      {"250 ms", Instant::from_unix(MARCH_FIRST, 250'000'000), "2025-03-01 08:15:30.250+00:00",
       "2025-03-01T08:15:30.250Z", "2025-03-01T08:15:30.250+00:00"},
      {"250 us", Instant::from_unix(MARCH_FIRST, 250'000), "2025-03-01 08:15:30.000250+00:00",
       "2025-03-01T08:15:30.000250Z", "2025-03-01T08:15:30.000250+00:00"},
      {"250 ns", Instant::from_unix(MARCH_FIRST, 250), "2025-03-01 08:15:30.000000250+00:00",
       "2025-03-01T08:15:30.000000250Z", "2025-03-01T08:15:30.000000250+00:00"},
      {"all nine digits", Instant::from_unix(MARCH_FIRST, 123'456'789),
       "2025-03-01 08:15:30.123456789+00:00", "2025-03-01T08:15:30.123456789Z",
       "2025-03-01T08:15:30.123456789+00:00"},
      {"epoch", Instant::from_unix(0), "1970-01-01 00:00:00+00:00", "1970-01-01T00:00:00Z",
       "1970-01-01T00:00:00+00:00"},
      {"one second before the epoch", Instant::from_unix(-1), "1969-12-31 23:59:59+00:00",
       "1969-12-31T23:59:59Z", "1969-12-31T23:59:59+00:00"},
      {"one millisecond before the epoch", Instant::from_unix_millis(-1),
       "1969-12-31 23:59:59.999+00:00", "1969-12-31T23:59:59.999Z",
       "1969-12-31T23:59:59.999+00:00"},
      {"one day and a second before the epoch", Instant::from_unix(-86'401),
       "1969-12-30 23:59:59+00:00", "1969-12-30T23:59:59Z", "1969-12-30T23:59:59+00:00"},
      {"1900 is not a leap year", Instant::from_unix(-2'203'891'200),
       "1900-03-01 00:00:00+00:00", "1900-03-01T00:00:00Z", "1900-03-01T00:00:00+00:00"},
      {"2000 is a leap year", Instant::from_unix(951'825'600), "2000-02-29 12:00:00+00:00",
       "2000-02-29T12:00:00Z", "2000-02-29T12:00:00+00:00"},
      {"first day of year 1", Instant::from_unix(-62'135'596'800), "0001-01-01 00:00:00+00:00",
       "0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"},
      {"last storable instant", Instant::max_storable(), "9999-12-31 23:59:59.999999999+00:00",
       "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_store_text(c.instant), c.store);
    EXPECT_EQ(to_rfc3339_z(c.instant), c.rfc3339_z);
    EXPECT_EQ(to_settings_text(c.instant), c.settings);
    // Every written form reads back as the same instant.
    EXPECT_EQ(parse_rfc3339(c.rfc3339_z), c.instant);
    EXPECT_EQ(parse_rfc3339(c.settings), c.instant);
    // The store form has its own reader, so its round trip is checked through that one and not
    // through parse_rfc3339.
    EXPECT_EQ(parse_store_text(c.store), c.instant);
  }
}

TEST(Time, MaxStorableIsTheLastNanosecondOfYear9999) {
  const Instant max = Instant::max_storable();
  // 253'402'300'799 is 9999-12-31T23:59:59Z; with 999'999'999 ns on top, the next nanosecond
  // carries into year 10000.
  EXPECT_EQ(max.unix_seconds(), 253'402'300'799);
  EXPECT_EQ(max.subsec_nanos(), 999'999'999u);
  // One nanosecond later no longer fits four year digits, and the text says so.
  EXPECT_EQ(to_rfc3339_z(max + 1ns), "+10000-01-01T00:00:00Z");
  // Writing goes further than reading: the five-digit year is refused with and without its plus
  // sign, so text past the limit does not round-trip.
  EXPECT_FALSE(parse_rfc3339("+10000-01-01T00:00:00Z").has_value());
  EXPECT_FALSE(parse_rfc3339("10000-01-01T00:00:00Z").has_value());
}

// Seconds round toward minus infinity and the nanoseconds stay a non-negative remainder. For
// -1'500 ms that gives -2 s plus 500'000'000 ns, where truncation would give -1 s and a negative
// rest.
TEST(Time, UnixConversionsFloorBeforeTheEpoch) {
  struct Case {
    const char* name;
    Instant instant;
    int64_t seconds;
    uint32_t nanos;
    // Counted forward from `seconds`, also before the epoch, so it lies in 0 to 999'999'999 even
    // when the input's nanoseconds exceed a second: 10 s with 2'500'000'000 ns is stored as 12 s
    // and 500'000'000 ns.
    int64_t millis;
    int64_t micros;
  };
  // The INT64_MIN row floors differently per unit: -9'223'372'036.854775808 s becomes
  // -9'223'372'037 s with 145'224'192 ns left over, and its milliseconds end in 855 because
  // 854.775808 also rounds down.
  const Case cases[] = {
      {"millis", Instant::from_unix_millis(1'740'816'930'250), MARCH_FIRST, 250'000'000,
       1'740'816'930'250, 1'740'816'930'250'000},
      {"micros", Instant::from_unix_micros(1'740'816'930'000'250), MARCH_FIRST, 250'000,
       1'740'816'930'000, 1'740'816'930'000'250},
      {"negative millis", Instant::from_unix_millis(-1'500), -2, 500'000'000, -1'500, -1'500'000},
      {"negative micros", Instant::from_unix_micros(-1), -1, 999'999'000, -1, -1},
      {"nanos past a second carry", Instant::from_unix(10, 2'500'000'000u), 12, 500'000'000,
       12'500, 12'500'000},
      {"lowest nanosecond count", Instant::from_unix_nanos(INT64_MIN), -9'223'372'037, 145'224'192,
       -9'223'372'036'855, -9'223'372'036'854'776},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.instant.unix_seconds(), c.seconds);
    EXPECT_EQ(c.instant.subsec_nanos(), c.nanos);
    EXPECT_EQ(c.instant.unix_millis(), c.millis);
    EXPECT_EQ(c.instant.unix_micros(), c.micros);
  }
}

TEST(Time, ArithmeticCarriesAcrossSecondsAndTheEpoch) {
  const Instant a = Instant::from_unix(0, 900'000'000);
  EXPECT_EQ(a + 200ms, Instant::from_unix(1, 100'000'000));
  EXPECT_EQ(a - 1s, Instant::from_unix(-1, 900'000'000));
  // 0.9 s less 1.000000001 s is -0.100000001 s, held as -1 s plus 899'999'999 ns, so the borrow
  // has to cross the epoch.
  EXPECT_EQ(a + -1'000'000'001ns, Instant::from_unix(-1, 899'999'999));
  EXPECT_EQ(Instant::from_unix(-1, 100'000'000) - 200ms, Instant::from_unix(-2, 900'000'000));
  // The lowest nanosecond count has no positive counterpart in 64 bits, so subtracting it cannot
  // be done by negating it and adding. Going out and back must land on 5 s again.
  EXPECT_EQ(Instant::from_unix(5) - std::chrono::nanoseconds::min() +
                std::chrono::nanoseconds::min(),
            Instant::from_unix(5));

  EXPECT_EQ(Instant::from_unix(1, 100'000'000) - a, 200ms);
  EXPECT_EQ(a - Instant::from_unix(1, 100'000'000), -200ms);
  // Too far apart for nanoseconds: saturates instead of wrapping.
  EXPECT_EQ(Instant::max_storable() - Instant::from_unix(0), std::chrono::nanoseconds::max());
  // A signed 64-bit nanosecond count spans about 292 years each way, while these two are some
  // 8'000 years apart; the negative direction stops at min().
  EXPECT_EQ(Instant::from_unix(0) - Instant::max_storable(), std::chrono::nanoseconds::min());

  // Seconds decide the order and nanoseconds break ties. The first pair would come out wrong if
  // nanoseconds were compared first.
  EXPECT_LT(Instant::from_unix(-1, 999'999'999), Instant::from_unix(0));
  EXPECT_LT(Instant::from_unix(1, 1), Instant::from_unix(1, 2));
}

struct ReadCase {
  const char* text;
  std::optional<Instant> expected;  // absent: the read fails
};

// Runs the rows from `begin` up to, but not including, `end` through one reader. Taking the reader
// as a function pointer lets tables for both timestamp parsers share the same checks.
void check_reads(Result<Instant> (*read)(std::string_view), const ReadCase* begin,
                 const ReadCase* end) {
  for (const ReadCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->text);
    const auto got = read(c->text);
    if (c->expected) {
      // A fatal check, so *got is not reached without a value. It leaves check_reads at once, and
      // the rows after a failing one are not run.
      ASSERT_TRUE(got.has_value()) << got.error().full();
      EXPECT_EQ(*got, *c->expected) << to_rfc3339_z(*got);
    } else {
      // The streamed message is built only when the expectation fails, which is when `got` does
      // hold a value, so the dereference is valid there.
      EXPECT_FALSE(got.has_value()) << to_rfc3339_z(*got);
    }
  }
}

TEST(Time, Rfc3339Reader) {
  const Instant t = Instant::from_unix(MARCH_FIRST);
  // Rows above the blank line must read, rows below it must fail. An offset is subtracted to reach
  // UTC: 08:15:30+09:00 is 32'400 s before MARCH_FIRST, hence 1'740'784'530. Offsets run up to
  // 23:59, and digits past the ninth are cut, so ...7899999 does not round up to 790.
  const ReadCase cases[] = {
      {"2025-03-01T08:15:30Z", t},
      {"2025-03-01t08:15:30z", t},
      {"2025-03-01 08:15:30Z", t},
      {"2025-03-01T08:15:30+00:00", t},
      {"2025-03-01T08:15:30-00:00", t},
      {"2025-03-01 08:15:30+09:00", Instant::from_unix(1'740'784'530)},  // 2025-02-28T23:15:30Z
      {"2025-03-01T08:15:30+0900", Instant::from_unix(1'740'784'530)},
      {"2025-03-01T03:15:30-05:00", t},
      {"2025-03-01T13:45:30+05:30", t},
      {"2025-03-01T08:15:30.25Z", t + 250ms},
      {"2025-03-01T08:15:30.000250Z", t + 250us},
      {"2025-03-01T08:15:30.123456789Z", t + 123'456'789ns},
      {"2025-03-01T08:15:30.1234567899999Z", t + 123'456'789ns},  // past nine digits: dropped
      {"2025-03-01T08:15:30.000000000000Z", t},
      {"2025-03-01T08:15:30+23:59", t - 23h - 59min},
      {"2024-02-29T00:00:00Z", Instant::from_unix(1'709'164'800)},
      {"2024-12-31T23:59:59Z", Instant::from_unix(1'735'689'599)},
      {"1969-12-31T23:59:59.5Z", Instant::from_unix(-1, 500'000'000)},
      {"0000-03-01T00:00:00Z", Instant::from_unix(-62'162'035'200)},
      {"9999-12-31T23:59:59.999999999Z", Instant::max_storable()},

      {"2025-03-01T08:15:30+09", std::nullopt},  // offset without minutes
      {"2025-03-01T08:15:30+9:00", std::nullopt},
      {"2025-03-01T08:15:30+09:0", std::nullopt},
      {"2025-03-01T08:15:30+24:00", std::nullopt},
      {"2025-03-01T08:15:30-24:00", std::nullopt},
      {"2025-03-01T08:15:30+09:60", std::nullopt},
      {"2025-03-01T08:15:30", std::nullopt},  // no offset
      {"2025-03-01T08:15Z", std::nullopt},    // no seconds
      {"2025-03-01T08:15:30.Z", std::nullopt},
      {"2025-03-01T08:15:30,250Z", std::nullopt},
      {"2025-02-29T08:15:30Z", std::nullopt},
      {"2025-04-31T08:15:30Z", std::nullopt},
      {"2025-13-01T08:15:30Z", std::nullopt},
      {"2025-00-01T08:15:30Z", std::nullopt},
      {"2025-03-00T08:15:30Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T08:60:00Z", std::nullopt},
      {"2025-03-01T23:59:60Z", std::nullopt},
      {"2025-03-01X08:15:30Z", std::nullopt},
      {"2025-03-01  08:15:30Z", std::nullopt},
      {"2025-3-01T08:15:30Z", std::nullopt},
      {"25-03-01T08:15:30Z", std::nullopt},
      {" 2025-03-01T08:15:30Z", std::nullopt},
      {"2025-03-01T08:15:30Z ", std::nullopt},
      {"2025-03-01T08:15:30ZZ", std::nullopt},
      {"2025-03-01", std::nullopt},
      {"", std::nullopt},
  };
  check_reads(&parse_rfc3339, std::begin(cases), std::end(cases));
}

// full() puts what was being read before the cause. The three timestamp causes are distinct: a day
// the month lacks, text that stops early, and text left over after a complete timestamp.
TEST(Time, ReaderFailuresSayWhatWasRead) {
  const auto err = parse_rfc3339("2025-02-29T08:15:30Z");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().full(), "invalid timestamp: input is out of range");
  EXPECT_EQ(parse_rfc3339("2025-03-01T08:15").error().full(),
            "invalid timestamp: premature end of input");
  EXPECT_EQ(parse_rfc3339("2025-03-01T08:15:30Zx").error().full(),
            "invalid timestamp: trailing input");
  EXPECT_EQ(parse_date("2025-03-0x").error().full(),
            "invalid date: input contains invalid characters");
}

TEST(Time, StoreReaderIsTolerant) {
  const Instant t = Instant::from_unix(MARCH_FIRST);
  // Beyond what parse_rfc3339 takes, this reader accepts a missing offset, missing seconds and an
  // hour-only offset such as +09. Missing seconds count as zero, so 08:15 is t - 30s. The date and
  // at least hours and minutes are still required, and impossible dates still fail.
  const ReadCase cases[] = {
      {"2025-03-01 08:15:30.250+00:00", t + 250ms},
      {"2025-03-01 08:15:30+00:00", t},
      {"2025-03-01T08:15:30+00:00", t},
      {"2025-03-01 08:15:30Z", t},
      {"2025-03-01 08:15:30.250Z", t + 250ms},
      {"2025-03-01 08:15:30", t},  // no offset: UTC
      {"2025-03-01T08:15:30.250", t + 250ms},
      {"2025-03-01 08:15", t - 30s},
      {"2025-03-01T08:15Z", t - 30s},
      {"2025-03-01 08:15+00:00", t - 30s},
      {"2025-03-01 17:15:30+09:00", t},
      {"2025-03-01 17:15:30+0900", t},
      {"2025-03-01 17:15:30+09", t},
      {"2025-03-01 03:15:30-05:00", t},
      {"2025-03-01 08:15:30.123456789+00:00", t + 123'456'789ns},

      {"2025-03-01", std::nullopt},
      {"2025-03-01 08", std::nullopt},
      {"2025-03-01 08:15:", std::nullopt},
      {"2025-03-01 08:15.250", std::nullopt},  // a fraction needs seconds
      {"2025-03-01 08:15:30+09:", std::nullopt},
      {"2025-03-01 08:15:30+24:00", std::nullopt},
      {"2025-02-29 08:15:30", std::nullopt},
      {"2025-03-01 24:00:00", std::nullopt},
      {"2025-03-01 08:15:30 UTC", std::nullopt},
      {"1740816930", std::nullopt},
      {"", std::nullopt},
  };
  check_reads(&parse_store_text, std::begin(cases), std::end(cases));
}

TEST(Time, Dates) {
  struct Case {
    const char* text;
    std::optional<Date> expected;
  };
  // Century years count as leap only when divisible by 400, so February 29 exists in 2000 but not
  // in 1900. The whole text must be a date: a trailing space or a time part is refused.
  const Case cases[] = {
      {"2025-03-01", Date{2025, 3, 1}},
      {"2024-02-29", Date{2024, 2, 29}},
      {"2000-02-29", Date{2000, 2, 29}},
      {"0001-01-01", Date{1, 1, 1}},
      {"9999-12-31", Date{9999, 12, 31}},
      {"2025-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2025-06-31", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-00-10", std::nullopt},
      {"2025-01-00", std::nullopt},
      {"2025-3-1", std::nullopt},
      {"2025/03/01", std::nullopt},
      {"2025-03-01T00:00:00Z", std::nullopt},
      {"2025-03-01 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_date(c.text);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << got.error().full();
      EXPECT_EQ(*got, *c.expected);
      // Holds because the reader insists on zero padding; "2025-3-1" is refused, so an accepted
      // text is also the one the writer produces.
      EXPECT_EQ(to_date_text(*got), c.text);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(Time, CalendarArithmetic) {
  struct Case {
    Date date;
    int64_t days_since_epoch;
  };
  // Day 0 is 1970-01-01 and earlier dates count negative, down to a date in year 0. Day 20'148
  // times 86'400 is 1'740'787'200, the midnight 29'730 s (08:15:30) before MARCH_FIRST.
  const Case cases[] = {
      {{1970, 1, 1}, 0},          {{1969, 12, 31}, -1},      {{2000, 3, 1}, 11'017},
      {{2025, 3, 1}, 20'148},     {{1900, 3, 1}, -25'508},   {{1, 1, 1}, -719'162},
      {{9999, 12, 31}, 2'932'896}, {{0, 3, 1}, -719'468},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_date_text(c.date));
    EXPECT_EQ(c.date.days_since_epoch(), c.days_since_epoch);
    // The same row is used in both directions, so the two conversions must be exact inverses.
    EXPECT_EQ(Date::from_days_since_epoch(c.days_since_epoch), c.date);
    EXPECT_EQ(start_of_day_utc(c.date), Instant::from_unix(c.days_since_epoch * 86'400));
  }

  // The extra parentheses are needed: the preprocessor does not group by braces, so the commas
  // inside Date{...} would split the macro's arguments.
  EXPECT_EQ((Date{2025, 2, 28}.add_days(1)), (Date{2025, 3, 1}));
  EXPECT_EQ((Date{2024, 2, 28}.add_days(1)), (Date{2024, 2, 29}));
  EXPECT_EQ((Date{2024, 12, 31}.add_days(1)), (Date{2025, 1, 1}));
  EXPECT_EQ((Date{2025, 1, 1}.add_days(-1)), (Date{2024, 12, 31}));
  // No February 29 falls between these dates, so 365 days is exactly one year.
  EXPECT_EQ((Date{2025, 3, 1}.add_days(365)), (Date{2026, 3, 1}));
  EXPECT_LT((Date{2024, 12, 31}), (Date{2025, 1, 1}));
  EXPECT_LT((Date{2025, 2, 28}), (Date{2025, 3, 1}));

  EXPECT_EQ(utc_date(Instant::from_unix(MARCH_FIRST)), (Date{2025, 3, 1}));
  // The day is floored too: one second before the epoch belongs to day -1. Plain integer division
  // would give day 0, which is 1970-01-01.
  EXPECT_EQ(utc_date(Instant::from_unix(-1)), (Date{1969, 12, 31}));
  // Exactly one day before the epoch is the first second of December 31, so it must not slip to
  // December 30.
  EXPECT_EQ(utc_date(Instant::from_unix(-86'400)), (Date{1969, 12, 31}));
  EXPECT_EQ(utc_date(Instant::max_storable()), (Date{9999, 12, 31}));
}

// Sets TZ for one test and puts back what was there.
class TimeZone : public ::testing::Test {
 protected:
  // The value is copied into a string because the storage getenv returns may change once setenv is
  // called.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  // Runs after a failed assertion as well, so a broken test does not pass its zone on to the next.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // An unset TZ is not the same as an empty one: unset selects the system's default zone, so
      // the variable is removed and not set to "".
      unsetenv("TZ");
    }
    tzset();
  }
  // The last argument of setenv makes it overwrite an existing value. tzset then makes the C
  // library take up the change, as not every local-time call is required to reread TZ.
  static void use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  // Empty when TZ was not set before the test.
  std::optional<std::string> saved_;
};

TEST_F(TimeZone, LocalTextDateAndOffset) {
  struct Case {
    const char* zone;
    Instant instant;
    const char* text;
    Date date;
    // Minutes to add to UTC to get local time, so positive east of Greenwich: Tokyo is 9 * 60 =
    // 540, New York -300 in winter and -240 in summer.
    int32_t offset_minutes;
  };
  const Instant t = Instant::from_unix(MARCH_FIRST, 250'000'000);
  // Some instants are shifted so that the local date differs from the UTC one: MARCH_FIRST plus 12
  // hours is 20:15:30Z on March 1 but 05:15:30 on March 2 in Tokyo.
  const Case cases[] = {
      {"Asia/Tokyo", t, "2025-03-01T17:15:30.250+09:00", {2025, 3, 1}, 540},
      {"Asia/Tokyo", Instant::from_unix(MARCH_FIRST + 12 * 3600), "2025-03-02T05:15:30.000+09:00",
       {2025, 3, 2}, 540},
      {"America/New_York", t, "2025-03-01T03:15:30.250-05:00", {2025, 3, 1}, -300},
      {"America/New_York", Instant::from_unix(MARCH_FIRST - 9 * 3600),
       "2025-02-28T18:15:30.000-05:00", {2025, 2, 28}, -300},
      // Daylight saving time: 2025-07-01T12:00:00Z.
      {"America/New_York", Instant::from_unix(1'751'371'200), "2025-07-01T08:00:00.000-04:00",
       {2025, 7, 1}, -240},
      {"Asia/Kolkata", t, "2025-03-01T13:45:30.250+05:30", {2025, 3, 1}, 330},
      {"UTC", t, "2025-03-01T08:15:30.250+00:00", {2025, 3, 1}, 0},
      // Milliseconds are cut, not rounded, and always three digits.
      {"UTC", Instant::from_unix(MARCH_FIRST, 999'999'999), "2025-03-01T08:15:30.999+00:00",
       {2025, 3, 1}, 0},
      {"UTC", Instant::from_unix(-1, 500'000'000), "1969-12-31T23:59:59.500+00:00",
       {1969, 12, 31}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.text);
    // Must come before the three calls below, which are given no zone and take it from the
    // process.
    use(c.zone);
    EXPECT_EQ(to_local_log_text(c.instant), c.text);
    EXPECT_EQ(local_date(c.instant), c.date);
    EXPECT_EQ(local_utc_offset_minutes(c.instant), c.offset_minutes);
  }
}

}  // namespace
}  // namespace support
