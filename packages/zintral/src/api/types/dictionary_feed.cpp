/*
 * Gathers the instantiation of the JSON code for the change feed's record types in one source
 * file.
 */
#include "zintral/api/types/dictionary_feed.hpp"

SUPPORT_JSON_INSTANTIATE(zintral::api::types::ModifiedDictionaryEntriesMetadataArtifact);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::ModifiedDictionaryEntriesMetadata);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::EncryptedModifiedDictionaryEntriesPage);
