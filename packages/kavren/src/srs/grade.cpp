#include "kavren/srs/grade.hpp"

#include <cmath>
#include <limits>

#include "kavren/busy.hpp"
#include "kavren/events.hpp"
#include "kavren/models/review.hpp"
#include "kavren/onboarding.hpp"
#include "kavren/srs/parameters.hpp"
#include "kavren/track.hpp"
#include "support/uuid.hpp"

namespace kavren::srs {
namespace {

using sqlite::native::Connection;

constexpr int64_t SECONDS_PER_DAY = 86'400;
constexpr int64_t GRACE_SECONDS = 3'600;

// 0000-01-01T00:00:00Z, the first instant the four-digit store text holds.
constexpr support::Instant MIN_STORABLE = support::Instant::from_unix(-62'167'219'200);

// Runs `body` in an immediate transaction. A failed body is rolled back and
// returned, unless the rollback fails too: then that failure is returned.
// A store busy past its time-out is tried again (see busy.hpp).
template <class T, class Body>
support::Result<T> in_transaction(Connection& conn, std::string_view what, Body&& body) {
  return retry_busy(what, [&]() -> support::Result<T> {
    auto tx = TRY(conn.begin(sqlite::native::TransactionKind::Immediate));
    return sqlite::native::settle<T>(tx, body(conn));
  });
}

// Sessions, then the reviews' dirty cards, then the reviews: the server takes
// a review only once it has its session and its card. Only those cards: a
// bulk change's push keeps the rest, and this one waits for at most one of
// its batches. One coalesced job per store, so grading fast never has more
// than one of these under way. Failures are dropped here: a
// failed request has been logged by the push itself, a failed store step is
// not logged at all. Either way the rows stay dirty and the next sync pass
// sends them.
void start_grade_push(const KavrenPool& pool, flash::Detached detached, GradePushes pushes) {
  const auto& replicator = detached.replicator;
  detached.runtime.spawn_coalesced(flash::coalesced_push_key("grade push", pool),
                                   [pool, &replicator, &turns = detached.card_pushes, pushes = std::move(pushes)] {
                                     if (pushes.push_dirty_sessions) (void)pushes.push_dirty_sessions(pool);
                                     (void)replicator.push_reviewed_cards(pool, turns);
                                     if (pushes.push_dirty_reviews) (void)pushes.push_dirty_reviews(pool);
                                   });
}

}  // namespace

support::Result<fsrs::Scheduler> scheduler(const KavrenPool& pool) {
  if (auto stored = parameters::stored_parameters(pool); stored && parameters::usable(stored->params)) {
    if (auto built = fsrs::Scheduler::create(stored->params)) return std::move(*built);
  }
  return fsrs::Scheduler::create(fsrs::DEFAULT_PARAMETERS);
}

CurrentMemory current_memory_state(const Card& card, support::Instant now) {
  if (!card.stability || !card.difficulty) return {};
  CurrentMemory out;
  out.memory = fsrs::MemoryState{static_cast<float>(*card.stability), static_cast<float>(*card.difficulty)};
  if (!card.last_reviewed_at) return out;
  const support::Instant last = *card.last_reviewed_at;
  // Whole seconds, truncated; only a positive span matters.
  int64_t seconds = now.unix_seconds() - last.unix_seconds();
  if (now.subsec_nanos() < last.subsec_nanos()) --seconds;
  if (seconds <= 0) return out;
  const int64_t days = (seconds + GRACE_SECONDS) / SECONDS_PER_DAY;
  out.elapsed_days = days > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                  : static_cast<uint32_t>(days);
  return out;
}

std::chrono::seconds interval_duration(float interval_days) {
  const double seconds = std::round(static_cast<double>(interval_days) * static_cast<double>(SECONDS_PER_DAY));
  if (std::isnan(seconds)) return std::chrono::seconds(0);
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double LIMIT = 9'223'372'036'854'775'808.0;
  if (seconds >= LIMIT) return std::chrono::seconds(std::numeric_limits<int64_t>::max());
  if (seconds < -LIMIT) return std::chrono::seconds(std::numeric_limits<int64_t>::min());
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

support::Instant due_after(support::Instant now, std::chrono::seconds span) {
  // Added in whole seconds: a span of centuries does not fit in nanoseconds.
  const int64_t s = span.count();
  const support::Instant top = support::Instant::max_storable();
  if (s > 0 && s > top.unix_seconds() - now.unix_seconds()) return top;
  if (s < 0 && s < MIN_STORABLE.unix_seconds() - now.unix_seconds()) return MIN_STORABLE;
  const support::Instant due = support::Instant::from_unix(now.unix_seconds() + s, now.subsec_nanos());
  return due > top ? top : due;
}

support::Result<KavrenCard> grade_card_at(const KavrenPool& pool, flash::Detached detached, GradePushes pushes,
                                          const KavrenCard& card, bool correct, GradeContext context,
                                          support::Instant now) {
  const fsrs::Scheduler model = TRY(scheduler(pool));
  Card graded;
  KavrenCard record;
  {
    auto conn = TRY(pool.get());
    using Written = std::pair<Card, KavrenCard>;
    // The card is read under the write lock: read before it, two grades of
    // one card at once would both start from the same memory state and one
    // would be lost.
    auto written = TRY(in_transaction<Written>(*conn, "grade", [&](Connection& c) -> support::Result<Written> {
      const Card row = TRY(models::card::find_card(c, card.id));
      const CurrentMemory current = current_memory_state(row, now);
      const fsrs::NextStates next = TRY(model.next_states(current.memory, DESIRED_RETENTION, current.elapsed_days));

      fsrs::ItemState chosen = correct ? next.good : next.again;
      if (correct && !(chosen.interval >= 1.0f)) chosen.interval = 1.0f;  // NaN too

      models::card::GradeCardChangeset change;
      change.id = row.id;
      change.status = CardStatus::Learning;
      change.next_review_at = due_after(now, interval_duration(chosen.interval));
      change.stability = static_cast<double>(chosen.memory.stability);
      change.difficulty = static_cast<double>(chosen.memory.difficulty);
      change.last_reviewed_at = now;
      change.updated_at = now;
      change.synced_at = std::nullopt;

      Card stored = TRY(models::card::update(c, change));
      models::review::Review review;
      review.id = support::Uuid::v4().to_string();
      review.card_id = stored.id;
      review.rating = correct ? GRADE_GOOD : GRADE_AGAIN;
      review.reviewed_at = now;
      review.synced_at = std::nullopt;
      if (context.duration_ms && *context.duration_ms >= 0) review.duration_ms = context.duration_ms;
      if (context.mode) review.mode = std::string(support::json::enum_text(*context.mode));
      review.user_id = stored.user_id;
      // Copied: a busy store runs this body again.
      review.session_id = context.session_id;
      TRY(models::review::insert_review(c, review));
      // Built before the commit: once the grade is stored nothing may fail,
      // or the page would answer again and store a second review.
      auto page_record = TRY(models::card::load_associations(c, stored));
      return Written(std::move(stored), std::move(page_record));
    }));
    graded = std::move(written.first);
    record = std::move(written.second);
  }

  const support::ManualClock at(now);
  onboarding::latch(pool, onboarding::Milestone::FirstReview, at);
  track::track(pool, events::ReviewGrade{graded.id, correct, graded.stability}, at);
  start_grade_push(pool, detached, std::move(pushes));
  return record;
}

support::Result<KavrenCard> set_card_status(const KavrenPool& pool, flash::Detached detached, std::string_view id,
                                            CardStatus status, const support::Clock& clock) {
  auto changed = TRY(set_cards_status(pool, detached, {std::string(id)}, status, clock));
  return std::move(changed.front());
}

support::Result<std::vector<KavrenCard>> set_cards_status(const KavrenPool& pool, flash::Detached detached,
                                                          const std::vector<std::string>& ids, CardStatus status,
                                                          const support::Clock& clock) {
  if (ids.empty()) return std::vector<KavrenCard>();
  using Written = std::vector<std::pair<Card, KavrenCard>>;
  Written written;
  {
    auto conn = TRY(pool.get());
    const support::Instant now = clock.now();
    // The due time depends on the row read, so both sit in one immediate
    // transaction; all ids share it, so an id that fails leaves every card
    // as it was.
    written = TRY(in_transaction<Written>(*conn, "card status", [&](Connection& c) -> support::Result<Written> {
      Written out;
      out.reserve(ids.size());
      for (const auto& id : ids) {
        const Card row = TRY(models::card::find_card(c, id));
        models::card::CardStatusChangeset change;
        change.id = row.id;
        change.status = status;
        if (status == CardStatus::Learning) change.next_review_at = row.next_review_at.value_or(now);
        change.updated_at = now;
        change.synced_at = std::nullopt;
        TRY(models::card::update(c, change));
        Card stored = TRY(models::card::find_card(c, row.id));
        auto page_record = TRY(models::card::load_associations(c, stored));
        out.emplace_back(std::move(stored), std::move(page_record));
      }
      return out;
    }));
  }
  std::vector<KavrenCard> changed;
  changed.reserve(written.size());
  flash::start_dirty_cards_push(pool, detached);
  for (auto& [card, record] : written) changed.push_back(std::move(record));
  return changed;
}

}  // namespace kavren::srs
