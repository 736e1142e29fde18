/*
 * Splits one list of entries into the two editions. It first finds the newest time and counts each
 * language's entries outside `kept`, then picks the changes by an entry's index within its
 * language, so the result depends on the input's order. An added entry goes to the changes alone,
 * a deleted or changed one to both lists under different times.
 */
#include "devserver/server/edition.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

namespace devserver::server {

Editions derive_editions(std::vector<zintral::api::types::ModifiedDictionaryEntry> entries,
                         const std::set<std::string>& kept) {
  Editions out;
  out.artifact_at = entries.empty() ? support::Instant::from_unix(0) : entries.front().updated_at;
  for (const auto& e : entries) out.artifact_at = std::max(out.artifact_at, e.updated_at);
  out.changes_at = out.artifact_at + std::chrono::hours(24);
  // Each language gets its own share of every kind of change.
  std::map<zintral::api::types::ModifiedDictionaryEntryLang, size_t> total;
  for (const auto& e : entries) total[e.lang] += !kept.contains(e.headword);
  std::map<zintral::api::types::ModifiedDictionaryEntryLang, size_t> seen;
  out.artifact.reserve(entries.size());
  for (size_t n = 0; n < entries.size(); ++n) {
    auto entry = std::move(entries[n]);
    if (kept.contains(entry.headword)) {
      entry.updated_at = out.artifact_at;
      out.artifact.push_back(std::move(entry));
      continue;
    }
    // With 30,000 entries the stride is 100, which gives 300 of each kind; with 1,400 it is 7. A
    // stride below 6 would leave the remainder 5 out of reach.
    const size_t stride = std::max<size_t>(7, total[entry.lang] / 300);
    const size_t i = seen[entry.lang]++;
    entry.updated_at = out.artifact_at;
    switch (i % stride) {
      case 1: {  // held back from the artifact, added by edition 2
        entry.updated_at = out.changes_at;
        out.changes.push_back(std::move(entry));
        ++out.added;
        // Goes on to the next entry, past the push to the artifact that the other cases reach with
        // break.
        continue;
      }
      case 3: {  // deleted by edition 2
        auto gone = entry;
        gone.updated_at = out.changes_at;
        gone.deleted_at = out.changes_at;
        out.changes.push_back(std::move(gone));
        ++out.deleted;
        break;
      }
      case 5: {  // changed by edition 2: a new rank and the senses reordered
        auto changed = entry;
        changed.updated_at = out.changes_at;
        // The rank always differs from the old one: 12 becomes 13, and an unranked entry at index
        // 5 gets 100,005.
        changed.frequency_rank = changed.frequency_rank ? *changed.frequency_rank + 1 : static_cast<int32_t>(100'000 + i);
        std::reverse(changed.senses.begin(), changed.senses.end());
        out.changes.push_back(std::move(changed));
        ++out.changed;
        break;
      }
      default: break;
    }
    out.artifact.push_back(std::move(entry));
  }
  return out;
}

}  // namespace devserver::server
