// The walk of one language's change feed from its checkpoint: pages of 500,
// applied in transactions of 20, the checkpoint moved after every page.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kavren/dict/dictionaries.hpp"
#include "kavren/events.hpp"
#include "kavren/pool.hpp"
#include "sqlite/native/connection.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/time.hpp"
#include "zintral/api/types/dictionary_entry.hpp"
#include "zintral/api/types/dictionary_feed.hpp"
#include "zintral/caller.hpp"

namespace kavren::dict::checkpoint_worker {

inline constexpr int32_t FEED_SCHEMA_VERSION = 6;
inline constexpr int32_t PAGE_LIMIT = 500;
inline constexpr size_t CHUNK = 20;
inline constexpr int64_t CATCH_UP_THRESHOLD = 20'000;
inline constexpr size_t FULL_PAGE = 500;

using events::FeedRefusal;

// The bookkeeping of one walk.
struct Walk {
  uint64_t entries = 0;
  uint64_t pages = 0;
  support::Instant started;
  bool full_page = false;

  static Walk new_walk(support::Instant started);
};

// A decrypted feed page.
struct Page {
  std::vector<zintral::api::types::ModifiedDictionaryEntry> entries;
  zintral::api::types::ModifiedDictionaryEntriesMetadata metadata;
};

// Decodes, decrypts and parses each item; the first bad one fails the page.
support::Result<Page> open_page(const zintral::api::types::EncryptedModifiedDictionaryEntriesPage& page);

// Walks `language` to the end of its feed. True when the artifact should be
// provisioned instead (the page was more than 20,000 rows behind a newer one).
// Its requests go out with `caller` (the pass's breaker); its clock times a
// catch-up walk.
support::Result<bool> run(KavrenPool pool, const Language& language, const zintral::Caller& caller = {});

// One transaction over at most 20 entries.
support::Result<void> apply_chunk(sqlite::native::Connection& conn, std::string_view lang,
                                  std::span<const zintral::api::types::ModifiedDictionaryEntry> chunk);

bool artifact_is_newer(const zintral::api::types::ModifiedDictionaryEntriesMetadata& metadata,
                       const std::optional<support::Instant>& since, const std::optional<std::string>& since_id);

// A 503 with one of the two refusal codes, anywhere in the chain.
std::optional<FeedRefusal> feed_refusal(const support::Error& error);
void log_refusal(FeedRefusal refusal, std::string_view lang);

}  // namespace kavren::dict::checkpoint_worker
