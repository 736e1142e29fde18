/*
 * Gathers the instantiation of the JSON code for inflected forms and their form translations.
 */
#include "zintral/api/types/dictionary_inflection.hpp"

SUPPORT_JSON_INSTANTIATE(zintral::api::types::DictionaryInflectionFormTranslations);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::DictionaryInflection);
