// Dictionary entries: inside response bodies, and as the decrypted items of
// the dictionary change feed. Only read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"
#include "zintral/api/types/dictionary_inflection.hpp"
#include "zintral/api/types/dictionary_pronunciation.hpp"
#include "zintral/api/types/dictionary_sense.hpp"
#include "zintral/api/types/dictionary_spelling.hpp"

namespace zintral::api::types {

// The two language enumerations have the same values but are separate scoped types, so moving a
// language from one entry type to the other needs an explicit conversion. A new language has to be
// added to both, along with its text.
enum class DictionaryEntryLang { Eng, Jpn };
enum class ModifiedDictionaryEntryLang { Eng, Jpn };
// The order of the texts follows the enumerators: Eng is "eng", Jpn is "jpn".
constexpr auto json_enum(support::json::tag<DictionaryEntryLang>) {
  return support::json::texts<DictionaryEntryLang>("eng", "jpn");
}
constexpr auto json_enum(support::json::tag<ModifiedDictionaryEntryLang>) {
  return support::json::texts<ModifiedDictionaryEntryLang>("eng", "jpn");
}
// Reads the same table as the JSON form, so changing a text there changes both what is displayed
// and what is parsed.
constexpr std::string_view to_string(DictionaryEntryLang l) { return support::json::enum_text(l); }
constexpr std::string_view to_string(ModifiedDictionaryEntryLang l) { return support::json::enum_text(l); }

// Refers to the other entry by id and repeats its headword, rather than holding a DictionaryEntry,
// so entries that relate to each other do not nest without end.
struct DictionaryRelation {
  support::Uuid entry_id;
  std::string headword;
  int32_t homograph = 0;
  std::string kind;
  std::string pos;
  support::Uuid sense_id;
  bool operator==(const DictionaryRelation&) const = default;
};

struct DictionaryEntry {
  // Optional, so an entry without a rank stays distinct from one whose rank is 0.
  std::optional<int32_t> frequency_rank;
  std::string headword;
  support::Uuid id;
  std::vector<DictionaryInflection> inflections;
  DictionaryEntryLang lang{};
  std::vector<DictionaryPronunciation> pronunciations;
  std::vector<DictionaryRelation> relations;
  std::vector<DictionarySense> senses;
  std::vector<DictionarySpelling> spellings;
  support::Instant updated_at;
  // Compares the lists element by element, so two entries with the same senses in a different
  // order are unequal.
  bool operator==(const DictionaryEntry&) const = default;
};

// A copy is a deep copy: plain values all the way down.
struct ModifiedDictionaryEntry {
  // The one member that DictionaryEntry lacks; the other ten match it in name and, apart from
  // lang, in type. A change to the shared members belongs in both structs and both json_record
  // functions.
  std::optional<support::Instant> deleted_at;
  std::optional<int32_t> frequency_rank;
  std::string headword;
  support::Uuid id;
  std::vector<DictionaryInflection> inflections;
  ModifiedDictionaryEntryLang lang{};
  std::vector<DictionaryPronunciation> pronunciations;
  std::vector<DictionaryRelation> relations;
  std::vector<DictionarySense> senses;
  std::vector<DictionarySpelling> spellings;
  support::Instant updated_at;
  bool operator==(const ModifiedDictionaryEntry&) const = default;
};

constexpr auto json_record(support::json::tag<DictionaryRelation>) {
  using support::json::field;
  using R = DictionaryRelation;
  return support::json::record<R>("DictionaryRelation", field("entry_id", &R::entry_id),
                                  field("headword", &R::headword), field("homograph", &R::homograph),
                                  field("kind", &R::kind), field("pos", &R::pos), field("sense_id", &R::sense_id));
}
constexpr auto json_record(support::json::tag<DictionaryEntry>) {
  using support::json::field;
  using R = DictionaryEntry;
  // A short local name for the option given to relations and spellings. Inflections,
  // pronunciations and senses are listed without it, so they do not share that leniency.
  constexpr auto empty = support::json::defaults_to_empty;
  return support::json::record<R>(
      "DictionaryEntry", field("frequency_rank", &R::frequency_rank), field("headword", &R::headword),
      field("id", &R::id), field("inflections", &R::inflections), field("lang", &R::lang),
      field("pronunciations", &R::pronunciations), field("relations", &R::relations, empty),
      field("senses", &R::senses), field("spellings", &R::spellings, empty), field("updated_at", &R::updated_at));
}
constexpr auto json_record(support::json::tag<ModifiedDictionaryEntry>) {
  using support::json::field;
  using R = ModifiedDictionaryEntry;
  // The same two lists carry the option as in DictionaryEntry; keep them in step so that both
  // forms of an entry accept the same input.
  constexpr auto empty = support::json::defaults_to_empty;
  return support::json::record<R>(
      "ModifiedDictionaryEntry", field("deleted_at", &R::deleted_at), field("frequency_rank", &R::frequency_rank),
      field("headword", &R::headword), field("id", &R::id), field("inflections", &R::inflections),
      field("lang", &R::lang), field("pronunciations", &R::pronunciations),
      field("relations", &R::relations, empty), field("senses", &R::senses),
      field("spellings", &R::spellings, empty), field("updated_at", &R::updated_at));
}

}  // namespace zintral::api::types

// The list matches the SUPPORT_JSON_INSTANTIATE lines in the source file; a record added here
// needs its counterpart there.
SUPPORT_JSON_EXTERN(zintral::api::types::DictionaryRelation);
SUPPORT_JSON_EXTERN(zintral::api::types::DictionaryEntry);
SUPPORT_JSON_EXTERN(zintral::api::types::ModifiedDictionaryEntry);
