// Dictionary entries as the store and the page see them: the `entries` row,
// the values of a new row, and the page's entry tree built from a stored
// document (child ids are positions in the parent's list).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavren/dict/device.hpp"
#include "sqlite/native/connection.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace kavren::models {

// One row of `entries`; `updated_at` in microseconds since the Unix epoch.
struct Entry {
  // Keep the member order: `FromRow<Entry>` at the end of the header fills this struct by
  // position. `id`, `updated_at` and the three strings could trade places with a neighbour of the
  // same type without a compile error.
  int64_t id = 0;
  std::string uuid;
  std::string lang;
  std::string headword;
  int64_t updated_at = 0;
  // An absent rank is kept apart from a rank of 0, so test for presence before reading the number.
  std::optional<int32_t> frequency_rank;
  // Compares all six members, `updated_at` included, so two reads of one row differ once its
  // timestamp has moved.
  bool operator==(const Entry&) const = default;
};

// The values of a new `entries` row, in column order.
struct CreateEntryChangeset {
  // The members of `Entry` without `id`, in the same order. A column added to one of the two
  // structs normally has to be added to the other, and to both row readers.
  std::string uuid;
  std::string lang;
  std::string headword;
  int64_t updated_at = 0;
  std::optional<int32_t> frequency_rank;
  bool operator==(const CreateEntryChangeset&) const = default;
};

// The card shown beside an entry.
struct KavrenEntryCard {
  // Declared ahead of `KavrenEntry` because `std::optional<KavrenEntryCard>` there needs the
  // complete type.
  std::string id;
  std::string status;
  // A `support::Instant`, not the raw microsecond count that `Entry::updated_at` holds; convert
  // before comparing the two.
  support::Instant inserted_at;
  std::optional<std::string> notes;
  std::optional<std::string> original_url;
  std::optional<std::string> original_page_title;
  std::optional<std::string> original_sentence;
  bool operator==(const KavrenEntryCard&) const = default;
};

// A sound under an inflection's pronunciation. It is built from the same `DeviceSound` type as
// `KavrenSound`, but it is a type of its own because its parent key has another name, in the
// struct and in the JSON. A change to the shared members usually belongs in both.
struct KavrenInflectionSound {
  int32_t id = 0;
  // Repeats the parent's `id`. As ids are positions, the number is unique just within one
  // inflection: the first pronunciations of two inflections carry the same one.
  int32_t inflection_pronunciation_id = 0;
  std::string voice;
  std::string key;
  int32_t sequence = 0;
  std::string gender;
  std::string mp3_url;
  // The caller passes the parent's id and the sound's place in the list, so the parent has to be
  // numbered before its sounds are built.
  static KavrenInflectionSound from_device(const dict::device::DeviceSound& sound,
                                           int32_t inflection_pronunciation_id, int32_t position);
  bool operator==(const KavrenInflectionSound&) const = default;
};

// The middle level of inflection, pronunciation, sound. It differs from `KavrenPronunciation` in
// pointing to an inflection by number, where the other points to the entry by string and carries a
// homograph number.
struct KavrenInflectionPronunciation {
  int32_t id = 0;
  int32_t inflection_id = 0;
  // The four optional members are independent of each other; the type allows a pronunciation with
  // none of them set.
  std::optional<std::string> ipa;
  std::optional<std::string> reading;
  std::optional<std::string> dialect;
  std::optional<int32_t> accent;
  std::vector<KavrenInflectionSound> sounds;
  static KavrenInflectionPronunciation from_device(const dict::device::DeviceInflectionPronunciation& p,
                                                   int32_t inflection_id, int32_t position);
  bool operator==(const KavrenInflectionPronunciation&) const = default;
};

// One inflected form of the entry. `id` is a position and so a number, while `entry_id` is a
// string like `KavrenEntry::id`; the two kinds of id can't be mixed.
struct KavrenInflection {
  int32_t id = 0;
  std::string entry_id;
  std::string form;
  std::string text;
  int32_t homograph = 0;
  std::optional<std::string> polarity;
  std::optional<std::string> tone;
  std::string pos;
  // Has the type that `form::form_translations` returns, with three cases to tell apart: a key
  // with a label, a key whose label is absent (form not in the table), and no key at all (language
  // without a table). For "plural" in "eng" that function gives {"jpn": "複数形"}.
  std::map<std::string, std::optional<std::string>> form_translations;
  // A sort key, not a position. In the form tables the keys rise in tens, such as 50 for the
  // English "plural", and `UNKNOWN_FORM_SEQUENCE` stands after them all.
  int32_t form_sequence = 0;
  std::vector<KavrenInflectionPronunciation> pronunciations;
  // Takes the entry's language as well as its id, since the form lookups need a language beside
  // the form name.
  static KavrenInflection from_device(const dict::device::DeviceInflection& inflection, std::string_view entry_id,
                                      std::string_view entry_lang, int32_t position);
  bool operator==(const KavrenInflection&) const = default;
};

// The entry-level counterpart of `KavrenInflectionSound`: the same members apart from the parent
// key, here `pronunciation_id`.
struct KavrenSound {
  int32_t id = 0;
  int32_t pronunciation_id = 0;
  std::string voice;
  std::string key;
  int32_t sequence = 0;
  std::string gender;
  std::string mp3_url;
  static KavrenSound from_device(const dict::device::DeviceSound& sound, int32_t pronunciation_id,
                                 int32_t position);
  bool operator==(const KavrenSound&) const = default;
};

// Pronunciation of the entry itself. `homograph` is a plain number that also appears on
// inflections, senses, relations and spellings, so parts of one entry can be matched on it without
// any pointer between them.
struct KavrenPronunciation {
  int32_t id = 0;
  std::string entry_id;
  int32_t homograph = 0;
  std::optional<std::string> ipa;
  std::optional<std::string> reading;
  std::optional<std::string> dialect;
  std::optional<int32_t> accent;
  std::vector<KavrenSound> sounds;
  static KavrenPronunciation from_device(const dict::device::DevicePronunciation& p, std::string_view entry_id,
                                         int32_t position);
  bool operator==(const KavrenPronunciation&) const = default;
};

// Has no `from_device`, unlike the sounds and pronunciations, so whoever builds the surrounding
// `KavrenTranslation` must set `id` and `sense_id`. `sense_id` is a string because senses, unlike
// glosses, carry string ids.
struct KavrenGloss {
  int32_t id = 0;
  std::string sense_id;
  std::string lang;
  std::string text;
  std::vector<std::string> readings;
  bool operator==(const KavrenGloss&) const = default;
};

// Has no id of its own: a translation holds at most one qualifier, so `sense_id` and `lang` are
// enough to place it. It must be complete before `KavrenTranslation`, which keeps it in a
// `std::optional`.
struct KavrenQualifier {
  std::string sense_id;
  std::string lang;
  std::string text;
  bool operator==(const KavrenQualifier&) const = default;
};

// A value in the `KavrenSense::translations` map. It carries no language itself; its glosses and
// its qualifier each do.
struct KavrenTranslation {
  std::optional<KavrenQualifier> qualifier;
  std::vector<KavrenGloss> glosses;
  bool operator==(const KavrenTranslation&) const = default;
};

// `example_id` repeats the `id` of the enclosing `KavrenExample`, itself a position, so it
// identifies an example only together with that example's `sense_id`.
struct KavrenExampleSentence {
  int32_t id = 0;
  int32_t example_id = 0;
  std::string lang;
  std::string text;
  bool operator==(const KavrenExampleSentence&) const = default;
};

// Joins the two id styles: its own `id` is a number given by position, and its `sense_id` is the
// string id of the sense that holds it.
struct KavrenExample {
  int32_t id = 0;
  std::string sense_id;
  std::vector<KavrenExampleSentence> sentences;
  static KavrenExample from_device(const dict::device::DeviceExample& example, std::string_view sense_id,
                                   int32_t position);
  bool operator==(const KavrenExample&) const = default;
};

// A sense carries a string `id`, which is why its `from_device` takes no position, unlike those of
// inflections and pronunciations. The examples, glosses and qualifiers under it repeat that string
// as `sense_id`, so changing it means changing them too.
struct KavrenSense {
  std::string id;
  std::string entry_id;
  int32_t homograph = 0;
  std::string pos;
  std::string definition;
  // `std::map` iterates in key order whatever the order of insertion, so equal senses list their
  // translations alike.
  std::map<std::string, KavrenTranslation> translations;
  std::vector<KavrenExample> examples;
  std::map<std::string, std::optional<std::string>> pos_translations;
  static KavrenSense from_device(const dict::device::DeviceSense& sense, std::string_view entry_id,
                                 std::string_view entry_lang);
  bool operator==(const KavrenSense&) const = default;
};

// Refers to a headword and entry by value, not by pointer, so it can name an entry that isn't
// loaded. `from_device` gets neither an entry id nor a position, so the ids can come only from the
// device relation.
struct KavrenRelation {
  std::string sense_id;
  int32_t homograph = 0;
  std::string pos;
  std::string kind;
  std::string headword;
  std::string entry_id;
  static KavrenRelation from_device(const dict::device::DeviceRelation& relation);
  bool operator==(const KavrenRelation&) const = default;
};

// Has neither an id nor an entry id; it is placed only by its `homograph` and its place in
// `KavrenEntry::spellings`. `from_device` takes the entry's language but no position.
struct KavrenSpelling {
  int32_t homograph = 0;
  std::string text;
  std::string label;
  std::map<std::string, std::optional<std::string>> label_translations;
  std::vector<std::string> inflection_texts;
  static KavrenSpelling from_device(const dict::device::DeviceSpelling& spelling, std::string_view entry_lang);
  bool operator==(const KavrenSpelling&) const = default;
};

// The root of the tree. Children are held by value and point upwards through ids, so copying an
// entry copies the whole tree and moving it leaves nothing dangling. The ids are not kept in step
// automatically: changing `id` here leaves the old value in the children's `entry_id`.
struct KavrenEntry {
  std::string id;
  std::string lang;
  std::string headword;
  std::optional<int32_t> frequency_rank;
  std::optional<KavrenEntryCard> card;
  std::vector<KavrenInflection> inflections;
  std::vector<KavrenSense> senses;
  std::vector<KavrenPronunciation> pronunciations;
  std::vector<KavrenRelation> relations;
  std::vector<KavrenSpelling> spellings;
  static KavrenEntry from_device(const dict::device::DeviceEntry& entry);
  // A deep comparison: the vectors compare element by element and in order, so the same senses in
  // another order make two entries unequal.
  bool operator==(const KavrenEntry&) const = default;
};

// `SOUND_ORIGIN` + "/" + key, nothing encoded.
std::string sound_url(std::string_view key);

// `Entry` from a row whose columns carry the six field names, in any order.
support::Result<Entry> read_entry_by_name(const sqlite::native::Statement& st);

// ---- JSON writers ----------------------------------------------------------

constexpr auto json_record(support::json::tag<KavrenEntryCard>) {
  using support::json::field;
  using R = KavrenEntryCard;
  // Passed for each `std::optional` member of the card and for no other; a new optional member
  // needs it too to be treated like the rest. The JSON keys are string literals, so renaming a
  // member leaves the key as it is.
  constexpr auto null = support::json::null_when_absent;
  return support::json::record<R>("KavrenEntryCard", field("id", &R::id), field("status", &R::status),
                                  field("inserted_at", &R::inserted_at), field("notes", &R::notes, null),
                                  field("original_url", &R::original_url, null),
                                  field("original_page_title", &R::original_page_title, null),
                                  field("original_sentence", &R::original_sentence, null));
}
// The tag's template argument makes `kavren::models` an associated namespace, so an unqualified
// `json_record` call finds the overload by argument-dependent lookup. Moving these functions to
// another namespace would break that.
constexpr auto json_record(support::json::tag<KavrenInflectionSound>) {
  using support::json::field;
  using R = KavrenInflectionSound;
  return support::json::record<R>("KavrenInflectionSound", field("id", &R::id),
                                  field("inflection_pronunciation_id", &R::inflection_pronunciation_id),
                                  field("voice", &R::voice), field("key", &R::key), field("sequence", &R::sequence),
                                  field("gender", &R::gender), field("mp3_url", &R::mp3_url));
}
constexpr auto json_record(support::json::tag<KavrenInflectionPronunciation>) {
  using support::json::field;
  using R = KavrenInflectionPronunciation;
  constexpr auto null = support::json::null_when_absent;
  // `sounds` goes without the null marker because it is a vector: with no sounds it is empty,
  // never absent.
  return support::json::record<R>("KavrenInflectionPronunciation", field("id", &R::id),
                                  field("inflection_id", &R::inflection_id), field("ipa", &R::ipa, null),
                                  field("reading", &R::reading, null), field("dialect", &R::dialect, null),
                                  field("accent", &R::accent, null), field("sounds", &R::sounds));
}
constexpr auto json_record(support::json::tag<KavrenInflection>) {
  using support::json::field;
  using R = KavrenInflection;
  constexpr auto null = support::json::null_when_absent;
  // The marker is given to `polarity` and `tone` but not to `form_translations`: there the
  // optionals are the map's values, not the member itself.
  return support::json::record<R>(
      "KavrenInflection", field("id", &R::id), field("entry_id", &R::entry_id), field("form", &R::form),
      field("text", &R::text), field("homograph", &R::homograph), field("polarity", &R::polarity, null),
      field("tone", &R::tone, null), field("pos", &R::pos), field("form_translations", &R::form_translations),
      field("form_sequence", &R::form_sequence), field("pronunciations", &R::pronunciations));
}
constexpr auto json_record(support::json::tag<KavrenSound>) {
  using support::json::field;
  using R = KavrenSound;
  return support::json::record<R>("KavrenSound", field("id", &R::id), field("pronunciation_id", &R::pronunciation_id),
                                  field("voice", &R::voice), field("key", &R::key), field("sequence", &R::sequence),
                                  field("gender", &R::gender), field("mp3_url", &R::mp3_url));
}
constexpr auto json_record(support::json::tag<KavrenPronunciation>) {
  using support::json::field;
  using R = KavrenPronunciation;
  constexpr auto null = support::json::null_when_absent;
  return support::json::record<R>("KavrenPronunciation", field("id", &R::id), field("entry_id", &R::entry_id),
                                  field("homograph", &R::homograph), field("ipa", &R::ipa, null),
                                  field("reading", &R::reading, null), field("dialect", &R::dialect, null),
                                  field("accent", &R::accent, null), field("sounds", &R::sounds));
}
constexpr auto json_record(support::json::tag<KavrenGloss>) {
  using support::json::field;
  using R = KavrenGloss;
  return support::json::record<R>("KavrenGloss", field("id", &R::id), field("sense_id", &R::sense_id),
                                  field("lang", &R::lang), field("text", &R::text), field("readings", &R::readings));
}
constexpr auto json_record(support::json::tag<KavrenQualifier>) {
  using support::json::field;
  using R = KavrenQualifier;
  return support::json::record<R>("KavrenQualifier", field("sense_id", &R::sense_id), field("lang", &R::lang),
                                  field("text", &R::text));
}
constexpr auto json_record(support::json::tag<KavrenTranslation>) {
  using support::json::field;
  using R = KavrenTranslation;
  // `qualifier` is the one optional whose value is a record of its own here, so its writer is
  // `json_record` for `KavrenQualifier` above.
  return support::json::record<R>("KavrenTranslation",
                                  field("qualifier", &R::qualifier, support::json::null_when_absent),
                                  field("glosses", &R::glosses));
}
constexpr auto json_record(support::json::tag<KavrenExampleSentence>) {
  using support::json::field;
  using R = KavrenExampleSentence;
  return support::json::record<R>("KavrenExampleSentence", field("id", &R::id), field("example_id", &R::example_id),
                                  field("lang", &R::lang), field("text", &R::text));
}
constexpr auto json_record(support::json::tag<KavrenExample>) {
  using support::json::field;
  using R = KavrenExample;
  return support::json::record<R>("KavrenExample", field("id", &R::id), field("sense_id", &R::sense_id),
                                  field("sentences", &R::sentences));
}
constexpr auto json_record(support::json::tag<KavrenSense>) {
  using support::json::field;
  using R = KavrenSense;
  return support::json::record<R>("KavrenSense", field("id", &R::id), field("entry_id", &R::entry_id),
                                  field("homograph", &R::homograph), field("pos", &R::pos),
                                  field("definition", &R::definition), field("translations", &R::translations),
                                  field("examples", &R::examples), field("pos_translations", &R::pos_translations));
}
constexpr auto json_record(support::json::tag<KavrenRelation>) {
  using support::json::field;
  using R = KavrenRelation;
  return support::json::record<R>("KavrenRelation", field("sense_id", &R::sense_id),
                                  field("homograph", &R::homograph), field("pos", &R::pos),
                                  field("kind", &R::kind), field("headword", &R::headword),
                                  field("entry_id", &R::entry_id));
}
constexpr auto json_record(support::json::tag<KavrenSpelling>) {
  using support::json::field;
  using R = KavrenSpelling;
  return support::json::record<R>("KavrenSpelling", field("homograph", &R::homograph), field("text", &R::text),
                                  field("label", &R::label), field("label_translations", &R::label_translations),
                                  field("inflection_texts", &R::inflection_texts));
}
constexpr auto json_record(support::json::tag<KavrenEntry>) {
  using support::json::field;
  using R = KavrenEntry;
  constexpr auto null = support::json::null_when_absent;
  // Draws in the other records through its members, directly or through their children.
  // `frequency_rank` and `card` are the two optionals and carry the null marker.
  return support::json::record<R>("KavrenEntry", field("id", &R::id), field("lang", &R::lang),
                                  field("headword", &R::headword),
                                  field("frequency_rank", &R::frequency_rank, null), field("card", &R::card, null),
                                  field("inflections", &R::inflections), field("senses", &R::senses),
                                  field("pronunciations", &R::pronunciations), field("relations", &R::relations),
                                  field("spellings", &R::spellings));
}

}  // namespace kavren::models

// `Entry` by position: the six columns in declaration order.
template <>
struct sqlite::native::FromRow<kavren::models::Entry> {
  // Reads by column number, so the select must list id, uuid, lang, headword, updated_at,
  // frequency_rank in that order. Columns 1 to 3 are all strings, so swapping lang and headword
  // would fill the wrong members without a type error; `read_entry_by_name` does not depend on the
  // order. Braced initialisation evaluates left to right, so the columns are read from 0 to 5.
  static support::Result<kavren::models::Entry> read(const Statement& st) {
    return kavren::models::Entry{TRY(st.column<int64_t>(0)), TRY(st.column<std::string>(1)),
                                 TRY(st.column<std::string>(2)), TRY(st.column<std::string>(3)),
                                 TRY(st.column<int64_t>(4)), TRY(st.column<std::optional<int32_t>>(5))};
  }
};

// One line for each type with a `json_record` overload, in the same order; a new record type needs
// both. They stand outside the namespace, hence the full names.
SUPPORT_JSON_EXTERN(kavren::models::KavrenEntryCard);
SUPPORT_JSON_EXTERN(kavren::models::KavrenInflectionSound);
SUPPORT_JSON_EXTERN(kavren::models::KavrenInflectionPronunciation);
SUPPORT_JSON_EXTERN(kavren::models::KavrenInflection);
SUPPORT_JSON_EXTERN(kavren::models::KavrenSound);
SUPPORT_JSON_EXTERN(kavren::models::KavrenPronunciation);
SUPPORT_JSON_EXTERN(kavren::models::KavrenGloss);
SUPPORT_JSON_EXTERN(kavren::models::KavrenQualifier);
SUPPORT_JSON_EXTERN(kavren::models::KavrenTranslation);
SUPPORT_JSON_EXTERN(kavren::models::KavrenExampleSentence);
SUPPORT_JSON_EXTERN(kavren::models::KavrenExample);
SUPPORT_JSON_EXTERN(kavren::models::KavrenSense);
SUPPORT_JSON_EXTERN(kavren::models::KavrenRelation);
SUPPORT_JSON_EXTERN(kavren::models::KavrenSpelling);
SUPPORT_JSON_EXTERN(kavren::models::KavrenEntry);
