// The dialog of a failed set-up: what happened in words, in the learner's
// language, and for a store that does not open, the way out that keeps it.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "meklo_lib/modes/gui/page_preferences.hpp"
#include "meklo_lib/modes/gui/setup_dialog.hpp"
#include "sqlite/native/connection.hpp"
#include "support_testing/temp_dir.hpp"

namespace meklo_lib::modes::gui {
namespace {

namespace fs = std::filesystem;

support::Error not_a_database() {
  return support::Error::from(sqlite::native::DbError(26, "file is not a database"))
      .context("cannot open the store at /x: file is not a database");
}

// The language is the page's last chosen one, kept beside the store; none
// known (no file, a file that does not read, another language) is English.
TEST(SetupDialog, SaysWhatHappenedInTheLearnersLanguage) {
  struct Case {
    const char* kept;  // the file's text; null for no file
    std::string_view language;
    const char* headline;
  };
  const Case cases[] = {
      {nullptr, "en", "Your study data file cannot be opened"},
      {R"({"locale":"ja","theme":"dark"})", "ja", "学習データのファイルを開けません"},
      {R"({"locale":"en"})", "en", "Your study data file cannot be opened"},
      {R"({"locale":"fr"})", "en", "Your study data file cannot be opened"},
      {R"({"locale":"ja")", "en", "Your study data file cannot be opened"},
      {R"(["locale","ja"])", "en", "Your study data file cannot be opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept ? c.kept : "no file");
    support_testing::TempDir dir;
    if (c.kept) std::ofstream(dir.path() / PAGE_PREFERENCES_FILE) << c.kept;
    EXPECT_EQ(page_language(dir.path()), c.language);
    const auto dialog = setup_failure_dialog(not_a_database(), "/data/meklo", page_language(dir.path()));
    EXPECT_EQ(dialog.headline, c.headline);
    EXPECT_EQ(dialog.headline.find("Failed to setup app"), std::string::npos);
    EXPECT_NE(dialog.advice.find("/data/meklo/user.db"), std::string::npos) << dialog.advice;
    EXPECT_TRUE(dialog.act);
  }
  const auto other = setup_failure_dialog(support::Error("unable to register the scheme"), "/data/meklo", "en");
  EXPECT_EQ(other.headline, "The app could not start");
  EXPECT_FALSE(other.act) << "no way out for a failure that is not the store's";
}

// What the page keeps reads back whole; the file is replaced whole and is
// the user's alone, a file left with wider permissions too.
TEST(SetupDialog, PagePreferencesAreKeptPrivateAndReplacedWhole) {
  support_testing::TempDir dir;
  const fs::path file = dir.path() / PAGE_PREFERENCES_FILE;
  std::ofstream(file) << R"({"locale":"en","old":"x"})";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const PagePreferences kept{{"locale", "ja"}, {"theme", "dark"}, {"voices", R"({"eng":{"male":true}})"}};
  ASSERT_TRUE(keep_page_preferences(dir.path(), kept));
  EXPECT_EQ(read_page_preferences(dir.path()), kept);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(fs::path(file).concat(".tmp")));
  EXPECT_EQ(page_language(dir.path()), "ja");
  // A write that cannot be made says so and keeps the old file.
  fs::create_directory(fs::path(file).concat(".tmp"));
  const auto refused = keep_page_preferences(dir.path(), {{"locale", "en"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find(PAGE_PREFERENCES_FILE), std::string::npos) << refused.error().display();
  EXPECT_EQ(read_page_preferences(dir.path()), kept);
}

// The way out moves the file with its log and record into one folder; the
// next start makes a new store.
TEST(SetupDialog, TheWayOutKeepsTheFileWithItsLog) {
  support_testing::TempDir dir;
  for (const char* name : {"user.db", "user.db-wal", "user.db.damaged"}) std::ofstream(dir.path() / name) << name;
  const auto dialog = setup_failure_dialog(not_a_database(), dir.path(), "en");
  auto said = dialog.act();
  ASSERT_TRUE(said.has_value()) << said.error().full();
  fs::path folder;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.is_directory()) folder = e.path();
  }
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(*said, "The old data is kept in " + folder.string() +
                       ". Cards and reviews that reached the server come back once you sign in again.");
  for (const char* name : {"user.db", "user.db-wal", "user.db.damaged"}) {
    EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  }
}

}  // namespace
}  // namespace meklo_lib::modes::gui
