// Today's review work, the streak of study days and the review calendar,
// counted by the local day as the database's "localtime" sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kavren/pool.hpp"
#include "sqlite/native/connection.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace kavren::srs::stats {

struct ReviewToday {
  int32_t cards = 0;       // reviews made today
  int64_t active_ms = 0;   // study time today
  std::optional<double> accuracy;  // none without reviews today
  int32_t best_streak = 0;  // longest run of right answers today
  bool operator==(const ReviewToday&) const = default;
};

struct ReviewDayStats {
  int32_t day_streak = 0;
  int32_t days_learned = 0;
  ReviewToday today;
  bool operator==(const ReviewDayStats&) const = default;
};

struct ReviewCalendarDay {
  support::Date date;
  int32_t count = 0;
  bool operator==(const ReviewCalendarDay&) const = default;
};

struct ReviewCalendar {
  support::Date today;
  std::vector<ReviewCalendarDay> days;  // ascending, only days with reviews
  bool operator==(const ReviewCalendar&) const = default;
};

support::Result<ReviewDayStats> review_stats(const KavrenPool& pool, const support::Clock& clock);
support::Result<ReviewCalendar> review_calendar(const KavrenPool& pool, const support::Clock& clock);

// The day of `now` in the device's time zone.
support::Result<support::Date> local_today(sqlite::native::Connection& conn, support::Instant now);
// Every local day with at least one review of the user (none: the guest), ascending.
support::Result<std::vector<ReviewCalendarDay>> local_days(sqlite::native::Connection& conn,
                                                           const std::optional<std::string>& user_id);

constexpr auto json_record(support::json::tag<ReviewToday>) {
  using support::json::field;
  using R = ReviewToday;
  return support::json::record<R>("ReviewToday", field("cards", &R::cards), field("active_ms", &R::active_ms),
                                  field("accuracy", &R::accuracy, support::json::null_when_absent),
                                  field("best_streak", &R::best_streak));
}
constexpr auto json_record(support::json::tag<ReviewDayStats>) {
  using support::json::field;
  using R = ReviewDayStats;
  return support::json::record<R>("ReviewDayStats", field("day_streak", &R::day_streak),
                                  field("days_learned", &R::days_learned), field("today", &R::today));
}
constexpr auto json_record(support::json::tag<ReviewCalendarDay>) {
  using support::json::field;
  using R = ReviewCalendarDay;
  return support::json::record<R>("ReviewCalendarDay", field("date", &R::date), field("count", &R::count));
}
constexpr auto json_record(support::json::tag<ReviewCalendar>) {
  using support::json::field;
  using R = ReviewCalendar;
  return support::json::record<R>("ReviewCalendar", field("today", &R::today), field("days", &R::days));
}

}  // namespace kavren::srs::stats

// Debug text for log lines: the type name and every field in order.
template <>
struct fmt::formatter<kavren::srs::stats::ReviewToday> : fmt::formatter<std::string_view> {
  auto format(const kavren::srs::stats::ReviewToday& t, fmt::format_context& ctx) const {
    auto out = fmt::format_to(ctx.out(), "ReviewToday {{ cards: {}, active_ms: {}, accuracy: ", t.cards, t.active_ms);
    out = t.accuracy ? fmt::format_to(out, "Some({})", *t.accuracy) : fmt::format_to(out, "None");
    return fmt::format_to(out, ", best_streak: {} }}", t.best_streak);
  }
};
template <>
struct fmt::formatter<kavren::srs::stats::ReviewDayStats> : fmt::formatter<std::string_view> {
  auto format(const kavren::srs::stats::ReviewDayStats& s, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "ReviewDayStats {{ day_streak: {}, days_learned: {}, today: {} }}",
                          s.day_streak, s.days_learned, s.today);
  }
};
