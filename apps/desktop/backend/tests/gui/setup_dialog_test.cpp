// The dialog of a failed set-up: what happened in words, in the learner's
// language, and for a store that does not open, the way out that keeps it.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "meklo_lib/modes/gui/setup_dialog.hpp"
#include "sqlite/connection.hpp"
#include "support_testing/temp_dir.hpp"

namespace meklo_lib::modes::gui {
namespace {

namespace fs = std::filesystem;

support::Error not_a_database() {
  return support::Error::from(sqlite::native::DbError(26, "file is not a database"))
      .context("cannot open the store at /x: file is not a database");
}

TEST(SetupDialog, SaysWhatHappenedInTheLearnersLanguage) {
  struct Case {
    const char* locale;
    std::string_view language;
    const char* headline;
  };
  const Case cases[] = {
      {"", "en", "Your study data file cannot be opened"},
      {"de_DE.UTF-8", "en", "Your study data file cannot be opened"},
      {"ja_JP.UTF-8", "ja", "学習データのファイルを開けません"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(dialog_language(c.locale), c.language);
    const auto dialog = setup_failure_dialog(not_a_database(), "/data/meklo", dialog_language(c.locale));
    EXPECT_EQ(dialog.headline, c.headline);
    EXPECT_EQ(dialog.headline.find("Failed to setup app"), std::string::npos);
    EXPECT_NE(dialog.advice.find("/data/meklo/user.db"), std::string::npos) << dialog.advice;
    EXPECT_TRUE(dialog.act);
  }
  const auto other = setup_failure_dialog(support::Error("unable to register the scheme"), "/data/meklo", "en");
  EXPECT_EQ(other.headline, "The app could not start");
  EXPECT_FALSE(other.act) << "no way out for a failure that is not the store's";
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
