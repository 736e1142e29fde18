// Dictionary files built from EDICT, encrypted as the program keeps them, and
// searched: inflected, kana and romaji queries find their word.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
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

// Builds the dictionary of `edict` under `root` and searches it.
inline void expect_queries_find_their_word(const std::filesystem::path& edict, const std::filesystem::path& root,
                                           size_t min_entries) {
  auto built = devserver::dictionary::build(edict, root / "artifact.db");
  ASSERT_TRUE(built.has_value()) << built.error().full();
  EXPECT_GT(built->entries, min_entries);
  auto encrypted = devserver::dictionary::write_encrypted_copy(root / "artifact.db", root / "dictionary.db");
  ASSERT_TRUE(encrypted.has_value()) << encrypted.error().full();
  auto pool = kavren::db::init((root / "user.db").string(), (root / "dictionary.db").string(), 2);
  ASSERT_TRUE(pool.has_value()) << pool.error().full();

  support::ManualClock clock(support::Instant::from_unix(1'750'000'000));
  struct Case {
    std::string query;
    std::string headword;
  };
  const Case cases[] = {
      {"食べた", "食べる"}, {"たべました", "食べる"}, {"tabemasita", "食べる"},
      {"ねこ", "猫"},       {"neko", "猫"},         {"猫", "猫"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = kavren::dict::paginate_entries(*pool, "jpn", c.query, std::nullopt, std::nullopt, clock);
    ASSERT_TRUE(page.has_value()) << page.error().full();
    bool found = false;
    for (const auto& e : page->entries) found = found || e.headword == c.headword;
    EXPECT_TRUE(found);
  }
  expect_kunrei_readings_found(*pool);
}

}  // namespace devserver::testing
