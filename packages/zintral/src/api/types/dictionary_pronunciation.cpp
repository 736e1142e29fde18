/*
 * Gathers the instantiation of the JSON code for sounds and pronunciations, both of entries and of
 * inflected forms.
 */
#include "zintral/api/types/dictionary_pronunciation.hpp"

SUPPORT_JSON_INSTANTIATE(zintral::api::types::DictionarySound);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::DictionaryInflectionSound);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::DictionaryPronunciation);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::DictionaryInflectionPronunciation);
