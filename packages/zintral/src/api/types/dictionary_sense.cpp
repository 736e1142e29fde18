/*
 * Gathers the instantiation of the JSON code for the types that make up a sense, from its
 * translated labels, glosses and qualifiers to its example sentences.
 */
#include "zintral/api/types/dictionary_sense.hpp"

SUPPORT_JSON_INSTANTIATE(zintral::api::types::DictionarySensePosTranslations);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::DictionaryTranslationsValueGlossesItem);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::DictionaryTranslationsValueQualifier);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::DictionaryTranslationsValue);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::DictionaryExampleSentence);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::DictionaryExample);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::DictionarySense);
