// The dictionary's two editions. The artifact is edition 1: the entries without a
// held-back share of its entries. Edition 2, a day later, adds those back,
// changes some entries and deletes others: the change feed's real work for a
// device that installed the artifact. Deterministic: the same EDICT gives the
// same editions.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "support/time.hpp"
#include "zintral/api/types/dictionary_entry.hpp"

namespace devserver::server {

struct Editions {
  // Edition 1, the artifact's entries, all stamped `artifact_at`.
  std::vector<zintral::api::types::ModifiedDictionaryEntry> artifact;
  // Edition 2's changed, added and deleted entries, all stamped `changes_at`
  // (the deleted ones with `deleted_at` too), in the order of the input.
  std::vector<zintral::api::types::ModifiedDictionaryEntry> changes;
  size_t changed = 0;
  size_t added = 0;
  size_t deleted = 0;
  support::Instant artifact_at;
  support::Instant changes_at;
};

// About one entry in `stride` of each kind in each language, at least one in
// seven; some hundreds of each per language for the whole data. Entries whose
// headword is in `kept` are in edition 1 as they are and edition 2 leaves them
// alone (and they take no share), so that a test can rely on its words.
Editions derive_editions(std::vector<zintral::api::types::ModifiedDictionaryEntry> entries,
                         const std::set<std::string>& kept = {});

}  // namespace devserver::server
