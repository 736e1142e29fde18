/*
 * Instantiates the JSON support for the three records declared in the header.
 */
#include "zintral/api/types/dictionary_entry.hpp"

SUPPORT_JSON_INSTANTIATE(zintral::api::types::DictionaryRelation);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::DictionaryEntry);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::ModifiedDictionaryEntry);
