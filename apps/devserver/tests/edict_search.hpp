// Dictionary files built from EDICT, IPAdic and WordNet, encrypted as the
// program keeps them, and searched: inflected, kana and romaji queries find
// their word, frequent words come first, English words answer.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "devserver/build_dictionary.hpp"
#include "kavren/db.hpp"
#include "kavren/dict/kana.hpp"
#include "kavren/dict/search.hpp"
#include "kavren/utils.hpp"
#include "devserver/edict.hpp"
#include "sqlite/native.hpp"
#include "support/clock.hpp"

namespace devserver::testing {

// A reading as a user types it in Kunrei-shiki: し si, ち ti, つ tu, ふ hu,
// じ and ぢ zi, ゃゅょぇ after s, t, z as ya, yu, yo, ye; the table's own
// spellings for the rest (てぃ ti, ふぁ fa, …); っ as a doubled letter, ー as
// a hyphen, ・ as a space.
inline std::string kunrei_typed(std::string_view reading) {
  static const std::unordered_map<std::u32string, std::string> kunrei = [] {
    std::unordered_map<std::u32string, std::string> map(kavren::dict::kana::SPELLED->begin(),
                                                        kavren::dict::kana::SPELLED->end());
    const std::pair<std::u32string, std::string> own[] = {
        {U"し", "si"},   {U"ち", "ti"},   {U"つ", "tu"},   {U"ふ", "hu"},   {U"じ", "zi"},   {U"ぢ", "zi"},
        {U"しゃ", "sya"}, {U"しゅ", "syu"}, {U"しょ", "syo"}, {U"しぇ", "sye"}, {U"ちゃ", "tya"}, {U"ちゅ", "tyu"},
        {U"ちょ", "tyo"}, {U"ちぇ", "tye"}, {U"じゃ", "zya"}, {U"じゅ", "zyu"}, {U"じょ", "zyo"}, {U"じぇ", "zye"},
        {U"ぢゃ", "zya"}, {U"ぢゅ", "zyu"}, {U"ぢょ", "zyo"},
    };
    for (const auto& [kana, typed] : own) map[kana] = typed;
    return map;
  }();
  std::u32string in = kavren::utils::chars(reading);
  for (char32_t& c : in) c = kavren::dict::kana::hiragana(c);
  std::string out;
  bool doubled = false;
  for (size_t i = 0; i < in.size();) {
    std::string token;
    if (i + 1 < in.size()) {
      if (auto it = kunrei.find(in.substr(i, 2)); it != kunrei.end()) token = it->second;
    }
    if (!token.empty()) {
      i += 2;
    } else if (auto it = kunrei.find(in.substr(i, 1)); it != kunrei.end()) {
      token = it->second;
      ++i;
    } else {
      char32_t c = in[i++];
      if (c == U'っ') {
        doubled = true;
      } else {
        doubled = false;
        if (c == U'ー') out += '-';
        if (c == U'・') out += ' ';
        if (c >= U'a' && c <= U'z') out += static_cast<char>(c);
      }
      continue;
    }
    if (doubled) out += token.front();
    doubled = false;
    out += token;
  }
  return out;
}

// Every reading typed back in Kunrei-shiki meets the key condition of the
// romaji arm: its romaji among the query's romaji keys, its lengthless form
// among the lengthless keys.
inline void expect_kunrei_readings_found(kavren::KavrenPool& pool) {
  auto conn = pool.get();
  ASSERT_TRUE(conn.has_value()) << conn.error().full();
  auto st = (*conn)->prepare("SELECT reading, romaji, lengthless FROM dict.readings");
  ASSERT_TRUE(st.has_value()) << st.error().full();
  size_t readings = 0;
  std::vector<std::string> missed;
  while (true) {
    auto more = st->step();
    ASSERT_TRUE(more.has_value()) << more.error().full();
    if (!*more) break;
    std::string reading(st->column_text(0));
    std::string romaji(st->column_text(1));
    std::string lengthless(st->column_text(2));
    if (romaji.empty()) continue;
    ++readings;
    std::string typed = kunrei_typed(reading);
    auto keys = kavren::dict::kana::romaji_keys(typed);
    auto lengthless_keys = kavren::dict::kana::lengthless_keys(typed);
    bool found = std::find(keys.begin(), keys.end(), romaji) != keys.end() &&
                 std::find(lengthless_keys.begin(), lengthless_keys.end(), lengthless) != lengthless_keys.end();
    if (!found) missed.push_back(fmt::format("{} typed {} (romaji {})", reading, typed, romaji));
  }
  EXPECT_GT(readings, 0u);
  const size_t count = missed.size();
  if (missed.size() > 20) missed.resize(20);
  EXPECT_EQ(count, 0u) << "of " << readings << " readings, for example:\n" << fmt::format("{}", fmt::join(missed, "\n"));
}

class TempRoot {
 public:
  explicit TempRoot(std::string_view name)
      : path_(std::filesystem::temp_directory_path() / fmt::format("meklo-{}-{}", name, ::getpid())) {
    std::filesystem::create_directories(path_);
  }
  ~TempRoot() { std::filesystem::remove_all(path_); }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::vector<kavren::models::KavrenEntry> first_page(kavren::KavrenPool& pool, std::string_view lang,
                                                          std::string_view query) {
  support::ManualClock clock(support::Instant::from_unix(1'750'000'000));
  auto page = kavren::dict::paginate_entries(pool, lang, query, std::nullopt, std::nullopt, clock);
  EXPECT_TRUE(page.has_value()) << page.error().full();
  if (!page) return {};
  return page->entries;
}

// The searches whose first entry is known, by the data's frequency ranks.
struct FirstCase {
  std::string lang;
  std::string query;
  std::string headword;
};
inline const std::vector<FirstCase>& first_cases() {
  static const std::vector<FirstCase> cases = {
      {"jpn", "kyou", "今日"}, {"jpn", "sensei", "先生"}, {"jpn", "mizu", "水"},
      {"jpn", "sushi", "寿司"}, {"eng-jpn", "cat", "cat"}, {"eng", "to eat", "eat"},
      {"eng", "to go", "go"},
  };
  return cases;
}

inline std::string first_headword(kavren::KavrenPool& pool, const FirstCase& c) {
  auto page = first_page(pool, c.lang, c.query);
  return page.empty() ? std::string("(nothing)") : page.front().headword;
}

// A dictionary file built under `root`, encrypted and opened as the program does.
struct BuiltDictionary {
  devserver::dictionary::BuildStats stats;
  std::optional<kavren::OpenedStore> pool;
};

inline std::optional<kavren::OpenedStore> open_copy(const std::filesystem::path& plain,
                                                    const std::filesystem::path& root, std::string_view name) {
  auto encrypted = devserver::dictionary::write_encrypted_copy(plain, root / fmt::format("{}-dictionary.db", name));
  EXPECT_TRUE(encrypted.has_value()) << encrypted.error().full();
  if (!encrypted) return std::nullopt;
  auto pool = kavren::db::init((root / fmt::format("{}-user.db", name)).string(),
                               (root / fmt::format("{}-dictionary.db", name)).string(), 2);
  EXPECT_TRUE(pool.has_value()) << pool.error().full();
  if (!pool) return std::nullopt;
  return std::move(*pool);
}

inline bool on_page(const std::vector<kavren::models::KavrenEntry>& page, std::string_view headword) {
  return std::any_of(page.begin(), page.end(), [&](const auto& e) { return e.headword == headword; });
}

// Every check of the built data: inflected, kana and romaji queries find
// their word, the frequent word comes first, English entries answer.
inline void expect_dictionary_answers(kavren::KavrenPool& pool) {
  struct Case {
    std::string lang;
    std::string query;
    std::string headword;
  };
  const Case cases[] = {
      {"jpn", "食べた", "食べる"},   {"jpn", "たべました", "食べる"}, {"jpn", "tabemasita", "食べる"},
      {"jpn", "ねこ", "猫"},         {"jpn", "neko", "猫"},         {"jpn", "猫", "猫"},
      {"jpn", "勉強した", "勉強"},   {"jpn", "勉強する", "勉強"},   {"jpn", "静かだった", "静か"},
      {"jpn", "静かな", "静か"},     {"jpn", "食べないで", "食べる"}, {"jpn", "食べまい", "食べる"},
      {"jpn", "書かせる", "書く"},   {"jpn", "書かれる", "書く"},   {"jpn", "ゆかない", "行く"},
      {"eng", "went", "go"},         {"eng", "mice", "mouse"},     {"eng", "running", "run"},
      {"eng-jpn", "neko", "猫"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang + " " + c.query);
    EXPECT_TRUE(on_page(first_page(pool, c.lang, c.query), c.headword));
  }
  for (const auto& c : first_cases()) {
    SCOPED_TRACE(c.lang + " " + c.query);
    EXPECT_EQ(first_headword(pool, c), c.headword);
  }

  // cat in EN-JP: the English entry, its noun sense glossed 猫 with its reading.
  auto cat = first_page(pool, "eng-jpn", "cat");
  ASSERT_FALSE(cat.empty());
  ASSERT_EQ(cat.front().lang, "eng");
  ASSERT_FALSE(cat.front().senses.empty());
  const auto& sense = cat.front().senses.front();
  EXPECT_EQ(sense.pos, "noun");
  EXPECT_EQ(sense.pos_translations.at("jpn"), "名詞");
  ASSERT_TRUE(sense.translations.contains("jpn"));
  const auto& glosses = sense.translations.at("jpn").glosses;
  auto neko = std::find_if(glosses.begin(), glosses.end(), [](const auto& g) { return g.text == "猫"; });
  ASSERT_NE(neko, glosses.end());
  ASSERT_FALSE(neko->readings.empty());
  EXPECT_EQ(neko->readings.front(), "ねこ");
  EXPECT_FALSE(sense.definition.empty());

  // water: 水 read みず (and み) on its first sense; 水 read すい is the
  // element of the five, on the sense of the four.
  auto water = first_page(pool, "eng", "water");
  ASSERT_FALSE(water.empty());
  ASSERT_EQ(water.front().headword, "water");
  ASSERT_FALSE(water.front().senses.empty());
  const auto& water_glosses = water.front().senses.front().translations.at("jpn").glosses;
  auto mizu = std::find_if(water_glosses.begin(), water_glosses.end(), [](const auto& g) { return g.text == "水"; });
  ASSERT_NE(mizu, water_glosses.end());
  ASSERT_FALSE(mizu->readings.empty());
  EXPECT_EQ(mizu->readings.front(), "みず");

  // The verb go keeps WordNet's part of speech on its senses and forms.
  auto go = first_page(pool, "eng", "go");
  auto go_entry = std::find_if(go.begin(), go.end(), [](const auto& e) { return e.headword == "go"; });
  ASSERT_NE(go_entry, go.end());
  EXPECT_TRUE(std::any_of(go_entry->senses.begin(), go_entry->senses.end(), [](const auto& s) { return s.pos == "verb"; }));
  EXPECT_TRUE(std::any_of(go_entry->inflections.begin(), go_entry->inflections.end(),
                          [](const auto& i) { return i.text == "went" && i.pos == "verb" && i.form == "past tense"; }));

  // ちゃう the interjection has no verb forms; ちゃう the auxiliary does.
  for (const auto& e : first_page(pool, "jpn", "ちゃう")) {
    if (e.headword != "ちゃう") continue;
    bool verb = std::any_of(e.senses.begin(), e.senses.end(), [](const auto& s) { return s.pos == "動詞"; });
    EXPECT_EQ(!e.inflections.empty(), verb) << e.senses.front().pos;
  }
}

// Builds the dictionary of `sources` under `root`; checks and opens it.
inline std::optional<kavren::OpenedStore> build_and_open(const devserver::dictionary::Sources& sources,
                                                         const std::filesystem::path& root, size_t min_entries) {
  auto built = devserver::dictionary::build(sources, root / "artifact.db");
  EXPECT_TRUE(built.has_value()) << built.error().full();
  if (!built) return std::nullopt;
  EXPECT_GT(built->entries, min_entries);
  std::error_code ec;
  fmt::print("{} entries, {} inflections, {:.1f} s, {} bytes\n", built->entries, built->inflections,
             std::chrono::duration<double>(built->elapsed).count(),
             std::filesystem::file_size(root / "artifact.db", ec));
  return open_copy(root / "artifact.db", root, "new");
}

// The first-entry table once more with the ranks of EDICT's file order: the
// rows it gets wrong are the ones the corpus ranks fixed.
inline std::vector<std::string> rows_wrong_with_file_order(const std::filesystem::path& edict_path,
                                                           const std::filesystem::path& root) {
  auto edict = devserver::edict::read_file(edict_path);
  EXPECT_TRUE(edict.has_value()) << edict.error().full();
  if (!edict) return {};
  std::filesystem::copy_file(root / "artifact.db", root / "old.db", std::filesystem::copy_options::overwrite_existing);
  {
    auto conn = sqlite::native::Connection::open((root / "old.db").string());
    EXPECT_TRUE(conn.has_value()) << conn.error().full();
    if (!conn) return {};
    auto tx = conn->begin();
    EXPECT_TRUE(tx.has_value());
    for (const auto& e : devserver::edict::build_entries(*edict)) {
      auto done = conn->execute("UPDATE entries SET frequency_rank = ? WHERE uuid = ?", *e.frequency_rank,
                                e.id.to_string());
      EXPECT_TRUE(done.has_value()) << done.error().full();
    }
    EXPECT_TRUE(tx->commit().has_value());
  }
  auto old = open_copy(root / "old.db", root, "old");
  if (!old) return {};
  std::vector<std::string> wrong;
  for (const auto& c : first_cases()) {
    std::string got = first_headword(*old, c);
    fmt::print("{:8} {:7} file order: {:10} corpus: {}\n", c.query, c.lang, got, c.headword);
    if (got != c.headword) wrong.push_back(c.query);
  }
  return wrong;
}

}  // namespace devserver::testing
