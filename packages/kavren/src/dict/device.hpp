// The stored entry document: one entry as compact JSON, shared with the
// server (the dictionary artifact carries its blobs in this very form).
// Also the conversion of a changed entry from the server into it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"
#include "zintral/api/types/dictionary_entry.hpp"

namespace kavren::dict::device {

// Serves both kinds of pronunciation. `gender` is the JSON text of the server's enum value, not
// the enum itself. The converters fill this struct and those below by position, so members must
// not be reordered without changing them too.
struct DeviceSound {
  std::string voice;
  std::string key;
  std::string gender;
  // Compares member by member, as in all the structs here. Vectors are equal only in the same
  // order, so the same sounds in another order make a different document.
  bool operator==(const DeviceSound&) const = default;
};

// Has no `homograph` of its own, unlike DevicePronunciation, because the inflection around it
// carries one.
struct DeviceInflectionPronunciation {
  std::optional<std::string> ipa;
  std::optional<std::string> reading;
  std::optional<std::string> dialect;
  // Optional, so that an absent accent stays distinct from an accent of 0.
  std::optional<int32_t> accent;
  std::vector<DeviceSound> sounds;
  bool operator==(const DeviceInflectionPronunciation&) const = default;
};

// `polarity` and `tone` are enum values turned into text, and empty when the server sent none;
// `pos` is copied as it came.
struct DeviceInflection {
  std::string form;
  std::string text;
  // The number sits on the parts (inflections, senses, pronunciations, relations, spellings), not
  // on the entry, so the parts of one entry may differ in it.
  int32_t homograph = 0;
  std::optional<std::string> polarity;
  std::optional<std::string> tone;
  std::string pos;
  std::vector<DeviceInflectionPronunciation> pronunciations;
  bool operator==(const DeviceInflection&) const = default;
};

// `readings` is a list belonging to this one gloss; with no readings it is empty, not absent.
struct DeviceGloss {
  std::string text;
  std::vector<std::string> readings;
  bool operator==(const DeviceGloss&) const = default;
};

// A struct around a single string, because the document holds an object here: {"text":"..."}.
// Replacing it with a bare string would change the stored form.
struct DeviceQualifier {
  std::string text;
  bool operator==(const DeviceQualifier&) const = default;
};

// What one language has for a sense. The language itself is not repeated here; it is the key in
// DeviceTranslations.
struct DeviceTranslation {
  std::vector<DeviceGloss> glosses;
  std::optional<DeviceQualifier> qualifier;
  bool operator==(const DeviceTranslation&) const = default;
};

// Each sentence names its own language, so an example needs no fixed pair of languages.
struct DeviceExampleSentence {
  std::string lang;
  std::string text;
  bool operator==(const DeviceExampleSentence&) const = default;
};

// Wraps the list so that each example is an object with a "sentences" key rather than a bare
// array.
struct DeviceExample {
  std::vector<DeviceExampleSentence> sentences;
  bool operator==(const DeviceExample&) const = default;
};

// Nothing may depend on the order of `translations`.
using DeviceTranslations = std::map<std::string, DeviceTranslation>;

// `id` is the text form of the server's id, the same form DeviceRelation uses for `sense_id`.
struct DeviceSense {
  std::string id;
  std::string pos;
  std::string definition;
  int32_t homograph = 0;
  // A sorted map, so equality does not depend on the order in which languages were inserted.
  DeviceTranslations translations;
  std::vector<DeviceExample> examples;
  bool operator==(const DeviceSense&) const = default;
};

// Hangs directly on the entry and therefore carries its own `homograph`; the other members match
// DeviceInflectionPronunciation.
struct DevicePronunciation {
  int32_t homograph = 0;
  std::optional<std::string> ipa;
  std::optional<std::string> reading;
  std::optional<std::string> dialect;
  std::optional<int32_t> accent;
  std::vector<DeviceSound> sounds;
  bool operator==(const DevicePronunciation&) const = default;
};

// Refers to another record by id text alone. Nothing here checks that `entry_id` or `sense_id` is
// stored locally, so a reader must expect a miss.
struct DeviceRelation {
  std::string sense_id;
  int32_t homograph = 0;
  std::string pos;
  std::string kind;
  std::string headword;
  std::string entry_id;
  bool operator==(const DeviceRelation&) const = default;
};

// Two fixed languages as members, in contrast to DeviceTranslations, which takes any language as a
// key. A third would need a member, a field in its record description and a value in `spelling`.
struct DeviceLabelTranslations {
  std::optional<std::string> eng;
  std::optional<std::string> jpn;
  bool operator==(const DeviceLabelTranslations&) const = default;
};

// `inflection_texts` holds plain strings, not references into the entry's `inflections`.
struct DeviceSpelling {
  int32_t homograph = 0;
  std::string text;
  std::string label;
  DeviceLabelTranslations label_translations;
  std::vector<std::string> inflection_texts;
  bool operator==(const DeviceSpelling&) const = default;
};

// The root of the document. `id` is the same text that the `uuid` column is matched with. There is
// no time of change in here, so two documents can be equal although the server's `updated_at`
// differs.
struct DeviceEntry {
  std::string id;
  std::string lang;
  std::string headword;
  // Absent means no rank and is written as null; it is never replaced by 0.
  std::optional<int32_t> frequency_rank;
  std::vector<DeviceInflection> inflections;
  std::vector<DeviceSense> senses;
  std::vector<DevicePronunciation> pronunciations;
  std::vector<DeviceRelation> relations;
  std::vector<DeviceSpelling> spellings;
  bool operator==(const DeviceEntry&) const = default;
};

// The compact JSON text of the document.
std::string write_entry(const DeviceEntry& entry);
// Reads one document; the error text ends in " at line L column C".
support::Result<DeviceEntry> read_entry(std::span<const uint8_t> bytes);

// ---- from the server's record ----------------------------------------------

namespace wire = zintral::api::types;

// Copies everything it keeps, so the result does not depend on the record's lifetime. It returns a
// plain value, not a Result: there is no failure for the caller to handle.
DeviceEntry from_cendra_entry(const wire::ModifiedDictionaryEntry& entry);
DeviceInflection inflection(const wire::DictionaryInflection& inflection);
DevicePronunciation pronunciation(const wire::DictionaryPronunciation& pronunciation);
DeviceSense sense(const wire::DictionarySense& sense);
DeviceRelation relation(const wire::DictionaryRelation& relation);
DeviceSpelling spelling(const wire::DictionarySpelling& spelling);
// Overloaded on the server's type, since the sounds of pronunciations and of inflections arrive as
// two different ones.
DeviceSound sound(const wire::DictionarySound& sound);
DeviceSound sound(const wire::DictionaryInflectionSound& sound);

// ---- record descriptions ---------------------------------------------------

constexpr auto json_record(support::json::tag<DeviceSound>) {
  using support::json::field;
  using R = DeviceSound;
  // The tag parameter has no name because only its type matters: it selects the description for
  // one struct. The quoted strings are the keys in the stored JSON, so renaming one breaks the
  // match with blobs already written and with the server's, while renaming a member does not.
  return support::json::record<R>("DeviceSound", field("voice", &R::voice), field("key", &R::key),
                                  field("gender", &R::gender));
}
constexpr auto json_record(support::json::tag<DeviceInflectionPronunciation>) {
  using support::json::field;
  using R = DeviceInflectionPronunciation;
  // The mark for optional members: an absent `ipa` appears as "ipa":null instead of being left
  // out. `sounds` is a plain vector and does not take it.
  constexpr auto null = support::json::null_when_absent;
  return support::json::record<R>("DeviceInflectionPronunciation", field("ipa", &R::ipa, null),
                                  field("reading", &R::reading, null), field("dialect", &R::dialect, null),
                                  field("accent", &R::accent, null), field("sounds", &R::sounds));
}
constexpr auto json_record(support::json::tag<DeviceInflection>) {
  using support::json::field;
  using R = DeviceInflection;
  // Only `polarity` and `tone` are optional in this record, so only they take the mark.
  constexpr auto null = support::json::null_when_absent;
  return support::json::record<R>("DeviceInflection", field("form", &R::form), field("text", &R::text),
                                  field("homograph", &R::homograph), field("polarity", &R::polarity, null),
                                  field("tone", &R::tone, null), field("pos", &R::pos),
                                  field("pronunciations", &R::pronunciations));
}
constexpr auto json_record(support::json::tag<DeviceGloss>) {
  using support::json::field;
  using R = DeviceGloss;
  return support::json::record<R>("DeviceGloss", field("text", &R::text), field("readings", &R::readings));
}
constexpr auto json_record(support::json::tag<DeviceQualifier>) {
  using support::json::field;
  using R = DeviceQualifier;
  return support::json::record<R>("DeviceQualifier", field("text", &R::text));
}
constexpr auto json_record(support::json::tag<DeviceTranslation>) {
  using support::json::field;
  using R = DeviceTranslation;
  // A translation without a qualifier carries "qualifier":null beside its glosses.
  return support::json::record<R>("DeviceTranslation", field("glosses", &R::glosses),
                                  field("qualifier", &R::qualifier, support::json::null_when_absent));
}
constexpr auto json_record(support::json::tag<DeviceExampleSentence>) {
  using support::json::field;
  using R = DeviceExampleSentence;
  return support::json::record<R>("DeviceExampleSentence", field("lang", &R::lang), field("text", &R::text));
}
constexpr auto json_record(support::json::tag<DeviceExample>) {
  using support::json::field;
  using R = DeviceExample;
  return support::json::record<R>("DeviceExample", field("sentences", &R::sentences));
}
constexpr auto json_record(support::json::tag<DeviceSense>) {
  using support::json::field;
  using R = DeviceSense;
  // No member of a sense is optional, so no field is marked; missing translations or examples are
  // empty containers.
  return support::json::record<R>("DeviceSense", field("id", &R::id), field("pos", &R::pos),
                                  field("definition", &R::definition), field("homograph", &R::homograph),
                                  field("translations", &R::translations), field("examples", &R::examples));
}
constexpr auto json_record(support::json::tag<DevicePronunciation>) {
  using support::json::field;
  using R = DevicePronunciation;
  constexpr auto null = support::json::null_when_absent;
  // The four optional values take the mark as in the inflection's pronunciation; `homograph` is a
  // plain number.
  return support::json::record<R>("DevicePronunciation", field("homograph", &R::homograph),
                                  field("ipa", &R::ipa, null), field("reading", &R::reading, null),
                                  field("dialect", &R::dialect, null), field("accent", &R::accent, null),
                                  field("sounds", &R::sounds));
}
constexpr auto json_record(support::json::tag<DeviceRelation>) {
  using support::json::field;
  using R = DeviceRelation;
  // Both ids are strings by now, turned into text by `relation`, so no id type has to be described
  // for JSON.
  return support::json::record<R>("DeviceRelation", field("sense_id", &R::sense_id),
                                  field("homograph", &R::homograph), field("pos", &R::pos),
                                  field("kind", &R::kind), field("headword", &R::headword),
                                  field("entry_id", &R::entry_id));
}
// The one record whose absent values are left out rather than written as null.
constexpr auto json_record(support::json::tag<DeviceLabelTranslations>) {
  using support::json::field;
  using R = DeviceLabelTranslations;
  // With only an English label the object is {"eng":"..."}, and with neither it is {}. Adding the
  // null mark here would change the stored form.
  return support::json::record<R>("DeviceLabelTranslations", field("eng", &R::eng), field("jpn", &R::jpn));
}
constexpr auto json_record(support::json::tag<DeviceSpelling>) {
  using support::json::field;
  using R = DeviceSpelling;
  // `label_translations` itself is not optional: a spelling without translated labels still has
  // the object, only without keys.
  return support::json::record<R>("DeviceSpelling", field("homograph", &R::homograph), field("text", &R::text),
                                  field("label", &R::label), field("label_translations", &R::label_translations),
                                  field("inflection_texts", &R::inflection_texts));
}
constexpr auto json_record(support::json::tag<DeviceEntry>) {
  using support::json::field;
  using R = DeviceEntry;
  // A member added to DeviceEntry needs a field here as well. Without it the value would be
  // compared by operator== but not described for JSON, so a document read back would no longer
  // equal the one written.
  return support::json::record<R>(
      "DeviceEntry", field("id", &R::id), field("lang", &R::lang), field("headword", &R::headword),
      field("frequency_rank", &R::frequency_rank, support::json::null_when_absent),
      field("inflections", &R::inflections), field("senses", &R::senses),
      field("pronunciations", &R::pronunciations), field("relations", &R::relations),
      field("spellings", &R::spellings));
}

}  // namespace kavren::dict::device

// Matched one for one by the SUPPORT_JSON_INSTANTIATE lines in device.cpp. The lines stand outside
// the namespace and therefore spell each type in full.
SUPPORT_JSON_EXTERN(kavren::dict::device::DeviceSound);
SUPPORT_JSON_EXTERN(kavren::dict::device::DeviceInflectionPronunciation);
SUPPORT_JSON_EXTERN(kavren::dict::device::DeviceInflection);
SUPPORT_JSON_EXTERN(kavren::dict::device::DeviceGloss);
SUPPORT_JSON_EXTERN(kavren::dict::device::DeviceQualifier);
SUPPORT_JSON_EXTERN(kavren::dict::device::DeviceTranslation);
SUPPORT_JSON_EXTERN(kavren::dict::device::DeviceExampleSentence);
SUPPORT_JSON_EXTERN(kavren::dict::device::DeviceExample);
SUPPORT_JSON_EXTERN(kavren::dict::device::DeviceSense);
SUPPORT_JSON_EXTERN(kavren::dict::device::DevicePronunciation);
SUPPORT_JSON_EXTERN(kavren::dict::device::DeviceRelation);
SUPPORT_JSON_EXTERN(kavren::dict::device::DeviceLabelTranslations);
SUPPORT_JSON_EXTERN(kavren::dict::device::DeviceSpelling);
SUPPORT_JSON_EXTERN(kavren::dict::device::DeviceEntry);
