// How true a built dictionary reads to a learner: the ranks of everyday
// words, the first entry of common searches, how many senses of the most
// frequent English lemmas carry Japanese translations and how many of those
// carry readings, whether everyday English words give their usual Japanese
// word first, and whether "to VERB" finds the verb. The cases are data, one
// a line, in tests/dictionary/; the tests check these figures and
// `meklo-dictionary-figures` prints them for any built file.
#pragma once

#include <algorithm>
#include <filesystem>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "devserver/edict.hpp"
#include "devserver/wordnet.hpp"
#include "kavren/dict/kana.hpp"
#include "kavren/dict/load.hpp"
#include "kavren/dict/search.hpp"
#include "kavren/pool.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"

namespace devserver::testing {

// A search and the words a learner expects first. Where the search puts
// readings and forms spelled exactly as typed ahead of those that only differ
// by a long vowel ("kyo": きょ before きょう), `after_exact` counts only the
// entries found through a long vowel.
struct ExpectedFirst {
  std::string query;
  std::vector<std::string> first;  // in any order, the first places
  bool after_exact = false;
};

// An everyday English word and the usual Japanese words (any of them) for
// the first sense of its entry.
struct EverydayEnglish {
  std::string word;
  std::vector<std::string> usual;
  bool verb = false;  // "to WORD" finds the verb
  bool held = false;  // must lead with a usual word, not only count toward the figure
};

// A sense of an English entry, found by a part of its definition or of one
// of its examples, and the Japanese words that stand on it or do not.
struct SenseCase {
  std::string word;
  std::string part;
  bool example = false;
  std::vector<std::string> not_there;
  std::vector<std::string> there;  // any of them
};

// Every case of the figures, read from the files of tests/dictionary/.
struct Cases {
  std::vector<std::string> everyday_words;       // everyday_words.txt
  std::vector<std::string> everyday_kana_words;  // everyday_kana_words.txt
  std::vector<std::string> english_expressions;  // english_expressions.txt
  std::vector<std::string> untranslated_english;  // untranslated_english.txt
  std::vector<ExpectedFirst> first_searches;     // first_searches.txt
  std::vector<EverydayEnglish> everyday_english;  // everyday_english.txt
  std::vector<std::string> to_verbs;              // to_verbs.txt
  std::vector<std::string> to_verbs_first;        // those marked "verb first"
  std::vector<std::string> phrasal_verbs;         // phrasal_verbs.txt
  std::vector<std::string> probed_english;        // probed_english.txt
  std::vector<SenseCase> sense_words;             // sense_words.txt
};

inline std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

inline std::vector<std::string> words_in(std::string_view field) {
  std::vector<std::string> out;
  for (std::string_view rest = field; !rest.empty();) {
    const size_t space = std::min(rest.find(' '), rest.size());
    if (space > 0) out.emplace_back(rest.substr(0, space));
    rest.remove_prefix(std::min(space + 1, rest.size()));
  }
  return out;
}

// The lines of a case file as fields split at "|", each trimmed; comments
// (#) and empty lines left out. A line of fewer than `min_fields` fields is
// an error that names the file and line, not a case that checks nothing.
inline support::Result<std::vector<std::vector<std::string>>> read_case_lines(const std::filesystem::path& path,
                                                                              size_t min_fields = 1) {
  auto text = TRY(edict::read_bytes(path));
  std::vector<std::vector<std::string>> out;
  size_t number = 0;
  std::optional<support::Error> bad;
  std::string_view rest = text;
  while (!rest.empty() && !bad) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trimmed(line).empty() || trimmed(line).starts_with('#')) continue;
    std::vector<std::string> fields;
    for (size_t at = 0;;) {
      const size_t bar = line.find('|', at);
      fields.emplace_back(trimmed(line.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at)));
      if (bar == std::string_view::npos) break;
      at = bar + 1;
    }
    if (fields.size() < min_fields || fields.front().empty()) {
      bad = support::Error(fmt::format("{}:{}: expected {} fields", path.string(), number, min_fields));
    }
    out.push_back(std::move(fields));
  }
  if (bad) return std::move(*bad);
  return out;
}

inline std::string field(const std::vector<std::string>& fields, size_t i) { return i < fields.size() ? fields[i] : ""; }

inline support::Result<Cases> load_cases(const std::filesystem::path& dir = MEKLO_DICTIONARY_CASES_DIR) {
  Cases out;
  auto words = [&](std::string_view name, std::vector<std::string>& into) -> support::Result<void> {
    for (auto& f : TRY(read_case_lines(dir / name))) into.push_back(std::move(f.front()));
    return support::ok();
  };
  TRY(words("everyday_words.txt", out.everyday_words));
  TRY(words("everyday_kana_words.txt", out.everyday_kana_words));
  TRY(words("english_expressions.txt", out.english_expressions));
  TRY(words("untranslated_english.txt", out.untranslated_english));
  TRY(words("phrasal_verbs.txt", out.phrasal_verbs));
  TRY(words("probed_english.txt", out.probed_english));
  for (const auto& f : TRY(read_case_lines(dir / "first_searches.txt", 2))) {
    out.first_searches.push_back({f[0], words_in(f[1]), field(f, 2) == "after exact"});
  }
  for (const auto& f : TRY(read_case_lines(dir / "everyday_english.txt", 2))) {
    const auto marks = words_in(field(f, 2));
    auto marked = [&](std::string_view m) { return std::find(marks.begin(), marks.end(), m) != marks.end(); };
    out.everyday_english.push_back({f[0], words_in(f[1]), marked("verb"), marked("held")});
  }
  for (const auto& f : TRY(read_case_lines(dir / "to_verbs.txt"))) {
    out.to_verbs.push_back(f[0]);
    if (field(f, 1) == "verb first") out.to_verbs_first.push_back(f[0]);
  }
  for (const auto& f : TRY(read_case_lines(dir / "sense_words.txt", 4))) {
    constexpr std::string_view EXAMPLE = "example:";
    const bool example = f[1].starts_with(EXAMPLE);
    out.sense_words.push_back({f[0], example ? std::string(trimmed(std::string_view(f[1]).substr(EXAMPLE.size()))) : f[1],
                               example, words_in(f[2]), words_in(f[3])});
  }
  return out;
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
  std::vector<WordRank> untranslated_english;  // each none: no entry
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

inline support::Result<Figures> measure(kavren::KavrenPool& pool, const Cases& cases) {
  Figures out;
  auto conn = TRY(pool.get());
  for (auto [list, ranks] : {std::pair{&cases.everyday_words, &out.words}, std::pair{&cases.everyday_kana_words, &out.kana_words}}) {
    for (const auto& word : *list) {
      auto rank = TRY(conn->query_one<std::optional<int32_t>>(
          "SELECT min(frequency_rank) FROM dict.entries WHERE lang = 'jpn' AND headword = ?", word));
      ranks->push_back({word, rank});
    }
  }
  for (const auto& c : cases.first_searches) {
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
  for (const auto& w : cases.everyday_english) {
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
  for (const auto& verb : cases.to_verbs) {
    EnglishFirst r{{verb, {}, true}, {}, {}, {}};
    TRY(to_search(pool, r));
    out.to_verb_searches.push_back(std::move(r));
  }
  for (auto [list, ranks] : {std::pair{&cases.english_expressions, &out.english_expressions},
                              std::pair{&cases.untranslated_english, &out.untranslated_english}}) {
    for (const auto& word : *list) {
      auto rank = TRY(conn->query_one<std::optional<int32_t>>(
          "SELECT min(frequency_rank) FROM dict.entries WHERE lang = 'eng' AND headword = ?", word));
      ranks->push_back({word, rank});
    }
  }
  for (const auto& word : cases.probed_english) {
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
  for (const auto& verb : cases.phrasal_verbs) phrasal.emplace_back("to " + verb, verb);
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
  for (const auto& w : f.untranslated_english) {
    out += fmt::format("  {:<20} {}\n", w.word, w.rank ? "an entry WRONG" : "no entry ok");
  }
  out += fmt::format("English greetings common or very common: {}/{}\n",
                     Figures::within(f.english_expressions, ENGLISH_COMMON_RANK), f.english_expressions.size());
  return out;
}

}  // namespace devserver::testing
