// A page of a dictionary change feed: encrypted items, cursors, the count
// still to come and the artifact on offer. Only read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace zintral::api::types {

// The Base64 text of one encrypted changed entry; its content is not checked.
using EncryptedModifiedDictionaryEntry = std::string;

// The comparison covers both members, so the same id with a later updated_at counts as a different
// artifact.
struct ModifiedDictionaryEntriesMetadataArtifact {
  support::Uuid id;
  support::Instant updated_at;
  bool operator==(const ModifiedDictionaryEntriesMetadataArtifact&) const = default;
};

// The cursors, the artifact and the count are optional, so a missing value stays distinct from an
// empty text or a zero: remaining may hold 0, or hold nothing.
struct ModifiedDictionaryEntriesMetadata {
  std::optional<std::string> after;
  std::optional<ModifiedDictionaryEntriesMetadataArtifact> artifact;
  std::optional<std::string> before;
  // A plain number that starts at 0, so a metadata value built in code has a defined limit before
  // it is filled.
  int32_t limit = 0;
  std::optional<int64_t> remaining;
  bool operator==(const ModifiedDictionaryEntriesMetadata&) const = default;
};

// Equality depends on the order of entries: two pages with the same texts in another order are
// unequal.
struct EncryptedModifiedDictionaryEntriesPage {
  std::vector<EncryptedModifiedDictionaryEntry> entries;
  ModifiedDictionaryEntriesMetadata metadata;
  bool operator==(const EncryptedModifiedDictionaryEntriesPage&) const = default;
};

// The tag carries the type that selects this overload, and argument-dependent lookup finds the
// function through that type's namespace, so it has to stay in the namespace of its record. The
// strings are the JSON keys and are independent of the member names: renaming a member does not
// rename its key.
constexpr auto json_record(support::json::tag<ModifiedDictionaryEntriesMetadataArtifact>) {
  using support::json::field;
  using R = ModifiedDictionaryEntriesMetadataArtifact;
  return support::json::record<R>("ModifiedDictionaryEntriesMetadataArtifact", field("id", &R::id),
                                  field("updated_at", &R::updated_at));
}
constexpr auto json_record(support::json::tag<ModifiedDictionaryEntriesMetadata>) {
  using support::json::field;
  using R = ModifiedDictionaryEntriesMetadata;
  return support::json::record<R>("ModifiedDictionaryEntriesMetadata", field("after", &R::after),
                                  field("artifact", &R::artifact), field("before", &R::before),
                                  field("limit", &R::limit), field("remaining", &R::remaining));
}
// The metadata is a nested record under its own key, so its cursors are not keys of the page
// itself.
constexpr auto json_record(support::json::tag<EncryptedModifiedDictionaryEntriesPage>) {
  using support::json::field;
  using R = EncryptedModifiedDictionaryEntriesPage;
  return support::json::record<R>("EncryptedModifiedDictionaryEntriesPage", field("entries", &R::entries),
                                  field("metadata", &R::metadata));
}

}  // namespace zintral::api::types

// These names match the instantiation lines in dictionary_feed.cpp; a record added here needs its
// line there too.
SUPPORT_JSON_EXTERN(zintral::api::types::ModifiedDictionaryEntriesMetadataArtifact);
SUPPORT_JSON_EXTERN(zintral::api::types::ModifiedDictionaryEntriesMetadata);
SUPPORT_JSON_EXTERN(zintral::api::types::EncryptedModifiedDictionaryEntriesPage);
