// Setting a store aside against what else touches its files: other opens,
// a kill or a failed move part-way, a sandbox that refuses statx.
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

#include "kavren/db.hpp"
#include "kavren/health.hpp"
#include "kavren_testing/card_fixture.hpp"
#include "sqlite/native.hpp"
#include "support_testing/files.hpp"

namespace kavren {
namespace {

namespace fs = std::filesystem;
using kavren::testing::must;
using kavren::testing::TempDir;

constexpr const char* SET_ASIDE_NOTE =
    "INSERT INTO cards (id, entry_id, target_lang, inserted_at, updated_at, notes) "
    "VALUES ('c1', 'e1', 'eng', '2026-12-17 10:00:00+00:00', '2026-12-17 10:00:00+00:00', 'saved just before')";
constexpr const char* SET_ASIDE_NOTES = "SELECT coalesce(group_concat(notes), '') FROM cards";
const std::vector<std::string> USER_FILES = {"user.db", "user.db-wal", "user.db-shm", "user.db.damaged"};

std::string set_aside_notes_in(const fs::path& user_db) {
  auto conn = must(sqlite::native::establish_encrypted(user_db.string()));
  return must(conn.query_one<std::string>(SET_ASIDE_NOTES));
}

std::vector<fs::path> set_aside_folders(const fs::path& dir) {
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(health::SET_ASIDE_PREFIX)) folders.push_back(e.path());
  }
  return folders;
}

// A store whose newest write (the note) is only in its log, marked damaged
// and recorded so, as the damage screen finds it.
void damage_with_note_in_log(const KavrenPool& store) {
  const auto borrowed = must(store.get());
  must(borrowed->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  must(borrowed->execute(SET_ASIDE_NOTE));
  health::mark_user_damaged(store);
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

enum class Stop { Kill, FailThenActAgain, FailThenNextUse };

struct StopCase {
  Stop stop;
  int at;  // the move that is stopped: user.db, its -wal, -shm, record
};

// The set-aside stopped at each of its moves, by a kill or by a failed
// move: the next start, the action again, or the next use finishes it, and
// every file of the old store is in one folder, its newest write with it.
TEST(SetAsideRaces, AStopPartWayLeavesTheFilesTogether) {
  std::vector<StopCase> cases;
  for (int at = 0; at < 4; ++at) {
    cases.push_back({Stop::Kill, at});
    cases.push_back({Stop::FailThenActAgain, at});
    // The database moved already: the next command follows it.
    if (at > 0) cases.push_back({Stop::FailThenNextUse, at});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "stop " << static_cast<int>(c.stop) << " at move " << c.at);
    TempDir dir;
    int moves = 0;
    const health::Rename stopping = [&](const char* from, const char* to) {
      if (moves++ == c.at) {
        if (c.stop == Stop::Kill) ::_exit(0);
        errno = EIO;
        return -1;
      }
      return ::rename(from, to);
    };
    if (c.stop == Stop::Kill) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto store = db::init_device(dir.path(), 2);
        if (!store) ::_exit(2);
        damage_with_note_in_log(*store);
        (void)health::set_aside_user_database(*store, stopping);
        ::_exit(3);  // the kill did not come
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      auto next_start = must(db::init_device(dir.path(), 1));
      EXPECT_EQ(must(must(next_start.get())->query_one<std::string>(SET_ASIDE_NOTES)), "");
    } else {
      auto store = must(db::init_device(dir.path(), 2));
      damage_with_note_in_log(store);
      ASSERT_FALSE(health::set_aside_user_database(store, stopping).has_value());
      if (c.stop == Stop::FailThenActAgain) {
        auto again = health::set_aside_user_database(store);
        ASSERT_TRUE(again.has_value()) << again.error().full();
      } else {
        EXPECT_TRUE(health::follow_user_database(store));
      }
      EXPECT_FALSE(store.health().user_damaged());
      EXPECT_EQ(must(must(store.get())->query_one<std::string>(SET_ASIDE_NOTES)), "") << "the new store is empty";
    }
    const auto folders = set_aside_folders(dir.path());
    ASSERT_EQ(folders.size(), 1u);
    for (const auto& name : USER_FILES) EXPECT_TRUE(fs::exists(folders[0] / name)) << name;
    EXPECT_FALSE(fs::exists(dir.path() / "user.db.damaged"));
    EXPECT_FALSE(fs::exists(dir.path().string() + "/user.db" + health::SET_ASIDE_MARK_SUFFIX));
    EXPECT_EQ(set_aside_notes_in(folders[0] / "user.db"), "saved just before");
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
    EXPECT_EQ(db::same_file(c.a, c.b), c.same);
  }
  TempDir dir;
  EXPECT_EQ(db::file_identity((dir.path() / "none").string()), std::nullopt);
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
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!refuse_statx()) ::_exit(77);
    const auto fail = [](int code) { ::_exit(code); };
    auto window = db::init_device(dir.path(), 1);
    auto agent = db::init_device(dir.path(), 1);
    if (!window || !agent) fail(2);
    if (window->health().user_identity().empty()) fail(3);
    health::mark_user_damaged(*window);
    auto folder = health::set_aside_user_database(*window);
    if (!folder) fail(4);
    if (!health::follow_user_database(*agent)) fail(5);
    if (agent->health().user_identity() != window->health().user_identity()) fail(6);
    auto conn = agent->get();
    if (!conn || !(*conn)->execute(SET_ASIDE_NOTE)) fail(7);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "seccomp filters are refused here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed";
  EXPECT_EQ(set_aside_folders(dir.path()).size(), 1u);
}

}  // namespace
}  // namespace kavren
