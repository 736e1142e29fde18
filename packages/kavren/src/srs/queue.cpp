/*
 * Builds what a review session starts from: the due cards with the best remembered first, an
 * estimate of the seconds one card takes, and the time of the last review. review_queue gathers
 * the three in turn and fails as a whole if one of them fails. Each part takes its own connection
 * and they share no transaction, so a grade stored in between can show in a later part and not in
 * an earlier one. The estimate is computed by functions that work on rows already read and do not
 * touch the store.
 */
#include "kavren/srs/queue.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kavren/account.hpp"
#include "kavren/models/columns.hpp"
#include "kavren/srs/fsrs.hpp"
#include "kavren/srs/grade.hpp"

namespace kavren::srs {
namespace {

using models::card::Card;
using sqlite::native::Connection;
using sqlite::native::Statement;

// {} is the owner condition; the due list gets its columns first, so its
// owner condition is written {{}}. It asks for insertion order, which ties
// keep: the index on (user_id, status, next_review_at) gives due order.
constexpr std::string_view SELECT_DUE =
    "SELECT {} FROM cards WHERE {{}} AND deleted_at IS NULL AND status = ? AND next_review_at IS NOT NULL "
    "AND next_review_at <= ? ORDER BY rowid";
// Newest first is a precondition of pace_from_grade_times, which subtracts each row's time from
// the one before it. The limit keeps the estimate to recent reviews.
constexpr std::string_view SELECT_REVIEW_LOG =
    "SELECT reviewed_at, duration_ms, mode FROM reviews WHERE {} ORDER BY reviewed_at DESC LIMIT 500";
constexpr std::string_view SELECT_LAST_REVIEW =
    "SELECT reviewed_at FROM reviews WHERE {} ORDER BY reviewed_at DESC LIMIT 1";

constexpr int64_t SECONDS_PER_HOUR = 3'600;
constexpr float SECONDS_PER_DAY_F = 86'400.0f;
constexpr std::size_t MEDIAN_MIN_SAMPLES = 10;
// Gaps between grades count only within these bounds, both included; anything shorter or longer is
// left out of the median.
constexpr double MIN_GAP_SECONDS = 2.0;
constexpr double MAX_GAP_SECONDS = 60.0;
// Recorded durations have a lower bound only, so a very long one stays in and it is the median
// that limits its effect.
constexpr double MIN_SAMPLE_SECONDS = 2.0;

struct Due {
  Card card;
  std::optional<float> retrievability;
};

// Uses fractional days, where current_memory_state counts whole days with a grace hour: 36 hours
// after a review this gives 1.5 and that gives 1. Cards reviewed on the same day therefore still
// get distinct places in the order.
std::optional<float> retrievability_of(const Card& card, support::Instant now, float decay) {
  if (!card.stability || !card.difficulty || !card.last_reviewed_at) return std::nullopt;
  const support::Instant last = *card.last_reviewed_at;
  int64_t elapsed = now.unix_seconds() - last.unix_seconds();
  // Borrows a second when the fraction runs backwards: from 10.9 to 12.1 the difference of whole
  // seconds is 2, but only 1 full second has passed.
  if (now.subsec_nanos() < last.subsec_nanos()) --elapsed;
  // A last review later than now, as after a clock change, counts as just reviewed.
  if (elapsed < 0) elapsed = 0;
  const float t = static_cast<float>(elapsed) / SECONDS_PER_DAY_F;
  return fsrs::retrievability(t, static_cast<float>(*card.stability), decay);
}

// Strict weak order for the stable sort: only two values that compare as
// greater move; NaN and absent values keep their place among equals.
bool recalled_sooner(const Due& a, const Due& b) {
  // A card with a value goes before one without. Values 0.90, none, 0.95 in insertion order come
  // out as 0.95, 0.90, none.
  if (a.retrievability && !b.retrievability) return true;
  if (a.retrievability && b.retrievability) return *a.retrievability > *b.retrievability;
  return false;
}

support::Result<std::vector<ReviewLogRow>> review_log(Connection& conn, const std::optional<std::string>& user_id) {
  int next = 0;
  auto st = TRY(account::prepare_owned(conn, SELECT_REVIEW_LOG, user_id, next));
  std::vector<ReviewLogRow> rows;
  while (TRY(st.step())) {
    ReviewLogRow row;
    row.reviewed_at = TRY(models::read_instant(st, 0));
    row.duration_ms = TRY(st.column<std::optional<int32_t>>(1));
    row.mode = TRY(st.column<std::optional<std::string>>(2));
    rows.push_back(std::move(row));
  }
  return rows;
}

support::Result<std::optional<support::Instant>> last_review(const KavrenPool& pool) {
  auto user_id = TRY(account::current_user_id(pool));
  auto conn = TRY(pool.get());
  int next = 0;
  auto st = TRY(account::prepare_owned(*conn, SELECT_LAST_REVIEW, user_id, next));
  // No row means no review yet, which is a success without a value and not an error.
  if (!TRY(st.step())) return std::optional<support::Instant>();
  return std::optional<support::Instant>(TRY(models::read_instant(st, 0)));
}

}  // namespace

// The start of the next full hour, so cards falling due later in the current hour are already
// listed: at 10:20 the cut-off is 11:00, and at exactly 11:00 it is 12:00.
support::Instant due_cut_off(support::Instant now) {
  int64_t s = now.unix_seconds();
  int64_t into_hour = s % SECONDS_PER_HOUR;
  // The remainder takes the sign of s, so times before 1970 need lifting: -1 gives -1, then 3599,
  // and the cut-off is 0.
  if (into_hour < 0) into_hour += SECONDS_PER_HOUR;
  return support::Instant::from_unix(s - into_hour + SECONDS_PER_HOUR);
}

float decay_weight(const std::optional<parameters::TrainedParameters>& stored) {
  // Only a full set has an entry at DECAY_INDEX; the usable sets of 17 or 19 weights end before it
  // and get the default decay.
  if (stored && stored->params.size() == fsrs::WEIGHT_COUNT && parameters::usable(stored->params)) {
    return stored->params[fsrs::DECAY_INDEX];
  }
  return fsrs::DEFAULT_DECAY;
}

support::Result<std::vector<models::card::KavrenCard>> list_cards_for_review(const KavrenPool& pool,
                                                                            support::Instant now) {
  auto user_id = TRY(account::current_user_id(pool));
  const float decay = decay_weight(parameters::stored_parameters(pool));
  auto conn = TRY(pool.get());
  const support::Instant at = now;

  // The owner condition stands first in the query, so the status and the cut-off are bound from
  // wherever next is after it.
  int next = 0;
  auto st = TRY(account::prepare_owned(*conn, fmt::format(fmt::runtime(SELECT_DUE), models::card::CARD_COLUMNS),
                                       user_id, next));
  TRY(st.bind_text(next++, models::card::status_text(models::card::CardStatus::Learning)));
  TRY(st.bind_text(next++, models::store_text(due_cut_off(at))));

  std::vector<Due> due;
  while (TRY(st.step())) {
    Card card = TRY(models::card::read_card(st));
    auto r = retrievability_of(card, at, decay);
    due.push_back({std::move(card), r});
  }
  // Must stay a stable sort: cards that compare equal keep the rowid order of the query.
  std::stable_sort(due.begin(), due.end(), recalled_sooner);

  std::vector<Card> ordered;
  ordered.reserve(due.size());
  for (auto& d : due) ordered.push_back(std::move(d.card));
  return models::card::load_associations_for_cards(*conn, std::move(ordered));
}

// Taken by value because it is sorted here. Nine values give none; ten give the mean of the fifth
// and sixth in order.
std::optional<double> median(std::vector<double> values) {
  if (values.size() < MEDIAN_MIN_SAMPLES) return std::nullopt;
  std::stable_sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

// Grades at 0, 5 and 95 seconds give gaps of 90 and 5, and only the 5 is kept. The oldest time has
// no gap of its own, so at least eleven times are needed for a result.
std::optional<double> pace_from_grade_times(const std::vector<support::Instant>& newest_first) {
  std::vector<double> gaps;
  for (std::size_t i = 1; i < newest_first.size(); ++i) {
    const auto span = newest_first[i - 1] - newest_first[i];
    // Cut to whole milliseconds before the bounds are tested, so 1.9999 seconds becomes 1.999 and
    // is dropped.
    const int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
    const double gap = static_cast<double>(millis) / 1000.0;
    if (gap >= MIN_GAP_SECONDS && gap <= MAX_GAP_SECONDS) gaps.push_back(gap);
  }
  return median(std::move(gaps));
}

Pace pace_from_log(const std::vector<ReviewLogRow>& rows) {
  std::vector<support::Instant> times;
  times.reserve(rows.size());
  for (const auto& row : rows) times.push_back(row.reviewed_at);

  auto mode_median = [&](ReviewMode m) {
    const std::string_view mode = support::json::enum_text(m);
    std::vector<double> samples;
    for (const auto& row : rows) {
      // A row without a mode or duration is skipped for this median only; its time still counts
      // towards the gaps.
      if (!row.mode || *row.mode != mode || !row.duration_ms) continue;
      const double seconds = static_cast<double>(*row.duration_ms) / 1000.0;
      if (seconds >= MIN_SAMPLE_SECONDS) samples.push_back(seconds);
    }
    return median(std::move(samples));
  };

  const double base = pace_from_grade_times(times).value_or(DEFAULT_PACE_SECONDS);
  // Each mode falls back by itself: with twelve usable flip samples and three typed ones, flip
  // gets its own median and type gets the gap median, or the default when there are too few gaps
  // as well.
  return Pace{mode_median(ReviewMode::Flip).value_or(base), mode_median(ReviewMode::Type).value_or(base)};
}

support::Result<Pace> pace(const KavrenPool& pool) {
  auto user_id = TRY(account::current_user_id(pool));
  auto conn = TRY(pool.get());
  return pace_from_log(TRY(review_log(*conn, user_id)));
}

support::Result<ReviewQueue> review_queue(const KavrenPool& pool, const support::Clock& clock) {
  ReviewQueue queue;
  queue.cards = TRY(list_cards_for_review(pool, clock.now()));
  queue.pace = TRY(pace(pool));
  queue.last_reviewed_at = TRY(last_review(pool));
  return queue;
}

}  // namespace kavren::srs
