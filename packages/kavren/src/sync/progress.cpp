/*
 * Turns progress records and dictionary failures into text: debug_text visits the variant and
 * formats the fields of whichever record it holds, while failure_code picks the fixed code for a
 * failure. Both work from their argument alone and keep no state.
 */
#include "kavren/sync/progress.hpp"

#include <fmt/format.h>

#include "meklo/failure_codes.hpp"
#include "support/error.hpp"

namespace kavren::sync {
namespace {

std::string_view type_text(SyncType type) { return type == SyncType::Checkpoint ? "Checkpoint" : "Snapshot"; }

}  // namespace

// Only Preparing is tested, so a further enumerator would get the restart code until it is given a
// case here.
std::string_view failure_code(DictFailure failure) {
  return failure == DictFailure::Preparing ? meklo::failure_codes::DICTIONARY_PREPARING
                                            : meklo::failure_codes::DICTIONARY_WAITS_FOR_RESTART;
}

std::string debug_text(const SyncProgress& progress) {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        // The branches must be `if constexpr`: each reads fields that other records lack, and only
        // the matching one is compiled for a given P. Doubled braces in the formats print as
        // single ones.
        if constexpr (std::is_same_v<P, CardsStarted>) return "CardsStarted";
        else if constexpr (std::is_same_v<P, CardsPulled>) return "CardsPulled";
        else if constexpr (std::is_same_v<P, CardsCompleted>) return "CardsCompleted";
        else if constexpr (std::is_same_v<P, DictStarted>)
          return fmt::format("DictStarted {{ lang: {}, sync_type: {} }}", support::debug_quoted(p.lang), type_text(p.sync_type));
        else if constexpr (std::is_same_v<P, DictProgress>)
          return fmt::format("DictProgress {{ lang: {}, sync_type: {}, count: {}, total_count: {} }}", support::debug_quoted(p.lang),
                             type_text(p.sync_type), p.count, p.total_count);
        else if constexpr (std::is_same_v<P, DictInstalling>)
          return fmt::format("DictInstalling {{ lang: {} }}", support::debug_quoted(p.lang));
        else if constexpr (std::is_same_v<P, DictCompleted>)
          return fmt::format("DictCompleted {{ lang: {}, sync_type: {} }}", support::debug_quoted(p.lang), type_text(p.sync_type));
        else if constexpr (std::is_same_v<P, DictDeferred>)
          return fmt::format("DictDeferred {{ lang: {} }}", support::debug_quoted(p.lang));
        else
          return fmt::format("DictFailed {{ lang: {}, sync_type: {}, error: {} }}", support::debug_quoted(p.lang),
                             type_text(p.sync_type), support::debug_quoted(p.error));
      },
      progress);
}

}  // namespace kavren::sync
