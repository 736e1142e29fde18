// Dictionary files built from EDICT, encrypted as the program keeps them, and
// searched: inflected, kana and romaji queries find their word.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "devserver/build_dictionary.hpp"
#include "kavren/db.hpp"
#include "kavren/dict/search.hpp"
#include "support/clock.hpp"

namespace devserver::testing {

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
}

}  // namespace devserver::testing
