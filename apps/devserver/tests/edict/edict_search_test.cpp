// The whole EDICT dictionary built into its file, encrypted as the program
// keeps it, and searched: inflected, kana and romaji queries find their word.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "devserver/build_dictionary.hpp"
#include "devserver/edict.hpp"
#include "kavren/db.hpp"
#include "kavren/dict/search.hpp"
#include "support/clock.hpp"

namespace {

std::string must_text(const support::Error& e) { return e.full(); }

TEST(EdictDictionary, QueriesFindTheirWordOnTheFirstPage) {
  auto root = std::filesystem::temp_directory_path() / fmt::format("meklo-edict-{}", ::getpid());
  std::filesystem::create_directories(root);
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{root};

  auto built = devserver::dictionary::build(devserver::edict::DEFAULT_PATH, root / "artifact.db");
  ASSERT_TRUE(built.has_value()) << must_text(built.error());
  EXPECT_GT(built->entries, 150'000u);
  auto encrypted = devserver::dictionary::write_encrypted_copy(root / "artifact.db", root / "dictionary.db");
  ASSERT_TRUE(encrypted.has_value()) << must_text(encrypted.error());
  auto pool = kavren::db::init((root / "user.db").string(), (root / "dictionary.db").string(), 2);
  ASSERT_TRUE(pool.has_value()) << must_text(pool.error());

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
    ASSERT_TRUE(page.has_value()) << must_text(page.error());
    bool found = false;
    for (const auto& e : page->entries) found = found || e.headword == c.headword;
    EXPECT_TRUE(found);
  }
}

}  // namespace
