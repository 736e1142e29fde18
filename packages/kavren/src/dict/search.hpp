// The dictionary search: one query and a language selection give a page of
// entries ranked by how well they matched (exact headword or spelling first,
// then inflected forms, kana readings and romaji keys, prefixes last), with
// spelling suggestions on an empty first page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavren/pool.hpp"
#include "kavren/models/entry.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace kavren::dict {

inline constexpr int32_t DEFAULT_PAGE_SIZE = 20;
// Larger pages are refused: each entry of a page is a blob to decode.
inline constexpr int32_t MAX_PAGE_SIZE = 100;

struct EntryPage {
  std::vector<models::KavrenEntry> entries;
  std::optional<int32_t> next_page;
  std::vector<std::string> suggestions;
  bool operator==(const EntryPage&) const = default;
};

constexpr auto json_record(support::json::tag<EntryPage>) {
  using support::json::field;
  using R = EntryPage;
  return support::json::record<R>("EntryPage", field("entries", &R::entries),
                                  field("next_page", &R::next_page, support::json::null_when_absent),
                                  field("suggestions", &R::suggestions));
}

// `lang` is one language code ("jpn") or a pair key ("eng-jpn"). Pages count
// from 1; a page or size below 1, or a size above MAX_PAGE_SIZE, is refused;
// a page past the last entry is empty. The clock stamps the first-lookup milestone.
// A failure of a damaged dictionary is the caller's to note (artifact::note_damage).
support::Result<EntryPage> read_entries(const KavrenPool& pool, std::string_view lang, std::string_view query,
                                        std::optional<int32_t> page, std::optional<int32_t> per_page,
                                        const support::Clock& clock = support::system_clock());

// `read_entries`, then the "dictionary.search" usage event for a first page.
support::Result<EntryPage> paginate_entries(const KavrenPool& pool, std::string_view lang, std::string_view query,
                                            std::optional<int32_t> page, std::optional<int32_t> per_page,
                                            const support::Clock& clock = support::system_clock());

}  // namespace kavren::dict
