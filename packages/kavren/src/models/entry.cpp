/*
 * Turns a dictionary entry in its device form into the tree of records sent out as JSON, and reads
 * bare entry rows. KavrenEntry::from_device drives the conversion: it walks each list of the entry
 * and calls the from_device of the child type, which does the same for its own children. Parents
 * pass down their id or list position, so each nested pronunciation, sound, example or gloss
 * refers back to its owner. Labels for forms and parts of speech are looked up on the way by the
 * entry's language. The device entry is only read, and its texts are copied.
 */
#include "kavren/models/entry.hpp"

#include <fmt/format.h>

#include "kavren/models/form.hpp"
#include "kavren/models/pos.hpp"
#include "meklo/build_settings.hpp"

namespace kavren::models {

namespace {

int32_t position(std::size_t i) { return static_cast<int32_t>(i); }

// {"eng": ..., "jpn": ...} without the entry's own language.
std::map<std::string, std::optional<std::string>> other_language(std::optional<std::string> eng,
                                                                 std::optional<std::string> jpn,
                                                                 std::string_view entry_lang) {
  // Both keys are put in even when their text is absent, then the entry's own language is dropped.
  // An "eng" entry is left with only "jpn"; an entry in a third language keeps both.
  std::map<std::string, std::optional<std::string>> out{{"eng", std::move(eng)}, {"jpn", std::move(jpn)}};
  out.erase(std::string(entry_lang));
  return out;
}

}  // namespace

std::string sound_url(std::string_view key) {
  return fmt::format("{}/{}", meklo::build_settings::SOUND_ORIGIN, key);
}

KavrenInflectionSound KavrenInflectionSound::from_device(const dict::device::DeviceSound& sound,
                                                         int32_t inflection_pronunciation_id, int32_t position) {
  // The list position is given twice, as the leading value and again after the key, with the
  // owning pronunciation's number second. Positions restart in each pronunciation, so the first
  // sounds of pronunciations 0 and 1 begin with (0, 0) and (0, 1), and only the pair tells them
  // apart.
  return {position, inflection_pronunciation_id, sound.voice, sound.key, position, sound.gender,
          sound_url(sound.key)};
}

// The parameter is called pos because one called position would hide the helper that the loop
// calls.
KavrenInflectionPronunciation KavrenInflectionPronunciation::from_device(
    const dict::device::DeviceInflectionPronunciation& p, int32_t inflection_id, int32_t pos) {
  KavrenInflectionPronunciation out{pos, inflection_id, p.ipa, p.reading, p.dialect, p.accent, {}};
  out.sounds.reserve(p.sounds.size());
  for (std::size_t i = 0; i < p.sounds.size(); ++i) {
    // This record's own position, pos, becomes the owner number of its sounds.
    out.sounds.push_back(KavrenInflectionSound::from_device(p.sounds[i], pos, position(i)));
  }
  return out;
}

KavrenInflection KavrenInflection::from_device(const dict::device::DeviceInflection& inflection,
                                               std::string_view entry_id, std::string_view entry_lang,
                                               int32_t pos) {
  // The parameter pos is the place in the entry's list, while inflection.pos is the field stored
  // with the inflection; the two are unrelated. The form is kept as stored and also looked up,
  // together with the entry's language, for its translations and its sequence.
  KavrenInflection out{pos,
                       std::string(entry_id),
                       inflection.form,
                       inflection.text,
                       inflection.homograph,
                       inflection.polarity,
                       inflection.tone,
                       inflection.pos,
                       form::form_translations(entry_lang, inflection.form),
                       form::form_sequence(entry_lang, inflection.form),
                       {}};
  out.pronunciations.reserve(inflection.pronunciations.size());
  for (std::size_t i = 0; i < inflection.pronunciations.size(); ++i) {
    out.pronunciations.push_back(
        KavrenInflectionPronunciation::from_device(inflection.pronunciations[i], pos, position(i)));
  }
  return out;
}

KavrenSound KavrenSound::from_device(const dict::device::DeviceSound& sound, int32_t pronunciation_id,
                                     int32_t position) {
  return {position, pronunciation_id, sound.voice, sound.key, position, sound.gender, sound_url(sound.key)};
}

KavrenPronunciation KavrenPronunciation::from_device(const dict::device::DevicePronunciation& p,
                                                     std::string_view entry_id, int32_t pos) {
  KavrenPronunciation out{pos, std::string(entry_id), p.homograph, p.ipa, p.reading, p.dialect, p.accent, {}};
  out.sounds.reserve(p.sounds.size());
  for (std::size_t i = 0; i < p.sounds.size(); ++i) {
    out.sounds.push_back(KavrenSound::from_device(p.sounds[i], pos, position(i)));
  }
  return out;
}

KavrenExample KavrenExample::from_device(const dict::device::DeviceExample& example, std::string_view sense_id,
                                         int32_t pos) {
  KavrenExample out{pos, std::string(sense_id), {}};
  out.sentences.reserve(example.sentences.size());
  for (std::size_t i = 0; i < example.sentences.size(); ++i) {
    const auto& s = example.sentences[i];
    // The sentence gets its own position first and the example's second; swapping them would still
    // compile, as both are int32_t.
    out.sentences.push_back(KavrenExampleSentence{position(i), pos, s.lang, s.text});
  }
  return out;
}

KavrenSense KavrenSense::from_device(const dict::device::DeviceSense& sense, std::string_view entry_id,
                                     std::string_view entry_lang) {
  // A sense keeps its stored id instead of a list position, and its glosses, qualifiers and
  // examples refer to it by that id.
  KavrenSense out{sense.id, std::string(entry_id), sense.homograph, sense.pos, sense.definition, {}, {}, {}};
  for (const auto& [lang, stored] : sense.translations) {
    KavrenTranslation t;
    // Without a stored qualifier the field stays absent, while the glosses are still added.
    if (stored.qualifier) t.qualifier = KavrenQualifier{sense.id, lang, stored.qualifier->text};
    t.glosses.reserve(stored.glosses.size());
    for (std::size_t i = 0; i < stored.glosses.size(); ++i) {
      // Gloss positions restart at 0 for each language, so a gloss is identified by sense,
      // language and position together: the second "jpn" gloss has position 1 whatever the number
      // of "eng" ones.
      t.glosses.push_back(KavrenGloss{position(i), sense.id, lang, stored.glosses[i].text, stored.glosses[i].readings});
    }
    out.translations.emplace(lang, std::move(t));
  }
  out.examples.reserve(sense.examples.size());
  for (std::size_t i = 0; i < sense.examples.size(); ++i) {
    out.examples.push_back(KavrenExample::from_device(sense.examples[i], sense.id, position(i)));
  }
  auto label = pos::get_part_of_speech(entry_lang, sense.pos);
  // An unknown part of speech is not an error. The map keeps its usual keys with absent texts, so
  // an "eng" entry still gets "jpn" without a value.
  out.pos_translations = label ? other_language(label->eng, label->jpn, entry_lang)
                               : other_language(std::nullopt, std::nullopt, entry_lang);
  return out;
}

KavrenRelation KavrenRelation::from_device(const dict::device::DeviceRelation& r) {
  return {r.sense_id, r.homograph, r.pos, r.kind, r.headword, r.entry_id};
}

KavrenSpelling KavrenSpelling::from_device(const dict::device::DeviceSpelling& s, std::string_view entry_lang) {
  // Label translations follow the same rule as those of parts of speech: the entry's own language
  // is left out.
  return {s.homograph, s.text, s.label,
          other_language(s.label_translations.eng, s.label_translations.jpn, entry_lang), s.inflection_texts};
}

KavrenEntry KavrenEntry::from_device(const dict::device::DeviceEntry& entry) {
  // The fifth value is an optional that starts absent and is not filled here; the empty lists
  // after it are filled below in device order.
  KavrenEntry out{entry.id, entry.lang, entry.headword, entry.frequency_rank, std::nullopt, {}, {}, {}, {}, {}};
  out.inflections.reserve(entry.inflections.size());
  for (std::size_t i = 0; i < entry.inflections.size(); ++i) {
    out.inflections.push_back(KavrenInflection::from_device(entry.inflections[i], entry.id, entry.lang, position(i)));
  }
  out.senses.reserve(entry.senses.size());
  // Senses, relations and spellings are given no position, so their order lives only in the
  // vectors.
  for (const auto& sense : entry.senses) out.senses.push_back(KavrenSense::from_device(sense, entry.id, entry.lang));
  out.pronunciations.reserve(entry.pronunciations.size());
  for (std::size_t i = 0; i < entry.pronunciations.size(); ++i) {
    out.pronunciations.push_back(KavrenPronunciation::from_device(entry.pronunciations[i], entry.id, position(i)));
  }
  out.relations.reserve(entry.relations.size());
  for (const auto& r : entry.relations) out.relations.push_back(KavrenRelation::from_device(r));
  out.spellings.reserve(entry.spellings.size());
  for (const auto& s : entry.spellings) out.spellings.push_back(KavrenSpelling::from_device(s, entry.lang));
  return out;
}

// Columns are matched by name, so their order is free and extra columns are ignored. One pass
// notes where each name stands, and values are read only once all six are found.
support::Result<Entry> read_entry_by_name(const sqlite::native::Statement& st) {
  int index[6] = {-1, -1, -1, -1, -1, -1};
  static constexpr std::string_view NAMES[6] = {"id", "uuid", "lang", "headword", "updated_at", "frequency_rank"};
  for (int c = 0; c < st.column_count(); ++c) {
    for (int f = 0; f < 6; ++f) {
      // For a row that starts with lang, id, index[2] becomes 0 and index[0] becomes 1. If a name
      // occurs twice, the last column wins, unlike in column_index, which takes the first.
      if (st.column_name(c) == NAMES[f]) index[f] = c;
    }
  }
  for (int f = 0; f < 6; ++f) {
    if (index[f] < 0) return support::Error(fmt::format("no column named {} in the entry row", NAMES[f]));
  }
  // The index numbers follow NAMES, which must stay in step with the field order of Entry. Only
  // frequency_rank is read as an optional.
  return Entry{TRY(st.column<int64_t>(index[0])), TRY(st.column<std::string>(index[1])),
               TRY(st.column<std::string>(index[2])), TRY(st.column<std::string>(index[3])),
               TRY(st.column<int64_t>(index[4])), TRY(st.column<std::optional<int32_t>>(index[5]))};
}

}  // namespace kavren::models

// These lines stand outside the namespace and so spell the type names in full; they cover the
// record types built above and KavrenEntryCard.
SUPPORT_JSON_INSTANTIATE(kavren::models::KavrenEntryCard);
SUPPORT_JSON_INSTANTIATE(kavren::models::KavrenInflectionSound);
SUPPORT_JSON_INSTANTIATE(kavren::models::KavrenInflectionPronunciation);
SUPPORT_JSON_INSTANTIATE(kavren::models::KavrenInflection);
SUPPORT_JSON_INSTANTIATE(kavren::models::KavrenSound);
SUPPORT_JSON_INSTANTIATE(kavren::models::KavrenPronunciation);
SUPPORT_JSON_INSTANTIATE(kavren::models::KavrenGloss);
SUPPORT_JSON_INSTANTIATE(kavren::models::KavrenQualifier);
SUPPORT_JSON_INSTANTIATE(kavren::models::KavrenTranslation);
SUPPORT_JSON_INSTANTIATE(kavren::models::KavrenExampleSentence);
SUPPORT_JSON_INSTANTIATE(kavren::models::KavrenExample);
SUPPORT_JSON_INSTANTIATE(kavren::models::KavrenSense);
SUPPORT_JSON_INSTANTIATE(kavren::models::KavrenRelation);
SUPPORT_JSON_INSTANTIATE(kavren::models::KavrenSpelling);
SUPPORT_JSON_INSTANTIATE(kavren::models::KavrenEntry);
