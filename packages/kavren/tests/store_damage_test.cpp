// Damaged and oddly named store files: what is noticed, what still opens,
// and how a damaged one is set aside whatever else touches its files.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kavren_testing/card_fixture.hpp"
#include "kavren_testing/damage.hpp"
#include "kavren_testing/failing_reads.hpp"
#include "kavren/db.hpp"
#include "kavren/dict/artifact.hpp"
#include "kavren/dict/load.hpp"
#include "kavren/dict/store.hpp"
#include "kavren/health.hpp"
#include "sqlite/native.hpp"
#include "support/clock.hpp"
#include "support/runtime.hpp"
#include "support_testing/files.hpp"

namespace kavren {
namespace {

namespace fs = std::filesystem;
using kavren::testing::LogCapture;
using kavren::testing::must;
using kavren::testing::TempDir;

constexpr int64_t PAGE = 4096;

// The helper's damage, on a file large enough that only its end is hit.
void damage_last_pages(const fs::path& file, int64_t pages) {
  ASSERT_GT(static_cast<int64_t>(fs::file_size(file)) / PAGE, pages + 4) << "too small a file to damage only its end";
  kavren::testing::flip_last_pages(file, pages);
}

TEST(QuickCheck, FindsADamagedPageOfTheUserDatabase) {
  TempDir dir;
  {
    auto store = must(db::init_device(dir.path(), 1));
    must(health::quick_check(store));
    auto conn = must(store.get());
    must(conn->execute_batch("CREATE TABLE filler (v TEXT)"));
    for (int i = 0; i < 200; ++i) must(conn->execute("INSERT INTO filler VALUES (?)", std::string(500, 'a' + i % 26)));
  }
  damage_last_pages(dir.path() / "user.db", 4);
  // It still opens: nothing at start-up reads those pages.
  auto store = must(db::init_device(dir.path(), 1));
  auto checked = health::quick_check(store);
  ASSERT_FALSE(checked.has_value());
  EXPECT_TRUE(checked.error().full().starts_with("user database failed its integrity check")) << checked.error().full();
}

// A byte flipped in the middle of either file: the check names what it
// found (its first rows, or how it stopped), never a statement's generic text.
TEST(QuickCheck, NamesWhatTheCheckFoundInEitherFile) {
  struct Case {
    const char* file;
    const char* table;
    std::function<support::Result<void>(const KavrenPool&)> check;
    const char* report;
  };
  const Case cases[] = {
      {"user.db", "filler", health::quick_check, "user database failed its integrity check: "},
      {"dictionary.db", "dict.filler", health::dictionary_quick_check, "dictionary failed its integrity check: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    {
      auto store = must(db::init_device(dir.path(), 1));
      must(health::quick_check(store));
      must(health::dictionary_quick_check(store));
      auto conn = must(store.get());
      must(conn->execute_batch(fmt::format("CREATE TABLE {} (v TEXT)", c.table)));
      for (int i = 0; i < 400; ++i) {
        must(conn->execute(fmt::format("INSERT INTO {} VALUES (?)", c.table), std::string(500, 'a' + i % 26)));
      }
    }
    kavren::testing::flip_middle_page(dir.path() / c.file);
    auto store = must(db::init_device(dir.path(), 1));
    auto checked = c.check(store);
    ASSERT_FALSE(checked.has_value());
    const auto report = checked.error().full();
    EXPECT_TRUE(report.starts_with(c.report)) << report;
    EXPECT_GT(report.size(), std::string_view(c.report).size()) << report;
    EXPECT_NE(report.find("*** in database "), std::string::npos) << report;
    EXPECT_EQ(report.find("SQL logic error"), std::string::npos) << report;
    EXPECT_LT(report.size(), 400u) << report;
  }
}

// A check that could not read the file (memory ran out, the network home
// answered an I/O error) says nothing of it: no mark, no report, one warning,
// and the next check runs in full. Only the check's findings, or a read that
// met a malformed page, mark a file damaged.
TEST(IntegrityCheck, AFailedCheckIsNoDamage) {
  struct Case {
    const char* name;
    int code;
    bool damage;
  };
  const Case cases[] = {
      {"out of memory", SQLITE_NOMEM, false},
      {"I/O error", SQLITE_IOERR_READ, false},
      {"locking protocol", SQLITE_PROTOCOL, false},
      {"cannot open", SQLITE_CANTOPEN, false},
      {"malformed page", SQLITE_CORRUPT, true},
  };
  auto runtime = must(support::Runtime::create({}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    kavren::testing::FailingReads reads;
    std::vector<std::string> reports;
    sync::Reporter reporter{*runtime, [&](const support::Error& e, const sync::CrashTags&) {
                              reports.push_back(e.full());
                            }};
    auto store = must(db::init_device(dir.path(), 1));
    auto log = LogCapture::install(support::log::Level::Warn);
    // Every page the checks read comes from the file.
    auto cold = [&] { must(store.get())->release_memory(); };
    for (const auto depth : {health::CheckDepth::Quick, health::CheckDepth::Full}) {
      cold();
      reads.arm(c.code);
      EXPECT_EQ(health::check_user_database(store, store.health(), reporter, depth), c.damage);
      health::check_dictionary(store, store.health());
      reads.arm(SQLITE_OK);
      EXPECT_EQ(store.health().user_damaged(), c.damage);
      EXPECT_EQ(store.health().dictionary_damaged(), c.damage);
    }
    EXPECT_EQ(reports.size(), c.damage ? 1u : 0u);
    if (!c.damage) {
      // One warning a check, naming the check that did not finish.
      const auto lines = log->lines();
      ASSERT_EQ(lines.size(), 4u);
      for (size_t i = 0; i < lines.size(); ++i) {
        const char* what = i % 2 == 0 ? "user database" : "dictionary";
        EXPECT_TRUE(lines[i].starts_with("WARN ")) << lines[i];
        EXPECT_NE(lines[i].find(fmt::format("{} integrity check did not finish", what)), std::string::npos) << lines[i];
      }
    }
    // The next check reads the whole file again: a sound one clears the
    // mark, a failing one leaves it as it was.
    cold();
    EXPECT_FALSE(health::check_user_database(store, store.health(), reporter, health::CheckDepth::Full));
    EXPECT_FALSE(store.health().user_damaged());
    health::mark_user_damaged(store, store.health());
    cold();
    reads.arm(SQLITE_IOERR_READ);
    EXPECT_TRUE(health::check_user_database(store, store.health(), reporter, health::CheckDepth::Full));
    reads.arm(SQLITE_OK);
    EXPECT_TRUE(store.health().user_damaged());
  }
}

// A read that fails midway through the check (the network home drops out
// for a moment) leaves findings naming the page and its error: no damage
// unless the error says the page is malformed.
TEST(IntegrityCheck, APageTheCheckCouldNotReadIsNoDamage) {
  struct Case {
    const char* name;
    int code;
    bool damage;
  };
  const Case cases[] = {
      {"I/O error", SQLITE_IOERR_READ, false},
      {"out of memory", SQLITE_NOMEM, false},
      {"malformed page", SQLITE_CORRUPT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    kavren::testing::FailingReads reads;
    auto store = must(db::init_device(dir.path(), 1));
    {
      auto conn = must(store.get());
      must(conn->execute_batch("CREATE TABLE filler (v TEXT)"));
      for (int i = 0; i < 400; ++i) must(conn->execute("INSERT INTO filler VALUES (?)", std::string(500, 'a')));
      must(conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
      conn->release_memory();
    }
    // The schema's pages read; the filler's, far into the file, do not.
    reads.arm(c.code, 40 * PAGE);
    for (auto check : {health::quick_check, health::integrity_check}) {
      auto checked = check(store);
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(sqlite::failure::is_damage(checked.error()), c.damage) << checked.error().full();
    }
    reads.arm(SQLITE_OK);
  }
}

// The full check finds an index that lost rows its table still has, which
// the quick one does not look for.
TEST(IntegrityCheck, TheFullCheckFindsAnIndexShortOfItsTable) {
  TempDir dir;
  auto store = must(db::init_device(dir.path(), 1));
  {
    auto conn = must(store.get());
    for (int i = 0; i < 20; ++i) {
      must(conn->execute("INSERT INTO settings (key, value) VALUES (?, 'v')", fmt::format("k{}", i)));
    }
    // An index over the rows as they were, the rows changed behind its back:
    // what a log of the same file from another time leaves behind.
    must(conn->execute_batch("CREATE INDEX settings_value_idx ON settings (value); PRAGMA writable_schema = ON; "
                             "UPDATE sqlite_schema SET sql = 'CREATE INDEX settings_value_idx ON settings (key)' "
                             "WHERE name = 'settings_value_idx'; PRAGMA writable_schema = OFF"));
  }
  store = must(db::init_device(dir.path(), 1));
  must(health::quick_check(store));
  auto checked = health::integrity_check(store);
  ASSERT_FALSE(checked.has_value());
  EXPECT_TRUE(sqlite::failure::is_damage(checked.error()));
  EXPECT_NE(checked.error().full().find("settings_value_idx"), std::string::npos) << checked.error().full();
}

// A dictionary read that fails as damaged, noted by the holder of the
// store's marks, makes the dictionary count as not provisioned, so that the
// next dictionary pass downloads it again; it is said once.
TEST(DictionaryDamage, MarksTheStoreOnceAndReadsAsUnprovisioned) {
  TempDir dir;
  constexpr int ENTRIES = 300;
  {
    auto store = must(db::init_device(dir.path(), 1));
    auto conn = must(store.get());
    must(conn->execute("PRAGMA dict.user_version = 6"));
    for (int n = 1; n <= ENTRIES; ++n) {
      must(dict::create_entry_from_cendra_entry(*conn, kavren::testing::small_entry(n, fmt::format("語{}", n))));
    }
  }
  damage_last_pages(dir.path() / "dictionary.db", 8);
  auto log = LogCapture::install(support::log::Level::Error);
  auto store = must(db::init_device(dir.path(), 1));
  EXPECT_TRUE(must(dict::artifact::is_provisioned(store, store.health())));

  int failed = 0;
  for (int n = ENTRIES; n >= 1; --n) {
    auto read = dict::get_entry(store, kavren::testing::entry_uuid(n));
    if (read) continue;
    ++failed;
    EXPECT_TRUE(dict::artifact::note_damage(store.health(), read.error())) << read.error().full();
  }
  ASSERT_GT(failed, 1);
  EXPECT_TRUE(store.health().dictionary_damaged());
  EXPECT_EQ(must(dict::artifact::user_version(store, store.health())), 0);
  EXPECT_FALSE(must(dict::artifact::is_provisioned(store, store.health())));
  size_t said = 0;
  for (const auto& line : log->lines()) said += line.find("dictionary file is damaged") != std::string::npos;
  EXPECT_EQ(said, 1u);

  // An entry that is only missing is no damage.
  TempDir sound;
  auto fresh = must(db::init_device(sound.path(), 1));
  auto missing = dict::get_entry(fresh, "00000000-0000-4000-8000-999999999999");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(dict::artifact::note_damage(fresh.health(), missing.error()));
  EXPECT_FALSE(fresh.health().dictionary_damaged());
}

// A dictionary whose schema turned out damaged after a statement read it:
// the user database's check on that connection loads the dictionary's
// schema first and stops. The user database is sound; the dictionary is
// the one marked, so that provisioning replaces it.
TEST(DictionaryDamage, ADamagedDictionarySchemaLeavesTheUserDatabaseSound) {
  auto runtime = must(support::Runtime::create({}));
  for (const auto depth : {health::CheckDepth::Quick, health::CheckDepth::Full}) {
    SCOPED_TRACE(depth == health::CheckDepth::Quick ? "quick" : "full");
    TempDir dir;
    std::vector<std::string> reports;
    sync::Reporter reporter{*runtime, [&](const support::Error& e, const sync::CrashTags&) {
                              reports.push_back(e.full());
                            }};
    auto store = must(db::init_device(dir.path(), 1));
    must(must(store.get())->query_all<std::string>("SELECT name FROM dict.sqlite_master"));
    {
      // Another process changes the dictionary's schema, with a definition
      // long enough to need pages of its own at the file's end.
      auto other = must(sqlite::native::establish_encrypted((dir.path() / "dictionary.db").native()));
      std::string columns;
      for (int i = 0; i < 300; ++i) columns += fmt::format("{}column_with_a_long_name_{} TEXT", i ? ", " : "", i);
      must(other.execute_batch(fmt::format("CREATE TABLE wide ({}); PRAGMA wal_checkpoint(TRUNCATE)", columns)));
    }
    kavren::testing::flip_last_pages(dir.path() / "dictionary.db", 2);
    auto read = must(store.get())->query_all<std::string>("SELECT name FROM dict.sqlite_master");
    ASSERT_FALSE(read.has_value());
    ASSERT_TRUE(sqlite::failure::is_damage(read.error())) << read.error().full();

    uint64_t since = 0;
    EXPECT_FALSE(health::check_user_database(store, store.health(), reporter, depth));
    EXPECT_FALSE(health::stop_at_damage(store, store.health(), since, reporter));
    EXPECT_FALSE(store.health().user_damaged());
    EXPECT_TRUE(reports.empty()) << reports.front();
    EXPECT_FALSE(fs::exists(dir.path() / "user.db.damaged"));
    EXPECT_TRUE(store.health().dictionary_damaged());
  }
}

// A damage record outlives its file where the file system has no time of
// creation: a new store may take the old file's inode. A new user database
// starts without the record; an existing one keeps it.
TEST(DamageRecord, ANewUserDatabaseTakesNoRecordLeftBeforeIt) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing store" : "new store");
    TempDir dir;
    if (existing) must(db::init_device(dir.path(), 1));
    const auto record = dir.path() / "user.db.damaged";
    std::ofstream(record) << "0:0 1 0.000000000\n";
    auto store = must(db::init_device(dir.path(), 1));
    EXPECT_EQ(fs::exists(record), existing);
    if (!existing) {
      EXPECT_FALSE(health::take_recorded_damage(store, store.health()));
    }
  }
}

// The user moved a damaged store away and the program made a new one; a
// process still on the old file finds its damage. The record it leaves
// must not name the new file, which every window would then take as damaged.
TEST(DamageRecord, AProcessOnAMovedFileRecordsNothingOfTheNewOne) {
  auto runtime = must(support::Runtime::create({}));
  sync::Reporter reporter{*runtime, nullptr};
  TempDir dir;
  auto old_store = must(db::init_device(dir.path(), 1));
  {
    auto conn = must(old_store.get());
    must(conn->execute_batch("CREATE TABLE filler (v TEXT)"));
    for (int i = 0; i < 400; ++i) must(conn->execute("INSERT INTO filler VALUES (?)", std::string(500, 'a')));
    must(conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  const auto moved = dir.path() / "moved";
  fs::create_directory(moved);
  for (const char* name : {"user.db", "user.db-wal", "user.db-shm"}) fs::rename(dir.path() / name, moved / name);
  kavren::testing::flip_middle_page(moved / "user.db");
  must(old_store.get())->release_memory();

  auto new_store = must(db::init_device(dir.path(), 1));
  EXPECT_TRUE(health::check_user_database(old_store, old_store.health(), reporter, health::CheckDepth::Full));
  EXPECT_FALSE(health::take_recorded_damage(new_store, new_store.health()));
  EXPECT_FALSE(new_store.health().user_damaged());
}

// The data directory's own bytes reach the database, UTF-8 or not.
TEST(StorePaths, ADirectoryNameThatIsNotUtf8) {
  TempDir parent("store-\xff\xfe");
  const fs::path data_dir = parent.path() / "meklo-\xc3";
  must(db::create_data_dir(data_dir));
  {
    auto store = must(db::init_device(data_dir, 1));
    auto conn = must(store.get());
    must(conn->execute_batch("INSERT INTO settings (key, value) VALUES ('k', 'v')"));
  }
  EXPECT_TRUE(fs::exists(data_dir / "user.db"));
  EXPECT_TRUE(fs::exists(data_dir / "dictionary.db"));
  EXPECT_EQ(std::distance(fs::directory_iterator(parent.path()), fs::directory_iterator()), 1);
  auto again = must(db::init_device(data_dir, 1));
  auto conn = must(again.get());
  EXPECT_EQ(must(conn->query_one<std::string>("SELECT value FROM settings WHERE key = 'k'")), "v");
}

}  // namespace
}  // namespace kavren

namespace kavren {
namespace {

namespace fs = std::filesystem;
using kavren::testing::must;
using kavren::testing::TempDir;

constexpr const char* INSERT_NOTE =
    "INSERT INTO cards (id, entry_id, target_lang, inserted_at, updated_at, notes) "
    "VALUES ('c1', 'e1', 'eng', '2026-12-17 10:00:00+00:00', '2026-12-17 10:00:00+00:00', 'saved just before')";
constexpr const char* READ_NOTES = "SELECT coalesce(group_concat(notes), '') FROM cards";

std::string notes_in(const fs::path& user_db) {
  auto conn = must(sqlite::native::establish_encrypted(user_db.string()));
  return must(conn.query_one<std::string>(READ_NOTES));
}

// The screen's action on a damaged store keeps the newest writes: they are in
// the log beside the file (the file alone lacks them), and the log, the index
// of it and the damage record move into one folder with it. The new store in
// their place starts empty and takes writes.
TEST(SetAside, KeepsTheFileWithItsLogAndStartsANewStore) {
  TempDir dir;
  auto store = must(db::init_device(dir.path(), 2));
  const auto borrowed = must(store.get());
  // The schema in the file; the note only in its log.
  must(borrowed->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  must(borrowed->execute(INSERT_NOTE));
  ASSERT_GT(fs::file_size(dir.path() / "user.db-wal"), 0u) << "the note is in the log";
  health::mark_user_damaged(store, store.health());
  std::ofstream(dir.path() / "user.db.damaged") << store.health().user_identity();
  EXPECT_FALSE(must(store.get())->execute("DELETE FROM cards").has_value()) << "a damaged store takes no write";

  // The folder is named for the time of the clock the action is given.
  const support::ManualClock clock(support::Instant::from_unix(1'781'784'245));  // 2026-06-18 12:04:05 UTC
  auto folder = health::set_aside_user_database(store, store.health(), ::rename, clock);
  ASSERT_TRUE(folder.has_value()) << folder.error().full();
  EXPECT_EQ(folder->parent_path(), dir.path());
  EXPECT_EQ(folder->filename().string(), "damaged-20260618-120405");
  for (const char* name : {"user.db", "user.db-wal", "user.db-shm", "user.db.damaged"}) {
    EXPECT_TRUE(fs::exists(*folder / name)) << name;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "user.db.damaged"));

  // What the old advice kept, the file alone, lacks the note.
  TempDir alone;
  fs::copy_file(*folder / "user.db", alone.path() / "user.db");
  EXPECT_EQ(notes_in(alone.path() / "user.db"), "");
  EXPECT_EQ(notes_in(*folder / "user.db"), "saved just before");

  EXPECT_FALSE(store.health().user_damaged());
  auto conn = must(store.get());
  EXPECT_EQ(must(conn->query_one<std::string>(READ_NOTES)), "") << "the new store starts empty";
  must(conn->execute(INSERT_NOTE));
  EXPECT_NE(store.health().user_identity(), "");
  EXPECT_EQ(health::file_identity((dir.path() / "user.db").string()), store.health().user_identity());
}

// A sound store stays where it is, and a second action finds nothing to move.
TEST(SetAside, TakesOnlyTheFileThisProcessOpened) {
  TempDir dir;
  auto store = must(db::init_device(dir.path(), 1));
  const auto moved = dir.path() / "elsewhere.db";
  fs::rename(dir.path() / "user.db", moved);
  auto refused = health::set_aside_user_database(store, store.health());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().full().find("no longer the file this process opened"), std::string::npos);
  EXPECT_TRUE(fs::exists(moved));
}

// The user moved the file away by hand and left its log: a new store would
// take that log over and write over it, and with it the newest writes. The
// log goes into a folder of its own, and the new store is empty and sound.
TEST(SetAside, ANewStoreNeverOpensWithAnotherFilesLog) {
  TempDir dir;
  {
    auto store = must(db::init_device(dir.path(), 1));
    auto conn = must(store.get());
    must(conn->execute(INSERT_NOTE));
    // Copies of the file and its log, as a process holding them open leaves them.
    fs::copy_file(dir.path() / "user.db", dir.path() / "kept.db");
    fs::copy_file(dir.path() / "user.db-wal", dir.path() / "orphan-wal");
  }
  fs::remove(dir.path() / "user.db");
  fs::remove(dir.path() / "user.db-shm");
  fs::rename(dir.path() / "orphan-wal", dir.path() / "user.db-wal");
  ASSERT_GT(fs::file_size(dir.path() / "user.db-wal"), 0u);

  auto store = must(db::init_device(dir.path(), 1));
  EXPECT_EQ(must(must(store.get())->query_one<std::string>(READ_NOTES)), "");
  must(health::quick_check(store));
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("damaged-")) folders.push_back(e.path());
  }
  ASSERT_EQ(folders.size(), 1u) << "the log is kept, not overwritten";
  // The kept log, beside the file the user moved away, holds the note.
  TempDir joined;
  fs::copy_file(dir.path() / "kept.db", joined.path() / "user.db");
  fs::copy_file(folders[0] / "user.db-wal", joined.path() / "user.db-wal");
  EXPECT_EQ(notes_in(joined.path() / "user.db"), "saved just before");
}

// Setting a store aside against what else touches its files: other opens,
// a kill or a failed move part-way, a sandbox that refuses statx.

const std::vector<std::string> SET_ASIDE_FILES = {"user.db", "user.db-wal", "user.db-shm", "user.db.damaged"};

std::vector<fs::path> set_aside_folders(const fs::path& dir) {
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(health::SET_ASIDE_PREFIX)) folders.push_back(e.path());
  }
  return folders;
}

// The exit code of `body` run in a child process (a test's own process
// goes on: a kill or a sandbox stays in the child).
int exit_code_in_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    int code = 1;
    try {
      code = body();
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A store whose newest write (the note) is only in its log, marked damaged
// and recorded so, as the damage screen finds it.
void damage_with_note_in_log(const OpenedStore& store) {
  const auto borrowed = must(store.get());
  must(borrowed->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  must(borrowed->execute(INSERT_NOTE));
  health::mark_user_damaged(store, store.health());
  std::ofstream(store.health().user_path() + health::DAMAGE_RECORD_SUFFIX) << store.health().user_identity();
}

// A second process's pool opens again after the user database went and its
// log stayed (the set-aside's first move, or the user's): it makes no new
// file there, which would take that log over as its own.
TEST(SetAsideRaces, AnOpenNeverMakesTheDatabaseAgain) {
  TempDir dir;
  auto store = must(db::init_device(dir.path(), 1));
  auto other = must(db::init_device(dir.path(), 1));
  damage_with_note_in_log(store);
  must(other.renew_around([&]() -> support::Result<void> {
    fs::rename(dir.path() / "user.db", dir.path() / "moved.db");
    return support::ok();
  }));
  const std::string log = support_testing::read_file(dir.path() / "user.db-wal");
  EXPECT_FALSE(other.get().has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "user.db")) << "an open made the database again";
  EXPECT_EQ(support_testing::read_file(dir.path() / "user.db-wal"), log);
}

enum class SetAsideStop { Kill, FailThenActAgain, FailThenNextUse };

struct SetAsideStopCase {
  SetAsideStop stop;
  int at;  // the move that is stopped: user.db, its -wal, -shm, record
};

// The set-aside stopped at each of its moves, by a kill or by a failed
// move: the next start, the action again, or the next use finishes it, and
// every file of the old store is in one folder, its newest write with it.
TEST(SetAsideRaces, AStopPartWayLeavesTheFilesTogether) {
  std::vector<SetAsideStopCase> cases;
  for (int at = 0; at < 4; ++at) {
    cases.push_back({SetAsideStop::Kill, at});
    cases.push_back({SetAsideStop::FailThenActAgain, at});
    // The database moved already: the next command follows it.
    if (at > 0) cases.push_back({SetAsideStop::FailThenNextUse, at});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "stop " << static_cast<int>(c.stop) << " at move " << c.at);
    TempDir dir;
    int moves = 0;
    const health::Rename stopping = [&](const char* from, const char* to) {
      if (moves++ == c.at) {
        if (c.stop == SetAsideStop::Kill) ::_exit(0);
        errno = EIO;
        return -1;
      }
      return ::rename(from, to);
    };
    if (c.stop == SetAsideStop::Kill) {
      ASSERT_EQ(exit_code_in_child([&] {
                  auto store = db::init_device(dir.path(), 2);
                  if (!store) return 2;
                  damage_with_note_in_log(*store);
                  (void)health::set_aside_user_database(*store, store->health(), stopping);
                  return 3;  // the kill did not come
                }),
                0);
      auto next_start = must(db::init_device(dir.path(), 1));
      EXPECT_EQ(must(must(next_start.get())->query_one<std::string>(READ_NOTES)), "");
    } else {
      auto store = must(db::init_device(dir.path(), 2));
      damage_with_note_in_log(store);
      ASSERT_FALSE(health::set_aside_user_database(store, store.health(), stopping).has_value());
      if (c.stop == SetAsideStop::FailThenActAgain) {
        auto again = health::set_aside_user_database(store, store.health());
        ASSERT_TRUE(again.has_value()) << again.error().full();
      } else {
        EXPECT_TRUE(health::follow_user_database(store, store.health()));
      }
      EXPECT_FALSE(store.health().user_damaged());
      EXPECT_EQ(must(must(store.get())->query_one<std::string>(READ_NOTES)), "") << "the new store is empty";
    }
    const auto folders = set_aside_folders(dir.path());
    ASSERT_EQ(folders.size(), 1u);
    for (const auto& name : SET_ASIDE_FILES) EXPECT_TRUE(fs::exists(folders[0] / name)) << name;
    EXPECT_FALSE(fs::exists(dir.path() / "user.db.damaged"));
    EXPECT_FALSE(fs::exists(dir.path().string() + "/user.db" + health::SET_ASIDE_MARK_SUFFIX));
    EXPECT_EQ(notes_in(folders[0] / "user.db"), "saved just before");
  }
}

// The identities compared: what cannot be read is unknown, neither the same
// file nor another, and a read without the time of creation (statx refused)
// still knows the file by its device and inode.
TEST(FileIdentity, ComparesWhatIsKnownOfTwoFiles) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<bool> same;
  };
  const Case cases[] = {
      {"8:1 42 1700000000.000000001\n", "8:1 42 1700000000.000000001\n", true},
      {"8:1 42 1700000000.000000001\n", "8:1 42 0.000000000\n", true},
      {"8:1 42 0.000000000\n", "8:1 42 0.000000000\n", true},
      {"8:1 42 1700000000.000000001\n", "8:1 42 1700000005.000000001\n", false},
      {"8:1 42 0.000000000\n", "8:1 43 0.000000000\n", false},
      {"8:1 42 0.000000000\n", "8:2 42 0.000000000\n", false},
      {"", "8:1 42 0.000000000\n", std::nullopt},
      {"8:1 42 0.000000000\n", "", std::nullopt},
      {"", "", std::nullopt},
      {"not an identity", "8:1 42 0.000000000\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " / " << c.b);
    EXPECT_EQ(health::same_file(c.a, c.b), c.same);
  }
  TempDir dir;
  EXPECT_EQ(health::file_identity((dir.path() / "none").string()), std::nullopt);
}

// Refuses statx in this process from now on, as some sandboxes do.
bool refuse_statx() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where statx is refused, the identity comes from stat: the store is set
// aside by one process and followed by another as anywhere else.
TEST(FileIdentity, WithoutStatxAStoreIsSetAsideAndFollowed) {
  TempDir dir;
  const int code = exit_code_in_child([&] {
    if (!refuse_statx()) return 77;
    auto window = db::init_device(dir.path(), 1);
    auto agent = db::init_device(dir.path(), 1);
    if (!window || !agent) return 2;
    if (window->health().user_identity().empty()) return 3;
    health::mark_user_damaged(*window, window->health());
    if (!health::set_aside_user_database(*window, window->health())) return 4;
    if (!health::follow_user_database(*agent, agent->health())) return 5;
    if (agent->health().user_identity() != window->health().user_identity()) return 6;
    auto conn = agent->get();
    if (!conn || !(*conn)->execute(INSERT_NOTE)) return 7;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "seccomp filters are refused here";
  EXPECT_EQ(code, 0) << "the step that failed";
  EXPECT_EQ(set_aside_folders(dir.path()).size(), 1u);
}

}  // namespace
}  // namespace kavren
