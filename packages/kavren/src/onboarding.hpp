// Onboarding: the first-week checklist of four milestones, each kept as a
// settings key holding the time it was first recorded, and the completion
// card shown once all four are done. Nothing is held in memory.
#pragma once

#include <string_view>

#include "kavren/pool.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace kavren::onboarding {

enum class Milestone { FirstLookup, FirstSave, FirstReview, SignIn };

// The milestone's name as logged ("FirstLookup", ...).
std::string_view milestone_name(Milestone milestone);
// Its settings key ("onboarding.first_lookup_at", ...).
std::string_view milestone_key(Milestone milestone);

// Records the milestone with the current time unless it is already there;
// a failure is logged and otherwise ignored.
void latch(const KavrenPool& pool, Milestone milestone, const support::Clock& clock = support::system_clock());
// Whether the milestone's key exists, whatever its value.
support::Result<bool> latched(const KavrenPool& pool, Milestone milestone);

enum class OnboardingView { Hidden, Checklist, Complete };
constexpr auto json_enum(support::json::tag<OnboardingView>) {
  return support::json::texts<OnboardingView>("hidden", "checklist", "complete");
}

enum class OnboardingDismissal { UntilTomorrow, Forever };
constexpr auto json_enum(support::json::tag<OnboardingDismissal>) {
  return support::json::texts<OnboardingDismissal>("until_tomorrow", "forever");
}

// True when the milestone's key holds a readable instant.
struct OnboardingItems {
  bool first_lookup = false;
  bool first_save = false;
  bool first_review = false;
  bool sign_in = false;
  bool operator==(const OnboardingItems&) const = default;
};

struct Onboarding {
  OnboardingView view = OnboardingView::Hidden;
  OnboardingItems items;
  bool operator==(const Onboarding&) const = default;
};

// The checklist view at `now` for a reader whose calendar shows `reader_date`.
// Stamps the start on the first call and seeds milestones that the stored
// rows show were reached before onboarding existed.
support::Result<Onboarding> status(const KavrenPool& pool, support::Instant now, support::Date reader_date);
// Hides the checklist for good, or until the day after `reader_date`.
support::Result<void> dismiss(const KavrenPool& pool, OnboardingDismissal dismissal, support::Instant now,
                              support::Date reader_date);
// Hides the completion card; only the first call records the event.
support::Result<void> acknowledge_complete(const KavrenPool& pool, support::Instant now);

constexpr auto json_record(support::json::tag<OnboardingItems>) {
  using support::json::field;
  using R = OnboardingItems;
  return support::json::record<R>("OnboardingItems", field("first_lookup", &R::first_lookup),
                                  field("first_save", &R::first_save), field("first_review", &R::first_review),
                                  field("sign_in", &R::sign_in));
}
constexpr auto json_record(support::json::tag<Onboarding>) {
  using support::json::field;
  using R = Onboarding;
  return support::json::record<R>("Onboarding", field("view", &R::view), field("items", &R::items));
}

}  // namespace kavren::onboarding
