#include "kavren/srs/stats.hpp"

#include <algorithm>

#include "kavren/account.hpp"
#include "kavren/models/columns.hpp"

namespace kavren::srs::stats {
namespace {

using sqlite::native::Connection;
using sqlite::native::Statement;

// {} is the owner condition.
constexpr std::string_view SELECT_TODAY = "SELECT date(?, 'localtime') AS today";
// In time order over the index on (user_id, reviewed_at): the pass reads
// the index alone, and equal local dates come in runs.
constexpr std::string_view SELECT_REVIEW_TIMES = "SELECT reviewed_at FROM reviews WHERE {} ORDER BY reviewed_at";
constexpr std::string_view SELECT_LOCAL_DATE = "SELECT date(?, 'localtime') AS date";
// The range narrows the pass to the UTC dates that can fall on the local
// day (no zone is a day or more off UTC); the local date decides.
constexpr std::string_view SELECT_TODAYS_REVIEWS =
    "SELECT rating, duration_ms, session_id FROM reviews\n"
    "         WHERE {} AND reviewed_at >= ? AND reviewed_at < ? AND date(reviewed_at, 'localtime') = ?\n"
    "         ORDER BY reviewed_at, id";
constexpr std::string_view SELECT_SESSIONS_ACTIVE_MS =
    "SELECT coalesce(sum(active_ms), 0) AS ms FROM review_sessions\n"
    "         WHERE {} AND started_local_date = ?";

constexpr int32_t FIRST_RIGHT_RATING = 3;

struct GradeRow {
  int32_t rating = 0;
  std::optional<int32_t> duration_ms;
  std::optional<std::string> session_id;
};

template <class T>
support::Result<T> column_named(const Statement& st, std::string_view name) {
  return st.column<T>(TRY(models::column_index(st, name)));
}

support::Result<std::vector<GradeRow>> todays_reviews(Connection& conn, const std::optional<std::string>& user_id,
                                                      support::Date today) {
  int next = 0;
  auto st = TRY(account::prepare_owned(conn, SELECT_TODAYS_REVIEWS, user_id, next));
  TRY(st.bind_text(next++, support::to_date_text(today.add_days(-1))));
  TRY(st.bind_text(next++, support::to_date_text(today.add_days(2))));
  TRY(st.bind_text(next, support::to_date_text(today)));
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
  auto st = TRY(account::prepare_owned(conn, SELECT_SESSIONS_ACTIVE_MS, user_id, next));
  TRY(st.bind_text(next, today));
  if (!TRY(st.step())) return support::Error::from(sqlite::native::RecordNotFound{});
  return column_named<int64_t>(st, "ms");
}

// The local date of a stored review time, as the database's
// date(reviewed_at, 'localtime') gives it, worked out once per UTC hour where
// it can be: both ends of an hour on one local date put the whole hour there.
// An hour that crosses a local midnight (zones a half or a quarter hour off)
// is worked out per second. Texts of another shape, fractions that round up
// to the next second and years outside 1970-2037 (which the database maps to
// others before asking the C library) go to the database row by row.
class LocalDates {
 public:
  explicit LocalDates(Connection& conn) : conn_(conn) {}

  support::Result<support::Date> of(std::string_view text) {
    if (!is_canonical_utc(text)) return from_database(text);
    const std::string_view hour = text.substr(0, HOUR_KEY);
    if (hour != hour_) {
      const int64_t seconds = TRY(support::parse_store_text(text)).unix_seconds();
      const int64_t start = seconds - seconds % SECONDS_PER_HOUR;
      if (start < 0 || start + SECONDS_PER_HOUR - 1 > LAST_PLAIN_SECOND) return from_database(text);
      hour_.assign(hour);
      const support::Date first = local_date_at(start);
      whole_hour_ = first == local_date_at(start + SECONDS_PER_HOUR - 1) ? std::optional(first) : std::nullopt;
    }
    if (whole_hour_) return *whole_hour_;
    return local_date_at(TRY(support::parse_store_text(text)).unix_seconds());
  }

 private:
  static constexpr std::size_t HOUR_KEY = 13;  // "YYYY-MM-DD HH"
  static constexpr int64_t SECONDS_PER_HOUR = 3'600;
  // 2038-01-18T00:00:00Z: later times are moved into another year first.
  static constexpr int64_t LAST_PLAIN_SECOND = 2'147'385'600;

  static bool digits(std::string_view text, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
  }

  // Exactly what the store writes: "YYYY-MM-DD HH:MM:SS[.fraction]+00:00".
  static bool is_canonical_utc(std::string_view text) {
    constexpr std::string_view UTC = "+00:00";
    if (text.size() < 19 + UTC.size() || !text.ends_with(UTC)) return false;
    if (!digits(text, 0, 4) || text[4] != '-' || !digits(text, 5, 2) || text[7] != '-' || !digits(text, 8, 2) ||
        text[10] != ' ' || !digits(text, 11, 2) || text[13] != ':' || !digits(text, 14, 2) || text[16] != ':' ||
        !digits(text, 17, 2)) {
      return false;
    }
    const std::size_t fraction = text.size() - 19 - UTC.size();
    if (fraction == 0) return true;
    if (fraction < 2 || fraction > 10 || text[19] != '.' || !digits(text, 20, fraction - 1)) return false;
    // The database rounds to milliseconds first, so from .9995 on the time
    // may count as the next second.
    return !(fraction >= 5 && text.substr(20, 3) == "999" && text[23] >= '5');
  }

  static support::Date local_date_at(int64_t seconds) {
    return support::local_date(support::Instant::from_unix(seconds));
  }

  support::Result<support::Date> from_database(std::string_view text) {
    if (!by_database_) by_database_ = TRY(conn_.prepare(SELECT_LOCAL_DATE));
    Statement& st = *by_database_;
    TRY(st.reset());
    TRY(st.bind_text(1, text));
    if (!TRY(st.step())) return support::Error::from(sqlite::native::RecordNotFound{});
    return support::parse_date(TRY(column_named<std::string>(st, "date")));
  }

  Connection& conn_;
  std::string hour_;
  std::optional<support::Date> whole_hour_;
  std::optional<Statement> by_database_;
};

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

support::Result<support::Date> local_today(Connection& conn, support::Instant now) {
  auto st = TRY(conn.prepare(SELECT_TODAY));
  TRY(st.bind(1, models::store_text(now)));
  if (!TRY(st.step())) return support::Error::from(sqlite::native::RecordNotFound{});
  return support::parse_date(TRY(column_named<std::string>(st, "today")));
}

support::Result<std::vector<ReviewCalendarDay>> local_days(Connection& conn,
                                                           const std::optional<std::string>& user_id) {
  int next = 0;
  auto st = TRY(account::prepare_owned(conn, SELECT_REVIEW_TIMES, user_id, next));
  LocalDates dates(conn);
  // The times come in order, so equal dates come in runs; a clock change at
  // midnight can still bring a date back, which the merge below folds in.
  std::vector<ReviewCalendarDay> runs;
  while (TRY(st.step())) {
    const support::Date date = TRY(dates.of(st.column_text(0)));
    if (runs.empty() || runs.back().date != date) runs.push_back({date, 0});
    ++runs.back().count;
  }
  std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.date < b.date; });
  std::vector<ReviewCalendarDay> days;
  for (const auto& run : runs) {
    if (!days.empty() && days.back().date == run.date) {
      days.back().count += run.count;
    } else {
      days.push_back(run);
    }
  }
  return days;
}

support::Result<ReviewDayStats> review_stats(const KavrenPool& pool, const support::Clock& clock) {
  auto user_id = TRY(account::current_user_id(pool));
  auto conn = TRY(pool.get());
  const support::Date today = TRY(local_today(*conn, clock.now()));
  const auto days = TRY(local_days(*conn, user_id));
  const std::string today_text = support::to_date_text(today);
  const auto reviews = TRY(todays_reviews(*conn, user_id, today));
  const int64_t sessions_ms = TRY(sessions_active_ms(*conn, user_id, today_text));

  ReviewDayStats stats;
  stats.today = today_of(reviews, sessions_ms);
  stats.day_streak = day_streak(today, days);
  stats.days_learned = static_cast<int32_t>(days.size());
  return stats;
}

support::Result<ReviewCalendar> review_calendar(const KavrenPool& pool, const support::Clock& clock) {
  auto user_id = TRY(account::current_user_id(pool));
  auto conn = TRY(pool.get());
  ReviewCalendar calendar;
  calendar.today = TRY(local_today(*conn, clock.now()));
  calendar.days = TRY(local_days(*conn, user_id));
  return calendar;
}

}  // namespace kavren::srs::stats
