// Onboarding milestones: what a user has done at least once, each kept as a
// settings key holding the time it was first recorded.
#pragma once

#include <string_view>

#include "kavren/db.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"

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

}  // namespace kavren::onboarding
