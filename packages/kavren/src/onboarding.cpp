/*
 * Decides whether the onboarding checklist, its completion view or nothing is shown, from
 * timestamps kept as rows of the `settings` table. Milestones are latched once and keep their
 * first time, while snoozing, hiding and the start time overwrite what was there. `status`
 * combines these rows with the clock and the reader's date, and it also writes: it sets a missing
 * start time and fills in milestones that existing data already proves. Dismissing and
 * acknowledging store their marker first and record an event afterwards on the same connection.
 */
#include "kavren/onboarding.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kavren/events.hpp"
#include "kavren/track.hpp"
#include "support/log.hpp"

namespace kavren::onboarding {
namespace {

using sqlite::native::Connection;

constexpr const char* TARGET = "kavren::onboarding";

constexpr std::string_view STARTED_AT = "onboarding.started_at";
constexpr std::string_view HIDDEN_AT = "onboarding.hidden_at";
constexpr std::string_view SNOOZED_UNTIL = "onboarding.snoozed_until";
constexpr std::string_view COMPLETE_SEEN_AT = "onboarding.complete_seen_at";

// Seven days of 86,400 seconds; the limit below is two such days.
constexpr auto WEEK = std::chrono::seconds(604'800);
constexpr auto STUDY_DONE_LONG_AGO = std::chrono::seconds(172'800);

// The first time stays: a second latch of the same milestone does nothing.
constexpr std::string_view INSERT_OR_IGNORE = "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO NOTHING";
// The numbered parameters let the value be bound once and used in both the insert and the update.
constexpr std::string_view INSERT_OR_REPLACE =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = ?2";
constexpr std::string_view SELECT_VALUE = "SELECT value FROM settings WHERE key = ? LIMIT 1";
// Counting rows asks whether the key exists, whatever its value, so an unreadable timestamp still
// counts as present. `stamp` is stricter and treats such a value as absent.
constexpr std::string_view SELECT_PRESENT = "SELECT count(*) FROM settings WHERE key = ?";
constexpr std::string_view COUNT_CARDS = "SELECT count(*) FROM cards";
constexpr std::string_view COUNT_REVIEWS = "SELECT count(*) FROM reviews";
constexpr std::string_view COUNT_ACCOUNTS = "SELECT count(*) FROM accounts";

struct MilestoneText {
  Milestone milestone;
  std::string_view name;
  std::string_view key;
};
constexpr MilestoneText MILESTONES[] = {
    {Milestone::FirstLookup, "FirstLookup", "onboarding.first_lookup_at"},
    {Milestone::FirstSave, "FirstSave", "onboarding.first_save_at"},
    {Milestone::FirstReview, "FirstReview", "onboarding.first_review_at"},
    {Milestone::SignIn, "SignIn", "onboarding.signed_in_at"},
};

// The last return is reached only by a value that has no entry in the table, so a new milestone
// needs a row there or it would be stored under the first lookup's key.
const MilestoneText& text_of(Milestone milestone) {
  for (const auto& m : MILESTONES) {
    if (m.milestone == milestone) return m;
  }
  return MILESTONES[0];
}

// The events of this module carry the caller's time, not a clock of their own.
class FixedClock final : public support::Clock {
 public:
  explicit FixedClock(support::Instant at) : at_(at) {}
  [[nodiscard]] support::Instant now() const override { return at_; }

 private:
  support::Instant at_;
};

support::Result<void> record(const KavrenPool& pool, Milestone milestone, support::Instant now) {
  auto conn = TRY(pool.get());
  TRY(conn->execute(INSERT_OR_IGNORE, milestone_key(milestone), support::to_settings_text(now)));
  return support::ok();
}

support::Result<std::optional<std::string>> get(Connection& conn, std::string_view key) {
  return conn.query_optional<std::string>(SELECT_VALUE, key);
}

// Absent, or not RFC 3339: none.
support::Result<std::optional<support::Instant>> stamp(Connection& conn, std::string_view key) {
  auto value = TRY(get(conn, key));
  if (!value) return std::optional<support::Instant>();
  auto parsed = support::parse_rfc3339(*value);
  if (!parsed.has_value()) return std::optional<support::Instant>();
  return std::optional<support::Instant>(*parsed);
}

// Works on the connection the caller already holds, unlike `record`, which takes one from the
// pool. The insert ignores an existing key, so seeding on each status call never moves a
// milestone's time.
support::Result<void> seed(Connection& conn, bool condition, Milestone milestone, support::Instant now) {
  if (!condition) return support::ok();
  TRY(conn.execute(INSERT_OR_IGNORE, milestone_key(milestone), support::to_settings_text(now)));
  return support::ok();
}

support::Result<void> put(Connection& conn, std::string_view key, const std::string& value) {
  TRY(conn.execute(INSERT_OR_REPLACE, key, value));
  return support::ok();
}

support::Result<bool> present(Connection& conn, std::string_view key) {
  return TRY(conn.query_one<int64_t>(SELECT_PRESENT, key)) > 0;
}

}  // namespace

std::string_view milestone_name(Milestone milestone) { return text_of(milestone).name; }
std::string_view milestone_key(Milestone milestone) { return text_of(milestone).key; }

// A failure is logged and not returned, so the lookup, save or review that triggered the latch is
// not disturbed by it.
void latch(const KavrenPool& pool, Milestone milestone, const support::Clock& clock) {
  auto recorded = record(pool, milestone, clock.now());
  if (!recorded.has_value()) {
    LOG_WARN(TARGET, "onboarding latch {}: {}", milestone_name(milestone), recorded.error().display());
  }
}

support::Result<bool> latched(const KavrenPool& pool, Milestone milestone) {
  auto conn = TRY(pool.get());
  return present(*conn, milestone_key(milestone));
}

support::Result<Onboarding> status(const KavrenPool& pool, support::Instant now, support::Date reader_date) {
  auto conn = TRY(pool.get());
  Connection& c = *conn;

  auto start = TRY(stamp(c, STARTED_AT));
  // This also catches a start time that cannot be parsed: it is overwritten and the week begins
  // anew.
  if (!start) {
    TRY(put(c, STARTED_AT, support::to_settings_text(now)));
    start = now;
  }

  auto cards = TRY(c.query_one<int64_t>(COUNT_CARDS));
  auto reviews = TRY(c.query_one<int64_t>(COUNT_REVIEWS));
  auto accounts = TRY(c.query_one<int64_t>(COUNT_ACCOUNTS));
  // Seeding has to come before the milestone stamps are read below, or cards, reviews and accounts
  // that predate their latch would show as undone in this call. A first lookup has no count to be
  // inferred from and depends on `latch` alone. Seeded milestones carry the present time, not the
  // time of the original event.
  TRY(seed(c, cards > 0, Milestone::FirstSave, now));
  TRY(seed(c, reviews > 0, Milestone::FirstReview, now));
  TRY(seed(c, accounts > 0, Milestone::SignIn, now));

  auto lookup = TRY(stamp(c, milestone_key(Milestone::FirstLookup)));
  auto save = TRY(stamp(c, milestone_key(Milestone::FirstSave)));
  auto review = TRY(stamp(c, milestone_key(Milestone::FirstReview)));
  auto sign_in = TRY(stamp(c, milestone_key(Milestone::SignIn)));

  bool hidden = TRY(present(c, HIDDEN_AT));
  bool complete_seen = TRY(present(c, COMPLETE_SEEN_AT));

  // The comparison is strict, so a snooze until the 11th hides the checklist on the 10th and lets
  // it return on the 11th. A stored text that is not a date counts as no snooze.
  bool snoozed = false;
  if (auto until = TRY(get(c, SNOOZED_UNTIL))) {
    auto date = support::parse_date(*until);
    snoozed = date.has_value() && reader_date < *date;
  }

  // Signing in is left out on purpose of this test: once lookup, save and review are done, the
  // checklist goes away two days after the latest of them even if the reader never signs in. With
  // one of the three missing, the limit does not apply.
  bool study_done_long_ago = false;
  if (lookup && save && review) {
    auto latest = std::max({*lookup, *save, *review});
    study_done_long_ago = now - latest >= STUDY_DONE_LONG_AGO;
  }
  bool week_over = now - *start >= WEEK;

  Onboarding out;
  out.items = {lookup.has_value(), save.has_value(), review.has_value(), sign_in.has_value()};
  bool all_done = out.items.first_lookup && out.items.first_save && out.items.first_review && out.items.sign_in;
  // The order of the branches sets the precedence. Hiding forever beats everything, and completion
  // is tested before the snooze and the time limits, so a reader who finishes late or while
  // snoozed still gets the completion view until it is acknowledged.
  if (hidden) {
    out.view = OnboardingView::Hidden;
  } else if (all_done) {
    out.view = complete_seen ? OnboardingView::Hidden : OnboardingView::Complete;
  } else if (!snoozed && !study_done_long_ago && !week_over) {
    out.view = OnboardingView::Checklist;
  } else {
    out.view = OnboardingView::Hidden;
  }
  return out;
}

support::Result<void> dismiss(const KavrenPool& pool, OnboardingDismissal dismissal, support::Instant now,
                              support::Date reader_date) {
  auto conn = TRY(pool.get());
  if (dismissal == OnboardingDismissal::Forever) {
    TRY(put(*conn, HIDDEN_AT, support::to_settings_text(now)));
  } else {
    auto tomorrow = reader_date.add_days(1);
    // The stored date must read back as "%Y-%m-%d"; past year 9999 it cannot.
    if (tomorrow.year > 9999) {
      return support::Error(fmt::format("no day after {} to snooze until", support::to_date_text(reader_date)));
    }
    TRY(put(*conn, SNOOZED_UNTIL, support::to_date_text(tomorrow)));
  }
  // The early returns above mean the event is recorded only after the dismissal has been stored.
  // `FixedClock` gives it the same `now` that the caller passed in.
  track::track_on(*conn, events::OnboardingDismiss{std::string(support::json::enum_text(dismissal))},
                  FixedClock(now));
  return support::ok();
}

support::Result<void> acknowledge_complete(const KavrenPool& pool, support::Instant now) {
  auto conn = TRY(pool.get());
  // A second acknowledgement stops here, which keeps the first time and avoids a repeated
  // completion event. Once the marker exists, `status` answers with the hidden view for a finished
  // checklist.
  if (TRY(get(*conn, COMPLETE_SEEN_AT))) return support::ok();
  TRY(put(*conn, COMPLETE_SEEN_AT, support::to_settings_text(now)));
  track::track_on(*conn, events::OnboardingComplete{}, FixedClock(now));
  return support::ok();
}

}  // namespace kavren::onboarding
