#include "kavren/onboarding.hpp"

#include "support/log.hpp"
#include "support/time.hpp"

namespace kavren::onboarding {
namespace {

constexpr const char* TARGET = "kavren::onboarding";
// The first time stays: a second latch of the same milestone does nothing.
constexpr std::string_view INSERT_OR_IGNORE = "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT (key) DO NOTHING";
constexpr std::string_view SELECT_PRESENT = "SELECT count(*) FROM settings WHERE key = ?";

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

const MilestoneText& text_of(Milestone milestone) {
  for (const auto& m : MILESTONES) {
    if (m.milestone == milestone) return m;
  }
  return MILESTONES[0];
}

support::Result<void> record(const KavrenPool& pool, Milestone milestone, support::Instant now) {
  auto conn = TRY(pool.get());
  TRY(conn->execute(INSERT_OR_IGNORE, milestone_key(milestone), support::to_settings_text(now)));
  return support::ok();
}

}  // namespace

std::string_view milestone_name(Milestone milestone) { return text_of(milestone).name; }
std::string_view milestone_key(Milestone milestone) { return text_of(milestone).key; }

void latch(const KavrenPool& pool, Milestone milestone, const support::Clock& clock) {
  auto recorded = record(pool, milestone, clock.now());
  if (!recorded.has_value()) {
    LOG_WARN(TARGET, "onboarding latch {}: {}", milestone_name(milestone), recorded.error().display());
  }
}

support::Result<bool> latched(const KavrenPool& pool, Milestone milestone) {
  auto conn = TRY(pool.get());
  return TRY(conn->query_one<int64_t>(SELECT_PRESENT, milestone_key(milestone))) > 0;
}

}  // namespace kavren::onboarding
