/*
 * Translates part-of-speech labels and inflection form names between English and Japanese, in two
 * namespaces built alike. Constant arrays hold the rows; each is turned into a hash map the first
 * time its accessor is called, and the map is only read after that. `get_part_of_speech` copies
 * what it finds into a `KavrenPos`, while the form lookups share `find_form`, which returns a
 * pointer into the map. Each direction has its own table, so translating a label there and back
 * need not return the same label.
 */
#include "kavren/models/labels.hpp"

#include <array>

namespace kavren::models::pos {

namespace {

// Views onto string literals, which live as long as the program, so the rows own nothing.
struct PosRow {
  std::string_view label;
  std::string_view other;
};

// Not the reverse of `JPN_POS`: "adjective" gives 形容詞, but 形容詞 gives "i-adjective" there. An edit
// here therefore doesn't carry over to the other table.
constexpr std::array<PosRow, 39> ENGLISH_POS{{
    {"abbreviation", "略語"},
    {"adjective", "形容詞"},
    {"adverb", "副詞"},
    {"adverbial phrase", "副詞句"},
    {"affix", "接辞"},
    {"article", "冠詞"},
    {"auxiliary verb", "助動詞"},
    {"auxiliary", "補助"},
    {"character", "文字"},
    {"clause", "節"},
    {"combining form", "連結形"},
    {"conjunction", "接続詞"},
    {"contraction", "短縮形"},
    {"copula", "コピュラ"},
    {"counter", "助数詞"},
    {"determiner", "限定詞"},
    {"exclamation", "感嘆詞"},
    {"idiom", "熟語"},
    {"infinitive marker", "不定詞マーカー"},
    {"interjection", "感動詞"},
    {"modal verb", "モーダル動詞"},
    {"noun", "名詞"},
    {"number", "数詞"},
    {"numeral", "数字"},
    {"ordinal number", "序数"},
    {"particle", "助詞"},
    {"phrasal verb", "句動詞"},
    {"phrase", "句"},
    {"prefix", "接頭辞"},
    {"preposition", "前置詞"},
    {"prepositional phrase", "前置詞句"},
    {"pronoun", "代名詞"},
    {"proper noun", "固有名詞"},
    {"proverb", "諺"},
    {"punctuation", "句読点"},
    {"suffix", "接尾辞"},
    {"syllable", "音節"},
    {"symbol", "記号"},
    {"verb", "動詞"},
}};

// The separator of the combined labels is U+30FB KATAKANA MIDDLE DOT.
constexpr std::array<PosRow, 39> JPN_POS{{
    {"名詞", "noun"},
    {"動詞", "verb"},
    {"形容詞", "i-adjective"},
    {"形容動詞", "na-adjective"},
    {"副詞", "adverb"},
    {"連体詞", "pre-noun adjectival"},
    {"接続詞", "conjunction"},
    {"感動詞", "interjection"},
    {"助動詞", "auxiliary verb"},
    {"助詞", "particle"},
    {"接続助詞", "conjunctive particle"},
    {"終助詞", "sentence-ending particle"},
    {"副助詞", "adverbial particle"},
    {"接尾辞", "suffix"},
    {"接頭辞", "prefix"},
    {"代名詞", "pronoun"},
    {"固有名詞", "proper noun"},
    {"数詞", "numeral"},
    {"助数詞", "counter"},
    {"疑問詞", "interrogative"},
    {"補助動詞", "subsidiary verb"},
    {"擬音語", "onomatopoeia"},
    {"擬態語", "mimetic word"},
    {"擬音語・擬態語", "onomatopoeia / mimetic word"},
    {"表現", "expression"},
    {"挨拶", "greeting"},
    {"諺", "proverb"},
    {"慣用句", "idiom"},
    {"連語", "collocation"},
    {"成句", "set phrase"},
    {"四字熟語", "four-character idiom"},
    {"部首", "radical"},
    {"記号", "symbol"},
    {"名詞・形容動詞", "noun / na-adjective"},
    {"名詞・する動詞", "noun / suru verb"},
    {"名詞・副詞", "noun / adverb"},
    {"名詞・形容動詞・する動詞", "noun / na-adjective / suru verb"},
    {"副詞・形容動詞", "adverb / na-adjective"},
    {"副詞・する動詞", "adverb / suru verb"},
}};

template <std::size_t N>
PosMap build_pos_map(const std::array<PosRow, N>& rows) {
  PosMap map;
  // A repeated label would silently keep its last row; no label occurs twice in either table.
  for (const auto& row : rows) map.insert_or_assign(std::string(row.label), std::string(row.other));
  return map;
}

}  // namespace

KavrenPos KavrenPos::make(std::string_view lang, std::string_view label, std::optional<std::string_view> eng,
                          std::optional<std::string_view> jpn) {
  // Building a string from a string view is an explicit conversion, so the optionals are converted
  // by hand. The result owns its text and doesn't depend on the arguments staying alive.
  return {std::string(lang), std::string(label), eng ? std::optional<std::string>(*eng) : std::nullopt,
          jpn ? std::optional<std::string>(*jpn) : std::nullopt};
}

const PosMap& english_pos_map() {
  // A function-local static is built on the first call, and the language makes that initialisation
  // thread-safe.
  static const PosMap map = build_pos_map(ENGLISH_POS);
  return map;
}

const PosMap& jpn_pos_map() {
  static const PosMap map = build_pos_map(JPN_POS);
  return map;
}

// Matches the whole label, so a combined one is found only if it has its own row: 名詞・副詞 gives
// "noun / adverb", while 動詞・名詞 has no row and gives nothing. An unknown language also gives an
// empty optional.
std::optional<KavrenPos> get_part_of_speech(std::string_view lang, std::string_view label) {
  if (lang == "eng") {
    const auto& map = english_pos_map();
    if (auto it = map.find(std::string(label)); it != map.end()) {
      // The label fills its own language's slot as well: ("eng", "noun") gives eng "noun" and jpn
      // "名詞".
      return KavrenPos::make(lang, label, label, it->second);
    }
  } else if (lang == "jpn") {
    const auto& map = jpn_pos_map();
    if (auto it = map.find(std::string(label)); it != map.end()) {
      // The last two arguments swap places, because `make` takes English first: 動詞 gives eng
      // "verb" and jpn "動詞".
      return KavrenPos::make(lang, label, it->second, label);
    }
  }
  return std::nullopt;
}

}  // namespace kavren::models::pos

namespace kavren::models::form {

namespace {

// `other` is the name in the language the table is not keyed by.
struct FormRow {
  std::string_view form;
  int32_t sequence;
  std::string_view other;
};

constexpr std::array<FormRow, 7> ENGLISH_FORM{{
    {"past tense", 10, "過去形"},
    {"past participle", 20, "過去分詞"},
    {"present participle", 30, "現在分詞"},
    {"third-person present", 40, "三人称単数現在形"},
    {"plural", 50, "複数形"},
    {"comparative", 60, "比較級"},
    {"superlative", 70, "最上級"},
}};

// The order shown to a reader comes from the numbers, not from the row order, which the hash map
// loses.
constexpr std::array<FormRow, 18> JPN_FORM{{
    {"現在形", 10, "present"},
    {"過去形", 20, "past"},
    {"意向形", 30, "volitional"},
    {"命令形", 40, "imperative"},
    {"可能形", 50, "potential"},
    {"受身形", 60, "passive"},
    {"使役形", 70, "causative"},
    {"て形", 80, "-te form"},
    {"仮定形", 90, "conditional"},
    {"たら形", 100, "conditional (-tara)"},
    {"連体形", 110, "attributive"},
    {"副詞形", 120, "adverbial"},
    {"連用形", 130, "stem"},
    {"たい形", 140, "desire (-tai)"},
    {"たかった形", 150, "desire, past (-takatta)"},
    {"ず形", 160, "negative (-zu)"},
    {"ぬ形", 170, "negative (-nu)"},
    {"ねば形", 180, "negative conditional (-neba)"},
}};

template <std::size_t N>
FormMap build_form_map(const std::array<FormRow, N>& rows) {
  FormMap map;
  for (const auto& row : rows) {
    map.insert_or_assign(std::string(row.form), std::pair(row.sequence, std::string(row.other)));
  }
  return map;
}

// Null covers both a language without a table and a form missing from it; callers that must tell
// them apart check `lang` themselves. The pointer leads into a static map and must not be freed.
const std::pair<int32_t, std::string>* find_form(std::string_view lang, std::string_view form) {
  const FormMap* map = form_map(lang);
  if (map == nullptr) return nullptr;
  auto it = map->find(std::string(form));
  return it == map->end() ? nullptr : &it->second;
}

}  // namespace

const FormMap& english_form_map() {
  static const FormMap map = build_form_map(ENGLISH_FORM);
  return map;
}

const FormMap& jpn_form_map() {
  static const FormMap map = build_form_map(JPN_FORM);
  return map;
}

const FormMap* form_map(std::string_view lang) {
  if (lang == "eng") return &english_form_map();
  if (lang == "jpn") return &jpn_form_map();
  return nullptr;
}

int32_t form_sequence(std::string_view lang, std::string_view form) {
  const auto* row = find_form(lang, form);
  // 1,000,000 lies far above the table keys, so unknown forms sort last and tie with each other.
  return row == nullptr ? UNKNOWN_FORM_SEQUENCE : row->first;
}

std::map<std::string, std::optional<std::string>> form_translations(std::string_view lang, std::string_view form) {
  std::map<std::string, std::optional<std::string>> out;
  const auto* row = find_form(lang, form);
  // For "eng" and a form not in the table this stays empty, and the result is still {"jpn":
  // absent}; only another language gives an empty map.
  std::optional<std::string> translation = row == nullptr ? std::nullopt : std::optional(row->second);
  if (lang == "eng") {
    out.emplace("jpn", std::move(translation));
  } else if (lang == "jpn") {
    out.emplace("eng", std::move(translation));
  }
  return out;
}

}  // namespace kavren::models::form
