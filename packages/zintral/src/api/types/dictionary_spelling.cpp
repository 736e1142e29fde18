/*
 * Gathers the instantiation of the JSON code for spellings and their label translations.
 */
#include "zintral/api/types/dictionary_spelling.hpp"

SUPPORT_JSON_INSTANTIATE(zintral::api::types::DictionarySpellingLabelTranslations);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::DictionarySpelling);
