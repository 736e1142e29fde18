// Loading entries as the page's trees (their documents decoded from the
// blobs, a whole result page in one query) and attaching the user's cards.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kavren/pool.hpp"
#include "kavren/models/entry.hpp"
#include "sqlite/native/connection.hpp"
#include "support/error.hpp"

namespace kavren::dict {

// The tree of one entry by row id; "Record not found" without a blob.
support::Result<models::KavrenEntry> load_kavren_entry(sqlite::native::Connection& conn, int64_t entry_row_id);
// One tree per row, in the order given; fails whole on the first problem.
support::Result<std::vector<models::KavrenEntry>> load_kavren_entries(sqlite::native::Connection& conn,
                                                                      const std::vector<models::Entry>& rows);
// The tree of the entry with this UUID text, without its card.
// A failure of a damaged dictionary is the caller's to note (artifact::note_damage).
support::Result<models::KavrenEntry> get_entry(const KavrenPool& pool, std::string_view uuid);
// The same on a connection checked out already: its failure is only the
// dictionary's statements', never the opening of the user database.
support::Result<models::KavrenEntry> get_entry(sqlite::native::Connection& conn, std::string_view uuid);
// Sets each entry's `card` to the current user's live card for it, or null.
support::Result<void> attach_cards_to_entries(const KavrenPool& pool, std::vector<models::KavrenEntry>& entries);

}  // namespace kavren::dict
