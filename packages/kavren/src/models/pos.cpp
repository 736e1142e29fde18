/*
 * Looks up a part-of-speech label in the table of its language and returns it with its counterpart
 * in the other one. The rows sit in constant arrays, and each accessor copies its array into a
 * hash map on the first call and returns the same map from then on. `get_part_of_speech` picks the
 * map by language code and hands the match to `KavrenPos::make`, which copies the text, so the
 * result is independent of the tables.
 */
#include "kavren/models/pos.hpp"

#include <array>

namespace kavren::models::pos {

namespace {

struct PosRow {
  std::string_view label;
  std::string_view other;
};

// The size is part of the type: a row beyond it doesn't compile, and a size larger than the row
// count would add a blank row to the map.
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
  // Row order has no effect on lookups, as the target is a hash map.
  for (const auto& row : rows) map.insert_or_assign(std::string(row.label), std::string(row.other));
  return map;
}

}  // namespace

KavrenPos KavrenPos::make(std::string_view lang, std::string_view label, std::optional<std::string_view> eng,
                          std::optional<std::string_view> jpn) {
  // An absent view stays absent instead of becoming an empty string.
  return {std::string(lang), std::string(label), eng ? std::optional<std::string>(*eng) : std::nullopt,
          jpn ? std::optional<std::string>(*jpn) : std::nullopt};
}

const PosMap& english_pos_map() {
  // Returned by reference, so later calls cost no rebuild and references to the map's strings
  // remain good.
  static const PosMap map = build_pos_map(ENGLISH_POS);
  return map;
}

const PosMap& jpn_pos_map() {
  static const PosMap map = build_pos_map(JPN_POS);
  return map;
}

// Only the codes "eng" and "jpn" are known, compared exactly: "en" or "ENG" gives an empty
// optional, as does a label in the wrong language, such as "noun" with "jpn".
std::optional<KavrenPos> get_part_of_speech(std::string_view lang, std::string_view label) {
  if (lang == "eng") {
    const auto& map = english_pos_map();
    if (auto it = map.find(std::string(label)); it != map.end()) {
      return KavrenPos::make(lang, label, label, it->second);
    }
  } else if (lang == "jpn") {
    const auto& map = jpn_pos_map();
    if (auto it = map.find(std::string(label)); it != map.end()) {
      // `it->second` is the English text here, so it goes into the `eng` slot and the label itself
      // into `jpn`.
      return KavrenPos::make(lang, label, it->second, label);
    }
  }
  return std::nullopt;
}

}  // namespace kavren::models::pos
