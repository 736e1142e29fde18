/*
 * Converts a changed entry from the server into the stored document, and that document to and from
 * JSON. `from_cendra_entry` calls one small converter per kind of part, and those call each other
 * down to the sounds. On the way ids and enum values become plain text, so the document holds none
 * of the server's types. The converters fill their results by position, so they depend on the
 * member order of the structs in the header.
 */
#include "kavren/dict/device.hpp"

#include <string_view>

namespace kavren::dict::device {

namespace {

// Keeps order and count. `items.front()` stands inside decltype and is never evaluated, so an
// empty vector is fine and gives an empty one.
template <class T, class F>
auto convert_all(const std::vector<T>& items, F&& convert) {
  std::vector<decltype(convert(items.front()))> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(convert(item));
  return out;
}

// Chosen over the plain overload for an optional, being the more specialised template; an absent
// value stays absent.
template <class E>
std::optional<std::string> enum_text(const std::optional<E>& value) {
  if (!value) return std::nullopt;
  return std::string(support::json::enum_text(*value));
}

template <class E>
std::string enum_text(E value) {
  // The qualifier matters: a bare `enum_text(value)` would find this template itself.
  return std::string(support::json::enum_text(value));
}

}  // namespace

std::string write_entry(const DeviceEntry& entry) { return support::json::write(entry); }

// Only the error's wording is changed here. The position is carried over, so the text still ends
// in the place where `decode_fail_text` cuts it.
support::Result<DeviceEntry> read_entry(std::span<const uint8_t> bytes) {
  auto entry = support::json::read_bytes<DeviceEntry>(bytes);
  if (entry) return entry;
  // A document cut short says so in the words readers of the blobs know.
  const auto* read_error = entry.error().find<support::json::ReadError>();
  // Matches the reader's own words; if those changed, the error would pass through as it came.
  if (read_error != nullptr && read_error->reason().find("unexpected end of input") != std::string::npos) {
    return support::Error::from(support::json::ReadError("EOF while parsing a value", read_error->position()));
  }
  return entry;
}

// The two sound records of the server are separate types with the same three values, hence the
// twin overloads.
DeviceSound sound(const wire::DictionarySound& s) { return {s.voice, s.key, enum_text(s.gender)}; }

DeviceSound sound(const wire::DictionaryInflectionSound& s) { return {s.voice, s.key, enum_text(s.gender)}; }

DeviceInflection inflection(const wire::DictionaryInflection& i) {
  auto pronunciations = convert_all(i.pronunciations, [](const wire::DictionaryInflectionPronunciation& p) {
    return DeviceInflectionPronunciation{
        p.ipa, p.reading, p.dialect, p.accent,
        convert_all(p.sounds, [](const wire::DictionaryInflectionSound& s) { return sound(s); })};
  });
  // Filled by position: `form` and `text` are both strings, so swapping them would compile and mix
  // up the values.
  return {i.form, i.text, i.homograph, enum_text(i.polarity), enum_text(i.tone), i.pos, std::move(pronunciations)};
}

DevicePronunciation pronunciation(const wire::DictionaryPronunciation& p) {
  return {p.homograph, p.ipa, p.reading, p.dialect, p.accent,
          convert_all(p.sounds, [](const wire::DictionarySound& s) { return sound(s); })};
}

// Glosses keep their order within a language. If a language came twice, the later value would
// replace the earlier.
DeviceSense sense(const wire::DictionarySense& s) {
  DeviceTranslations translations;
  for (const auto& [lang, value] : s.translations) {
    DeviceTranslation t;
    t.glosses = convert_all(value.glosses, [](const wire::DictionaryTranslationsValueGlossesItem& g) {
      return DeviceGloss{g.text, g.readings};
    });
    // Without a qualifier the member stays empty and is later written as null.
    if (value.qualifier) t.qualifier = DeviceQualifier{value.qualifier->text};
    translations.insert_or_assign(lang, std::move(t));
  }
  // Two levels: each example keeps its list of sentences, and each sentence its own language as
  // text.
  auto examples = convert_all(s.examples, [](const wire::DictionaryExample& e) {
    return DeviceExample{convert_all(e.sentences, [](const wire::DictionaryExampleSentence& sentence) {
      return DeviceExampleSentence{enum_text(sentence.lang), sentence.text};
    })};
  });
  return {s.id.to_string(), s.pos, s.definition, s.homograph, std::move(translations), std::move(examples)};
}

DeviceRelation relation(const wire::DictionaryRelation& r) {
  return {r.sense_id.to_string(), r.homograph, r.pos, r.kind, r.headword, r.entry_id.to_string()};
}

DeviceSpelling spelling(const wire::DictionarySpelling& s) {
  return {s.homograph, s.text, s.label, DeviceLabelTranslations{s.label_translations.eng, s.label_translations.jpn},
          s.inflection_texts};
}

// The record's `updated_at` and `deleted_at` have no place in the document. The time is compared
// through the table row instead, and `apply_one` deals with deletions before it creates anything.
DeviceEntry from_cendra_entry(const wire::ModifiedDictionaryEntry& e) {
  return {e.id.to_string(),
          enum_text(e.lang),
          e.headword,
          e.frequency_rank,
          convert_all(e.inflections, [](const wire::DictionaryInflection& i) { return inflection(i); }),
          convert_all(e.senses, [](const wire::DictionarySense& s) { return sense(s); }),
          convert_all(e.pronunciations, [](const wire::DictionaryPronunciation& p) { return pronunciation(p); }),
          convert_all(e.relations, [](const wire::DictionaryRelation& r) { return relation(r); }),
          convert_all(e.spellings, [](const wire::DictionarySpelling& s) { return spelling(s); })};
}

}  // namespace kavren::dict::device

// The same list, in the same order, as the SUPPORT_JSON_EXTERN lines of the header, parts before
// the records that hold them. A type added to one belongs in the other.
SUPPORT_JSON_INSTANTIATE(kavren::dict::device::DeviceSound);
SUPPORT_JSON_INSTANTIATE(kavren::dict::device::DeviceInflectionPronunciation);
SUPPORT_JSON_INSTANTIATE(kavren::dict::device::DeviceInflection);
SUPPORT_JSON_INSTANTIATE(kavren::dict::device::DeviceGloss);
SUPPORT_JSON_INSTANTIATE(kavren::dict::device::DeviceQualifier);
SUPPORT_JSON_INSTANTIATE(kavren::dict::device::DeviceTranslation);
SUPPORT_JSON_INSTANTIATE(kavren::dict::device::DeviceExampleSentence);
SUPPORT_JSON_INSTANTIATE(kavren::dict::device::DeviceExample);
SUPPORT_JSON_INSTANTIATE(kavren::dict::device::DeviceSense);
SUPPORT_JSON_INSTANTIATE(kavren::dict::device::DevicePronunciation);
SUPPORT_JSON_INSTANTIATE(kavren::dict::device::DeviceRelation);
SUPPORT_JSON_INSTANTIATE(kavren::dict::device::DeviceLabelTranslations);
SUPPORT_JSON_INSTANTIATE(kavren::dict::device::DeviceSpelling);
SUPPORT_JSON_INSTANTIATE(kavren::dict::device::DeviceEntry);
