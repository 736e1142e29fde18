// How true a built dictionary reads to a learner: the ranks of everyday
// words, the first entry of common searches, how many senses of the most
// frequent English lemmas carry Japanese translations and how many of those
// carry readings, whether everyday English words give their usual Japanese
// word first, and whether "to VERB" finds the verb. The tests check these
// figures; `meklo-dictionary-figures` prints them for any built file.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "devserver/wordnet.hpp"
#include "kavren/dict/kana.hpp"
#include "kavren/dict/load.hpp"
#include "kavren/dict/search.hpp"
#include "kavren/pool.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"

namespace devserver::testing {

// Everyday nouns, verbs and adjectives of every beginner's course, each under
// its usual spelling.
inline const std::vector<std::string>& everyday_words() {
  static const std::vector<std::string> words = {
      // nouns
      "水", "人", "本", "猫", "犬", "今日", "明日", "昨日", "学校", "先生", "学生", "友達", "家", "車", "電車", "駅",
      "店", "肉", "魚", "朝", "夜", "時間", "名前", "手", "目", "口", "山", "川", "雨", "天気", "病院", "仕事",
      "会社", "言葉", "映画", "音楽", "子供", "男", "女", "母", "父", "花", "橋", "箸", "部屋", "窓", "電話", "道",
      "町", "国", "毎日", "今", "お茶", "お金",
      // verbs
      "食べる", "飲む", "行く", "来る", "見る", "言う", "作る", "会う", "泳ぐ", "書く", "読む", "聞く", "話す",
      "買う", "待つ", "持つ", "歩く", "走る", "寝る", "起きる", "使う", "帰る", "入る", "出る", "休む", "働く",
      "教える", "遊ぶ", "思う", "知る", "住む",
      // adjectives
      "大きい", "小さい", "新しい", "古い", "高い", "安い", "長い", "短い", "暑い", "寒い", "楽しい", "白い",
      "黒い", "赤い", "近い", "遠い", "好き", "静か", "元気", "有名",
  };
  return words;
}

// Everyday greetings, apologies and thanks, words that EDICT writes in kana
// as a rule ("uk"), and the compounds a learner meets on the first day, each
// under its EDICT headword.
inline const std::vector<std::string>& everyday_kana_words() {
  static const std::vector<std::string> words = {
      "お早う", "有難う", "今日は", "今晩は", "済みません", "左様なら", "宜しく", "如何",   "何故",
      "沢山",   "此れ",   "矢張り", "御免なさい", "もしもし", "さよなら", "お休みなさい", "頂きます",
      "始めまして", "食べ物", "飲み物",
  };
  return words;
}

// English greetings that WordNet's tagged senses never count.
inline const std::vector<std::string>& everyday_english_expressions() {
  static const std::vector<std::string> words = {"good morning", "goodbye", "good afternoon", "good day"};
  return words;
}

// Searches and the words a learner expects first. Where the search puts
// readings and forms spelled exactly as typed ahead of those that only differ
// by a long vowel ("kyo": きょ before きょう), `after_exact` counts only the
// entries found through a long vowel.
struct ExpectedFirst {
  std::string query;
  std::vector<std::string> first;  // in any order, the first places
  bool after_exact = false;
};
inline const std::vector<ExpectedFirst>& expected_first() {
  static const std::vector<ExpectedFirst> cases = {
      {"kyou", {"今日"}},   {"kyo", {"今日"}, true}, {"きょう", {"今日"}},    {"hon", {"本"}},     {"ほん", {"本"}},
      {"ookii", {"大きい"}}, {"oki", {"大きい"}, true}, {"hashi", {"橋", "箸"}}, {"はし", {"橋", "箸"}}, {"mizu", {"水"}},
      {"neko", {"猫"}},     {"inu", {"犬"}},         {"hito", {"人"}},       {"yama", {"山"}},     {"taberu", {"食べる"}},
      {"nomu", {"飲む"}},   {"miru", {"見る"}},       {"tukuru", {"作る"}},   {"sensei", {"先生"}}, {"gakkou", {"学校"}},
      {"tomodachi", {"友達"}}, {"kuruma", {"車"}},     {"ame", {"雨"}},        {"takai", {"高い"}},  {"oyogu", {"泳ぐ"}},
      // the progressive, the causative passive and the なら conditional
      {"食べている", {"食べる"}}, {"読んでいる", {"読む"}}, {"見ている", {"見る"}}, {"食べさせられる", {"食べる"}},
      {"食べるなら", {"食べる"}},
      // a word, not the cry that shares its kana
      {"sora", {"空"}}, {"iya", {"嫌"}},
  };
  return cases;
}

// Everyday English words and the usual Japanese word (any of them) for the
// first sense of the English entry. The verbs and adjectives are ones that
// WordNet lists as nothing else, so the first sense is the verb's or the
// adjective's.
struct EverydayEnglish {
  std::string word;
  std::vector<std::string> usual;
  bool verb = false;
};
inline const std::vector<EverydayEnglish>& everyday_english() {
  static const std::vector<EverydayEnglish> words = {
      // nouns
      {"water", {"水"}}, {"person", {"人"}}, {"book", {"本"}}, {"cat", {"猫"}}, {"dog", {"犬"}},
      {"today", {"今日"}}, {"tomorrow", {"明日"}}, {"yesterday", {"昨日"}}, {"school", {"学校"}},
      {"teacher", {"先生", "教師"}}, {"student", {"学生"}}, {"friend", {"友達", "友人"}}, {"house", {"家"}},
      {"car", {"車", "自動車"}}, {"train", {"電車", "列車"}}, {"station", {"駅"}}, {"shop", {"店"}},
      {"meat", {"肉"}}, {"fish", {"魚"}}, {"morning", {"朝"}}, {"night", {"夜"}}, {"name", {"名前"}},
      {"hand", {"手"}}, {"eye", {"目"}}, {"mouth", {"口"}}, {"mountain", {"山"}}, {"river", {"川"}},
      {"rain", {"雨"}}, {"weather", {"天気"}}, {"hospital", {"病院"}}, {"job", {"仕事"}},
      {"company", {"会社"}}, {"word", {"言葉", "単語", "語"}}, {"movie", {"映画"}}, {"music", {"音楽"}},
      {"child", {"子供", "子ども"}}, {"man", {"男", "男性"}}, {"woman", {"女", "女性"}},
      {"mother", {"母", "お母さん"}}, {"father", {"父", "お父さん"}}, {"flower", {"花"}}, {"bridge", {"橋"}},
      {"room", {"部屋"}}, {"window", {"窓"}}, {"telephone", {"電話"}},
      {"road", {"道", "道路"}}, {"town", {"町"}}, {"country", {"国"}}, {"tea", {"茶", "お茶"}},
      {"money", {"金", "お金"}}, {"rice", {"米", "ご飯"}}, {"egg", {"卵"}}, {"milk", {"牛乳", "ミルク"}},
      {"bread", {"パン"}}, {"sky", {"空"}}, {"sea", {"海"}}, {"tree", {"木"}}, {"bird", {"鳥"}},
      {"door", {"ドア", "戸"}}, {"desk", {"机"}}, {"chair", {"椅子", "いす"}}, {"key", {"鍵"}},
      {"dictionary", {"辞書"}}, {"newspaper", {"新聞"}}, {"letter", {"手紙"}}, {"family", {"家族"}},
      {"island", {"島"}}, {"snow", {"雪"}}, {"wind", {"風"}}, {"fire", {"火"}}, {"year", {"年"}},
      {"week", {"週"}}, {"head", {"頭"}}, {"foot", {"足"}}, {"ear", {"耳"}},
      // verbs
      {"eat", {"食べる"}, true}, {"write", {"書く"}, true}, {"speak", {"話す"}, true}, {"hear", {"聞く"}, true},
      {"enter", {"入る"}, true}, {"learn", {"習う", "学ぶ"}, true}, {"forget", {"忘れる"}, true},
      {"remember", {"覚える", "思い出す"}, true}, {"sing", {"歌う"}, true}, {"sit", {"座る"}, true},
      {"understand", {"分かる", "理解"}, true}, {"arrive", {"着く", "到着"}, true}, {"borrow", {"借りる"}, true},
      {"lend", {"貸す"}, true}, {"choose", {"選ぶ"}, true}, {"believe", {"信じる"}, true},
      {"send", {"送る"}, true}, {"listen", {"聞く"}, true}, {"live", {"住む", "生きる"}, true},
      {"ask", {"聞く", "尋ねる"}, true},
      // adjectives
      {"big", {"大きい"}}, {"new", {"新しい"}}, {"cheap", {"安い"}}, {"sad", {"悲しい"}}, {"hot", {"暑い", "熱い"}},
  };
  return words;
}

// Everyday verbs that are nouns too, looked up as "to VERB".
inline const std::vector<std::string>& to_verbs() {
  static const std::vector<std::string> verbs = {"go",   "drink", "wait", "buy",   "read", "walk", "swim",
                                                 "sleep", "work", "play", "cook",  "run",  "help", "study",
                                                 "call", "love", "dance", "smile", "cry",  "rest"};
  return verbs;
}

// Phrasal verbs a learner looks up as "to VERB PARTICLE".
inline const std::vector<std::string>& phrasal_verbs() {
  static const std::vector<std::string> verbs = {"get up", "look for", "give up", "wake up", "put on"};
  return verbs;
}

// The page's "very common" and "common" bounds, Japanese and English.
inline constexpr int32_t VERY_COMMON_RANK = wordnet::BADGE_BOUNDS[0].second;
inline constexpr int32_t COMMON_RANK = wordnet::BADGE_BOUNDS[1].second;
inline constexpr int32_t ENGLISH_COMMON_RANK = wordnet::BADGE_BOUNDS[1].first;
inline constexpr int32_t ENGLISH_LEMMAS = 2'000;

struct WordRank {
  std::string word;
  std::optional<int32_t> rank;  // the best rank of an entry headed by the word; none when no entry is
};

struct FirstResult {
  ExpectedFirst expected;
  std::vector<std::string> got;  // the first places, as many as expected
  [[nodiscard]] bool right() const {
    return std::all_of(expected.first.begin(), expected.first.end(),
                       [&](const std::string& w) { return std::find(got.begin(), got.end(), w) != got.end(); });
  }
};

// An everyday English word's first Japanese gloss, and what "to WORD" finds
// first with the part of speech of its first sense (verbs only).
struct EnglishFirst {
  EverydayEnglish expected;
  std::optional<std::string> first_gloss;
  std::optional<std::string> to_found;
  std::optional<std::string> to_first_pos;
  [[nodiscard]] bool usual_first() const {
    return first_gloss && std::find(expected.usual.begin(), expected.usual.end(), *first_gloss) != expected.usual.end();
  }
  [[nodiscard]] bool to_right() const { return to_found == expected.word && to_first_pos == "verb"; }
};

// The senses of an English entry with their Japanese words and examples, to
// see which meaning each Japanese word stands on.
struct SenseWords {
  std::string pos;
  std::string definition;
  std::vector<std::string> japanese;
  std::vector<std::string> examples;
};
struct EntrySenses {
  std::string word;
  std::vector<SenseWords> senses;
};
inline const std::vector<std::string>& probed_english() {
  static const std::vector<std::string> words = {"spring", "small", "sun",    "cold",      "light", "letter", "book",
                                                 "sake",   "water", "hat",    "summer",    "beautiful", "happy",
                                                 "mean",   "manage", "middle", "long"};
  return words;
}

// What a search finds first.
struct SearchFirst {
  std::string query;
  std::string expected;
  std::optional<std::string> got;
  [[nodiscard]] bool right() const { return got == expected; }
};

struct Figures {
  std::vector<WordRank> words;
  std::vector<WordRank> kana_words;
  std::vector<FirstResult> searches;
  size_t english_senses = 0;
  size_t english_translated = 0;
  size_t japanese_glosses = 0;  // of those senses
  size_t japanese_glosses_read = 0;
  std::vector<EnglishFirst> english;
  std::vector<WordRank> english_expressions;
  std::vector<SearchFirst> phrasal;  // "to get up", ..., and "up" finding up
  std::vector<EnglishFirst> to_verb_searches;
  std::vector<EntrySenses> probed;

  [[nodiscard]] size_t words_within(int32_t bound) const { return within(words, bound); }
  [[nodiscard]] size_t kana_words_within(int32_t bound) const { return within(kana_words, bound); }
  [[nodiscard]] static size_t within(const std::vector<WordRank>& ranks, int32_t bound) {
    return static_cast<size_t>(std::count_if(ranks.begin(), ranks.end(),
                                             [&](const WordRank& w) { return w.rank && *w.rank <= bound; }));
  }
  [[nodiscard]] size_t searches_right() const {
    return static_cast<size_t>(std::count_if(searches.begin(), searches.end(), [](const auto& s) { return s.right(); }));
  }
  [[nodiscard]] size_t english_usual_first() const {
    return static_cast<size_t>(std::count_if(english.begin(), english.end(), [](const auto& e) { return e.usual_first(); }));
  }
  [[nodiscard]] size_t verbs() const {
    return static_cast<size_t>(std::count_if(english.begin(), english.end(), [](const auto& e) { return e.expected.verb; }));
  }
  [[nodiscard]] size_t to_verbs_right() const {
    return static_cast<size_t>(std::count_if(english.begin(), english.end(), [](const auto& e) { return e.to_right(); }));
  }
  [[nodiscard]] size_t to_verb_searches_right() const {
    return static_cast<size_t>(std::count_if(to_verb_searches.begin(), to_verb_searches.end(),
                                             [](const auto& e) { return e.to_right(); }));
  }
  [[nodiscard]] size_t phrasal_right() const {
    return static_cast<size_t>(std::count_if(phrasal.begin(), phrasal.end(), [](const auto& p) { return p.right(); }));
  }
};

inline support::Result<std::vector<kavren::models::KavrenEntry>> search_page(kavren::KavrenPool& pool,
                                                                            std::string_view lang,
                                                                            std::string_view query) {
  support::ManualClock clock(support::Instant::from_unix(1'750'000'000));
  auto page = TRY(kavren::dict::paginate_entries(pool, lang, query, std::nullopt, std::nullopt, clock));
  return std::move(page.entries);
}

inline bool found_by_length(const kavren::models::KavrenEntry& e, std::string_view query) {
  const std::string short_query = kavren::dict::kana::lengthless(query);
  return std::any_of(e.pronunciations.begin(), e.pronunciations.end(), [&](const auto& p) {
    if (!p.reading) return false;
    std::string romaji = kavren::dict::kana::romaji(*p.reading);
    return romaji != query && kavren::dict::kana::lengthless(romaji) == short_query;
  });
}

// What "to WORD" finds first, and the part of speech of its first sense.
inline support::Result<void> to_search(kavren::KavrenPool& pool, EnglishFirst& r) {
  auto page = TRY(search_page(pool, "eng", "to " + r.expected.word));
  if (!page.empty()) {
    r.to_found = page.front().headword;
    if (!page.front().senses.empty()) r.to_first_pos = page.front().senses.front().pos;
  }
  return support::ok();
}

inline support::Result<Figures> measure(kavren::KavrenPool& pool) {
  Figures out;
  auto conn = TRY(pool.get());
  for (auto [list, ranks] : {std::pair{&everyday_words(), &out.words}, std::pair{&everyday_kana_words(), &out.kana_words}}) {
    for (const auto& word : *list) {
      auto rank = TRY(conn->query_one<std::optional<int32_t>>(
          "SELECT min(frequency_rank) FROM dict.entries WHERE lang = 'jpn' AND headword = ?", word));
      ranks->push_back({word, rank});
    }
  }
  for (const auto& c : expected_first()) {
    auto page = TRY(search_page(pool, "jpn", c.query));
    FirstResult r{c, {}};
    for (const auto& e : page) {
      if (c.after_exact && !found_by_length(e, c.query)) continue;
      if (r.got.size() == c.first.size()) break;
      r.got.push_back(e.headword);
    }
    out.searches.push_back(std::move(r));
  }
  auto ids = TRY(conn->query_all<int64_t>(
      "SELECT id FROM dict.entries WHERE lang = 'eng' AND frequency_rank <= ? ORDER BY frequency_rank", ENGLISH_LEMMAS));
  for (int64_t id : ids) {
    auto entry = TRY(kavren::dict::load_kavren_entry(*conn, id));
    for (const auto& s : entry.senses) {
      ++out.english_senses;
      auto jpn = s.translations.find("jpn");
      if (jpn == s.translations.end() || jpn->second.glosses.empty()) continue;
      ++out.english_translated;
      for (const auto& g : jpn->second.glosses) {
        ++out.japanese_glosses;
        if (!g.readings.empty()) ++out.japanese_glosses_read;
      }
    }
  }
  for (const auto& w : everyday_english()) {
    EnglishFirst r{w, {}, {}};
    auto id = TRY(conn->query_one<std::optional<int64_t>>(
        "SELECT min(id) FROM dict.entries WHERE lang = 'eng' AND headword = ?", w.word));
    if (id) {
      auto entry = TRY(kavren::dict::load_kavren_entry(*conn, *id));
      if (!entry.senses.empty()) {
        auto jpn = entry.senses.front().translations.find("jpn");
        if (jpn != entry.senses.front().translations.end() && !jpn->second.glosses.empty()) {
          r.first_gloss = jpn->second.glosses.front().text;
        }
      }
    }
    if (w.verb) TRY(to_search(pool, r));
    out.english.push_back(std::move(r));
  }
  for (const auto& verb : to_verbs()) {
    EnglishFirst r{{verb, {}, true}, {}, {}, {}};
    TRY(to_search(pool, r));
    out.to_verb_searches.push_back(std::move(r));
  }
  for (const auto& word : everyday_english_expressions()) {
    auto rank = TRY(conn->query_one<std::optional<int32_t>>(
        "SELECT min(frequency_rank) FROM dict.entries WHERE lang = 'eng' AND headword = ?", word));
    out.english_expressions.push_back({word, rank});
  }
  for (const auto& word : probed_english()) {
    EntrySenses probe{word, {}};
    auto id = TRY(conn->query_one<std::optional<int64_t>>(
        "SELECT min(id) FROM dict.entries WHERE lang = 'eng' AND headword = ?", word));
    if (id) {
      auto entry = TRY(kavren::dict::load_kavren_entry(*conn, *id));
      for (const auto& s : entry.senses) {
        SenseWords sense{s.pos, s.definition, {}, {}};
        if (auto jpn = s.translations.find("jpn"); jpn != s.translations.end()) {
          for (const auto& g : jpn->second.glosses) sense.japanese.push_back(g.text);
        }
        for (const auto& e : s.examples) {
          for (const auto& sentence : e.sentences) sense.examples.push_back(sentence.text);
        }
        probe.senses.push_back(std::move(sense));
      }
    }
    out.probed.push_back(std::move(probe));
  }
  std::vector<std::pair<std::string, std::string>> phrasal;
  for (const auto& verb : phrasal_verbs()) phrasal.emplace_back("to " + verb, verb);
  phrasal.emplace_back("up", "up");
  for (auto& [query, expected] : phrasal) {
    auto page = TRY(search_page(pool, "eng", query));
    out.phrasal.push_back({query, expected, page.empty() ? std::nullopt : std::optional(page.front().headword)});
  }
  return out;
}

// The page's frequency badge of a Japanese entry, or of an English one.
inline std::string band(std::optional<int32_t> rank, bool english = false) {
  static constexpr std::array<std::string_view, 4> NAMES = {"very common", "common", "uncommon", "rare"};
  if (!rank) return "not a headword";
  for (size_t i = 0; i < NAMES.size(); ++i) {
    const auto [eng, jpn] = wordnet::BADGE_BOUNDS[i];
    if (*rank <= (english ? eng : jpn)) return std::string(NAMES[i]);
  }
  return "very rare";
}

inline double percent(size_t part, size_t whole) {
  return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

inline std::string report(const Figures& f) {
  std::string out;
  for (const auto& w : f.words) {
    out += fmt::format("  {:<8} {:>7} {}\n", w.word, w.rank ? fmt::format("{}", *w.rank) : "-", band(w.rank));
  }
  out += fmt::format("everyday words very common: {}/{}, common or very common: {}/{}\n",
                     f.words_within(VERY_COMMON_RANK), f.words.size(), f.words_within(COMMON_RANK), f.words.size());
  for (const auto& w : f.kana_words) {
    out += fmt::format("  {:<8} {:>7} {}\n", w.word, w.rank ? fmt::format("{}", *w.rank) : "-", band(w.rank));
  }
  out += fmt::format("everyday greetings, kana-written words and first-day compounds very common: {}/{}, common or very common: {}/{}\n",
                     f.kana_words_within(VERY_COMMON_RANK), f.kana_words.size(), f.kana_words_within(COMMON_RANK),
                     f.kana_words.size());
  for (const auto& s : f.searches) {
    std::string got;
    for (const auto& g : s.got) got += (got.empty() ? "" : " ") + g;
    std::string want;
    for (const auto& g : s.expected.first) want += (want.empty() ? "" : " ") + g;
    out += fmt::format("  {:<10} {:<8} got {:<10} {}\n", s.expected.query + (s.expected.after_exact ? "*" : ""), want,
                       got.empty() ? "(nothing)" : got, s.right() ? "ok" : "WRONG");
  }
  out += fmt::format("searches with the expected word first: {}/{} (* after the exact readings)\n", f.searches_right(),
                     f.searches.size());
  out += fmt::format("senses of the {} most frequent English lemmas with Japanese translations: {}/{} ({:.1f}%)\n",
                     ENGLISH_LEMMAS, f.english_translated, f.english_senses,
                     percent(f.english_translated, f.english_senses));
  out += fmt::format("Japanese glosses of those senses with a reading: {}/{} ({:.1f}%)\n", f.japanese_glosses_read,
                     f.japanese_glosses, percent(f.japanese_glosses_read, f.japanese_glosses));
  for (const auto& e : f.english) {
    out += fmt::format("  {:<11} {:<10} first gloss {:<8} {}", e.expected.word, fmt::join(e.expected.usual, " "),
                       e.first_gloss.value_or("(none)"), e.usual_first() ? "ok" : "WRONG");
    if (e.expected.verb) {
      out += fmt::format("   to {} finds {} (first sense {}) {}", e.expected.word, e.to_found.value_or("(nothing)"),
                         e.to_first_pos.value_or("-"), e.to_right() ? "ok" : "WRONG");
    }
    out += "\n";
  }
  out += fmt::format("everyday English words with the usual Japanese word first: {}/{}\n", f.english_usual_first(),
                     f.english.size());
  out += fmt::format("\"to VERB\" finding VERB first, a verb sense first: {}/{}\n", f.to_verbs_right(), f.verbs());
  for (const auto& e : f.to_verb_searches) {
    out += fmt::format("  to {:<8} finds {:<8} (first sense {}) {}\n", e.expected.word, e.to_found.value_or("(nothing)"),
                       e.to_first_pos.value_or("-"), e.to_right() ? "ok" : "WRONG");
  }
  out += fmt::format("\"to VERB\" of verbs that are nouns too finding VERB, a verb sense first: {}/{}\n",
                     f.to_verb_searches_right(), f.to_verb_searches.size());
  for (const auto& p : f.phrasal) {
    out += fmt::format("  {:<12} finds {:<10} {}\n", p.query, p.got.value_or("(nothing)"), p.right() ? "ok" : "WRONG");
  }
  out += fmt::format("phrasal \"to\" searches and \"up\" finding their word first: {}/{}\n", f.phrasal_right(),
                     f.phrasal.size());
  for (const auto& w : f.english_expressions) {
    out += fmt::format("  {:<14} {:>7} {}\n", w.word, w.rank ? fmt::format("{}", *w.rank) : "-", band(w.rank, true));
  }
  for (const auto& p : f.probed) {
    out += fmt::format("  {}:\n", p.word);
    for (size_t i = 0; i < p.senses.size() && i < 6; ++i) {
      const auto& s = p.senses[i];
      out += fmt::format("    {} {:<9} {:<42.42} {}{}\n", i + 1, s.pos, s.definition, fmt::join(s.japanese, " "),
                         s.examples.empty() ? "" : fmt::format("  \"{:.32}\"", s.examples.front()));
    }
  }
  out += fmt::format("English greetings common or very common: {}/{}\n",
                     Figures::within(f.english_expressions, ENGLISH_COMMON_RANK), f.english_expressions.size());
  return out;
}

}  // namespace devserver::testing
