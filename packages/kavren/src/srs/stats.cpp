#include "kavren/srs/stats.hpp"

#include <algorithm>

#include "kavren/account.hpp"
#include "kavren/models/columns.hpp"

namespace kavren::srs::stats {
namespace {

using sqlite::native::Connection;
using sqlite::native::Statement;

constexpr std::string_view SIGNED_IN = "user_id = ?";
constexpr std::string_view GUEST = "user_id IS NULL";

// {} is the owner condition.
constexpr std::string_view SELECT_TODAY = "SELECT date('now', 'localtime') AS today";
constexpr std::string_view SELECT_DAYS =
    "SELECT date(reviewed_at, 'localtime') AS date, count(*) AS count\n"
    "         FROM reviews WHERE {} GROUP BY 1 ORDER BY 1";
constexpr std::string_view SELECT_TODAYS_REVIEWS =
    "SELECT rating, duration_ms, session_id FROM reviews\n"
    "         WHERE {} AND date(reviewed_at, 'localtime') = ? ORDER BY reviewed_at, id";
constexpr std::string_view SELECT_SESSIONS_ACTIVE_MS =
    "SELECT coalesce(sum(active_ms), 0) AS ms FROM review_sessions\n"
    "         WHERE {} AND started_local_date = ?";

constexpr int32_t FIRST_RIGHT_RATING = 3;

struct GradeRow {
  int32_t rating = 0;
  std::optional<int32_t> duration_ms;
  std::optional<std::string> session_id;
};

std::string_view owner(const std::optional<std::string>& user_id) { return user_id ? SIGNED_IN : GUEST; }

support::Result<Statement> prepare_for(Connection& conn, std::string_view sql_template,
                                       const std::optional<std::string>& user_id, int& next) {
  auto st = TRY(conn.prepare(fmt::format(fmt::runtime(sql_template), owner(user_id))));
  next = 1;
  if (user_id) TRY(st.bind_text(next++, *user_id));
  return st;
}

template <class T>
support::Result<T> column_named(const Statement& st, std::string_view name) {
  return st.column<T>(TRY(models::column_index(st, name)));
}

support::Result<std::vector<GradeRow>> todays_reviews(Connection& conn, const std::optional<std::string>& user_id,
                                                      const std::string& today) {
  int next = 0;
  auto st = TRY(prepare_for(conn, SELECT_TODAYS_REVIEWS, user_id, next));
  TRY(st.bind_text(next, today));
  std::vector<GradeRow> rows;
  while (TRY(st.step())) {
    GradeRow row;
    row.rating = TRY(column_named<int32_t>(st, "rating"));
    row.duration_ms = TRY(column_named<std::optional<int32_t>>(st, "duration_ms"));
    row.session_id = TRY(column_named<std::optional<std::string>>(st, "session_id"));
    rows.push_back(std::move(row));
  }
  return rows;
}

support::Result<int64_t> sessions_active_ms(Connection& conn, const std::optional<std::string>& user_id,
                                            const std::string& today) {
  int next = 0;
  auto st = TRY(prepare_for(conn, SELECT_SESSIONS_ACTIVE_MS, user_id, next));
  TRY(st.bind_text(next, today));
  if (!TRY(st.step())) return support::Error::from(sqlite::native::RecordNotFound{});
  return column_named<int64_t>(st, "ms");
}

// Consecutive study days ending today or yesterday. Days after today (a
// clock set back) are passed over rather than ending the walk, so they
// neither count nor break a streak earned today.
int32_t day_streak(support::Date today, const std::vector<ReviewCalendarDay>& days) {
  int64_t previous = today.days_since_epoch();
  int32_t streak = 0;
  for (auto it = days.rbegin(); it != days.rend(); ++it) {
    if (it->date > today) continue;
    const int64_t gap = previous - it->date.days_since_epoch();
    const bool continues = streak == 0 ? (gap == 0 || gap == 1) : gap == 1;
    if (!continues) break;
    ++streak;
    previous = it->date.days_since_epoch();
  }
  return streak;
}

ReviewToday today_of(const std::vector<GradeRow>& reviews, int64_t sessions_ms) {
  ReviewToday out;
  out.cards = static_cast<int32_t>(reviews.size());
  int32_t correct = 0;
  int32_t run = 0;
  out.active_ms = sessions_ms;
  for (const auto& r : reviews) {
    if (r.rating >= FIRST_RIGHT_RATING) {
      ++correct;
      out.best_streak = std::max(out.best_streak, ++run);
    } else {
      run = 0;
    }
    // Reviews inside a session count through the session's active time.
    if (r.duration_ms && !r.session_id) out.active_ms += *r.duration_ms;
  }
  if (out.cards > 0) out.accuracy = static_cast<double>(correct) / static_cast<double>(out.cards);
  return out;
}

}  // namespace

support::Result<support::Date> local_today(Connection& conn) {
  auto st = TRY(conn.prepare(SELECT_TODAY));
  if (!TRY(st.step())) return support::Error::from(sqlite::native::RecordNotFound{});
  return support::parse_date(TRY(column_named<std::string>(st, "today")));
}

support::Result<std::vector<ReviewCalendarDay>> local_days(Connection& conn,
                                                           const std::optional<std::string>& user_id) {
  int next = 0;
  auto st = TRY(prepare_for(conn, SELECT_DAYS, user_id, next));
  const int date_column = TRY(models::column_index(st, "date"));
  const int count_column = TRY(models::column_index(st, "count"));
  std::vector<ReviewCalendarDay> days;
  while (TRY(st.step())) {
    ReviewCalendarDay day;
    day.date = TRY(support::parse_date(TRY(st.column<std::string>(date_column))));
    day.count = TRY(st.column<int32_t>(count_column));
    days.push_back(day);
  }
  return days;
}

support::Result<ReviewDayStats> review_stats(const KavrenPool& pool) {
  auto user_id = TRY(account::current_user_id(pool));
  auto conn = TRY(pool.get());
  const support::Date today = TRY(local_today(*conn));
  const auto days = TRY(local_days(*conn, user_id));
  const std::string today_text = support::to_date_text(today);
  const auto reviews = TRY(todays_reviews(*conn, user_id, today_text));
  const int64_t sessions_ms = TRY(sessions_active_ms(*conn, user_id, today_text));

  ReviewDayStats stats;
  stats.today = today_of(reviews, sessions_ms);
  stats.day_streak = day_streak(today, days);
  stats.days_learned = static_cast<int32_t>(days.size());
  return stats;
}

support::Result<ReviewCalendar> review_calendar(const KavrenPool& pool) {
  auto user_id = TRY(account::current_user_id(pool));
  auto conn = TRY(pool.get());
  ReviewCalendar calendar;
  calendar.today = TRY(local_today(*conn));
  calendar.days = TRY(local_days(*conn, user_id));
  return calendar;
}

}  // namespace kavren::srs::stats
