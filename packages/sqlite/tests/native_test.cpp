#include "sqlite/native.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "meklo/masked_keys.hpp"
#include "support/secret.hpp"
#include "support/log.hpp"
#include "support_testing/damage.hpp"
#include "support_testing/files.hpp"
#include "support_testing/must.hpp"
#include "support_testing/temp_dir.hpp"

namespace sqlite::native {
namespace {

// The built-in key's clear text, as the store rebuilds it.
std::string clear_database_key() {
  const support::ClearSecret key(meklo::build_settings::DATABASE_KEY_MASKED, meklo::build_settings::DATABASE_KEY_PAD);
  return std::string(key.view());
}

namespace fs = std::filesystem;

// The files of one store, in a directory named "store".
class TempDir : public support_testing::TempDir {
 public:
  explicit TempDir(std::string_view leaf = "store") : support_testing::TempDir(leaf) {}
};

using support_testing::must;

using support_testing::first_bytes;

unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Log lines at error level, so a test can wait for the pool's first failure.
struct Collect final : support::log::Sink {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void write(const support::log::Record& r) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(fmt::format("{} {}", r.target, r.message));
    cv.notify_all();
  }
  bool wait_for_line() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return !lines.empty(); });
  }
};

TEST(Pool, EveryConnectionIsSetUp) {
  TempDir dir;
  auto pool = must(create_pool(dir.file("user.db"), dir.file("dictionary.db"), 4));
  std::vector<PooledConnection> held;
  for (int i = 0; i < 4; ++i) held.push_back(must(pool->get()));
  EXPECT_EQ(pool->state().connections, 4u);

  for (auto& conn : held) {
    EXPECT_FALSE(must(conn->query_one<std::string>("PRAGMA cipher_version")).empty());
    EXPECT_EQ(must(conn->query_one<int64_t>("PRAGMA busy_timeout")), 3000);
    EXPECT_EQ(must(conn->query_one<std::string>("PRAGMA main.journal_mode")), "wal");
    EXPECT_EQ(must(conn->query_one<std::string>("PRAGMA dict.journal_mode")), "wal");
    EXPECT_EQ(must(conn->query_one<int64_t>("PRAGMA main.journal_size_limit")), 33554432);
    EXPECT_EQ(must(conn->query_one<int64_t>("PRAGMA dict.journal_size_limit")), 33554432);
    EXPECT_EQ(must(conn->query_one<int64_t>("PRAGMA foreign_keys")), 1);
    EXPECT_EQ(must(conn->query_one<int64_t>("PRAGMA dict.cache_size")), -16384);
    EXPECT_EQ(must(conn->query_one<int64_t>("PRAGMA main.cache_size")), -2000);
    EXPECT_EQ(must(conn->query_one<std::string>("SELECT file FROM pragma_database_list WHERE name = 'dict'")),
              dir.file("dictionary.db"));
  }
  // The pool never opens more than its size.
  EXPECT_FALSE(pool->get_timeout(std::chrono::milliseconds(10)).has_value());
}

TEST(Pool, FilesAreEncryptedAndPrivate) {
  TempDir dir;
  {
    auto pool = must(create_pool(dir.file("user.db"), dir.file("dictionary.db"), 1));
    auto conn = must(pool->get());
    must(conn->execute_batch("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('hello');"
                             "CREATE TABLE dict.d (v TEXT); INSERT INTO dict.d VALUES ('world');"));
    for (const char* name : {"user.db", "user.db-wal", "user.db-shm", "dictionary.db", "dictionary.db-wal",
                             "dictionary.db-shm"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(mode_of(dir.file(name)), 0600u);
    }
  }
  for (const char* name : {"user.db", "dictionary.db"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(first_bytes(dir.file(name), 16), std::string("SQLite format 3\0", 16));
  }
}

// Connections after the first of a file take its key in the cipher's raw
// form, derived once: each must read and write what the passphrase does,
// also for a file made anew with another salt.
TEST(Pool, LaterConnectionsReadWhatThePassphraseWrote) {
  TempDir dir;
  const auto user = dir.file("user.db"), dictionary = dir.file("dictionary.db");
  {
    auto pool = must(create_pool(user, dictionary, 1));
    auto conn = must(pool->get());
    must(conn->execute_batch("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('one');"
                             "CREATE TABLE dict.d (v TEXT); INSERT INTO dict.d VALUES ('one');"));
  }
  {
    auto pool = must(create_pool(user, dictionary, 2));
    std::vector<PooledConnection> held;
    for (int i = 0; i < 2; ++i) held.push_back(must(pool->get()));
    must(held[0]->execute_batch("INSERT INTO t VALUES ('two'); INSERT INTO dict.d VALUES ('two');"));
    EXPECT_EQ(must(held[1]->query_one<int64_t>("SELECT count(*) FROM t")), 2);
    EXPECT_EQ(must(held[1]->query_one<int64_t>("SELECT count(*) FROM dict.d")), 2);
  }
  for (const auto& file : {user, dictionary}) {
    SCOPED_TRACE(file);
    auto conn = must(establish_encrypted(file));
    EXPECT_EQ(must(conn.query_one<int64_t>("SELECT count(*) FROM sqlite_master")), 1);
  }
  {
    auto plain = must(establish_encrypted(user));
    EXPECT_EQ(must(plain.query_one<int64_t>("SELECT count(*) FROM t")), 2);
  }
  // A dictionary replaced by a new file: a new salt, so a new key.
  const std::string salt = first_bytes(dictionary, 16);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dictionary + suffix);
  {
    auto fresh = must(establish_encrypted(dictionary));
    must(fresh.execute_batch("CREATE TABLE d (v TEXT); INSERT INTO d VALUES ('new');"));
  }
  ASSERT_NE(first_bytes(dictionary, 16), salt);
  auto pool = must(create_pool(user, dictionary, 1));
  auto conn = must(pool->get());
  EXPECT_EQ(must(conn->query_one<std::string>("SELECT v FROM dict.d")), "new");
}

// Every open holds the lock beside the database shared (a process moving
// the files holds it exclusively, and waits for the opens under way), and
// no open makes a database that is missing.
TEST(Pool, OpensHoldTheLockSharedAndMakeNoDatabase) {
  TempDir dir;
  const std::string lock = dir.file("user.db") + RENEWAL_LOCK_SUFFIX;
  std::vector<bool> excluded;
  must(create_pool(dir.file("user.db"), dir.file("dictionary.db"), 1));
  auto pool = must(Pool::build(PoolConfig{
      .path = dir.file("user.db"),
      .open_lock = lock,
      .max_size = 1,
      .on_acquire =
          [&](Connection&) -> support::Result<void> {
            const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
            excluded.push_back(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK);
            if (fd >= 0) ::close(fd);
            return support::ok();
          },
  }));
  must(pool->wait_ready());
  EXPECT_EQ(excluded, std::vector<bool>{true});

  must(pool->renew_around([&]() -> support::Result<void> {
    fs::rename(dir.file("user.db"), dir.file("moved.db"));
    return support::ok();
  }));
  EXPECT_FALSE(pool->get().has_value());
  EXPECT_FALSE(fs::exists(dir.file("user.db")));
}

TEST(Pool, SizeZeroIsRefused) {
  TempDir dir;
  auto pool = create_pool(dir.file("user.db"), dir.file("dictionary.db"), 0);
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().full(), "max_size must be positive");
  EXPECT_FALSE(fs::exists(dir.file("user.db")));
}

TEST(Pool, SecondCheckOutOfSizeOneTimesOut) {
  TempDir dir;
  auto pool = must(create_pool(dir.file("user.db"), dir.file("dictionary.db"), 1));
  {
    auto first = must(pool->get());
    auto second = pool->get_timeout(std::chrono::milliseconds(20));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().full(), "timed out waiting for connection");
    EXPECT_NE(second.error().find<PoolTimedOut>(), nullptr);
  }
  // Returned connections are handed out again.
  EXPECT_TRUE(pool->get().has_value());
  EXPECT_EQ(pool->state(), (PoolState{.connections = 1, .idle_connections = 1}));
}

TEST(Pool, DirectoryWithAQuoteInItsName) {
  TempDir dir("it's 'quoted'");
  auto pool = must(create_pool(dir.file("user.db"), dir.file("dictionary.db"), 1));
  auto conn = must(pool->get());
  EXPECT_EQ(must(conn->query_one<std::string>("SELECT file FROM pragma_database_list WHERE name = 'dict'")),
            dir.file("dictionary.db"));
}

TEST(Pool, FirstConnectionIsUsableWhileOthersOpen) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> attempts{0};
  auto pool = must(Pool::build(PoolConfig{
      .path = ":memory:",
      .max_size = 4,
      .on_acquire =
          [&](Connection&) -> support::Result<void> {
            if (attempts.fetch_add(1) > 0) opened.wait();
            return support::ok();
          },
  }));
  must(pool->wait_ready());
  auto first = must(pool->get());
  EXPECT_TRUE(first->execute("SELECT 1").has_value());
  EXPECT_EQ(pool->state().connections, 1u);

  auto second = std::async(std::launch::async, [&] { return pool->get(); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  gate.set_value();
  EXPECT_TRUE(second.get().has_value());
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Opens a pool on a clock that never moves: a failure that is waited for
// would never end, so the test gives it a few seconds and then lets the
// clock run out.
support::Result<std::shared_ptr<Pool>> open_on_still_clock(const std::string& user, const std::string& dictionary) {
  support::ManualClock clock(support::Instant::from_unix(1'700'000'000));
  auto opening = std::async(std::launch::async, [&] {
    return create_pool(user, dictionary, 1, PoolTiming{.clock = &clock});
  });
  if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the pool waited for a failure that does not pass";
    clock.advance(std::chrono::seconds(30));
  }
  return opening.get();
}

// What fails for good fails at once, with the database's own message and
// one log line; only a busy store is worth the 30-second wait.
TEST(Pool, PermanentFailuresFailAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> prepare;
    const char* user_file;
    const char* message;
  };
  const Case cases[] = {
      {"wrong key",
       [](const TempDir& dir) {
         auto other = must(Connection::open(dir.file("user.db")));
         must(other.key("another key of the same length as the real one."));
         must(other.execute_batch("CREATE TABLE t (v INTEGER)"));
       },
       "user.db", "file is not a database"},
      {"not a database", [](const TempDir& dir) { write_file(dir.file("user.db"), std::string(8192, 'x')); },
       "user.db", "file is not a database"},
      {"missing directory", [](const TempDir&) {}, "gone/user.db", "unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir);
    auto sink = std::make_shared<Collect>();
    support::log::replace_for_tests(sink, support::log::Filter::at(support::log::Level::Error));
    auto pool = open_on_still_clock(dir.file(c.user_file), dir.file("dictionary.db"));
    support::log::replace_for_tests(nullptr, support::log::Filter::at(support::log::Level::Error));
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().full(), c.message);
    EXPECT_EQ(pool.error().find<PoolTimedOut>(), nullptr);
    std::lock_guard lock(sink->mutex);
    ASSERT_FALSE(sink->lines.empty());
    EXPECT_EQ(sink->lines.front(), fmt::format("sqlite::native {}", c.message));
    for (const auto& line : sink->lines) {
      EXPECT_EQ(line.find(clear_database_key()), std::string::npos);
    }
  }
}

// A store restored from a backup beside a log of another database: the
// failed set-up must not copy that log into the database on close.
TEST(Pool, FailedSetUpLeavesAForeignLogOutOfTheDatabase) {
  TempDir dir;
  TempDir elsewhere("elsewhere");
  {
    auto pool = must(create_pool(dir.file("user.db"), dir.file("dictionary.db"), 1));
    auto conn = must(pool->get());
    must(conn->execute_batch("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('mine')"));
  }
  {
    // Another store's log, left unmerged.
    auto conn = must(establish_encrypted(elsewhere.file("user.db")));
    must(conn.execute_batch("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                            "CREATE TABLE other (v TEXT); INSERT INTO other VALUES ('theirs')"));
    must(conn.set_checkpoint_on_close(false));
  }
  ASSERT_TRUE(fs::exists(elsewhere.file("user.db-wal")));
  fs::copy_file(elsewhere.file("user.db-wal"), dir.file("user.db-wal"), fs::copy_options::overwrite_existing);
  const std::string before = support_testing::read_file(dir.file("user.db"));

  auto failed = open_on_still_clock(dir.file("user.db"), dir.file("dictionary.db"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(support_testing::read_file(dir.file("user.db")), before);

  fs::rename(dir.file("user.db-wal"), elsewhere.file("stray.db-wal"));
  fs::remove(dir.file("user.db-shm"));
  auto pool = must(create_pool(dir.file("user.db"), dir.file("dictionary.db"), 1));
  auto conn = must(pool->get());
  EXPECT_EQ(must(conn->query_one<std::string>("SELECT v FROM t")), "mine");
}

// A borrower that gives its connection back mid-transaction (an early
// return past a hand-written BEGIN) must not leave its lock and its writes
// to the next one.
TEST(Pool, ConnectionReturnedInsideATransactionIsRolledBack) {
  TempDir dir;
  auto pool = must(create_pool(dir.file("user.db"), dir.file("dictionary.db"), 1));
  must(must(pool->get())->execute_batch("CREATE TABLE t (v INTEGER)"));
  {
    auto conn = must(pool->get());
    must(conn->execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
  }
  auto conn = must(pool->get());
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM t")), 0);
  // Another connection can write: no lock was left behind.
  auto other = must(establish_encrypted(dir.file("user.db")));
  must(other.execute_batch("PRAGMA busy_timeout = 0; INSERT INTO t VALUES (2)"));
}

// The program carries the database key masked: its clear text (built here
// at run time) appears nowhere in the executable.
TEST(Keys, TheDatabaseKeyIsNotInTheProgramAsClearText) {
  const std::string key = clear_database_key();
  ASSERT_EQ(key.size(), 44u);
  const std::string program = support_testing::read_file("/proc/self/exe");
  ASSERT_GT(program.size(), 100'000u);
  EXPECT_EQ(program.find(key), std::string::npos);
}

TEST(Establish, OpensOneEncryptedConnectionAndAttaches) {
  TempDir dir;
  {
    auto plain = must(Connection::open(dir.file("plain.db")));
    must(plain.execute_batch("CREATE TABLE p (v TEXT); INSERT INTO p VALUES ('clear')"));
  }
  {
    auto other = must(establish_encrypted(dir.file("other.db")));
    must(other.execute_batch("CREATE TABLE o (v TEXT); INSERT INTO o VALUES ('secret')"));
  }
  auto conn = must(establish_encrypted(dir.file("install.db")));
  EXPECT_EQ(must(conn.query_one<int64_t>("PRAGMA journal_size_limit")), 33554432);
  EXPECT_EQ(must(conn.query_one<int64_t>("PRAGMA busy_timeout")), 0);
  EXPECT_EQ(must(conn.query_one<int64_t>("PRAGMA foreign_keys")), 0);

  must(attach(conn, dir.file("plain.db"), "artifact", false));
  EXPECT_EQ(must(conn.query_one<std::string>("SELECT v FROM artifact.p")), "clear");
  must(attach(conn, dir.file("other.db"), "o'ther", true));
  EXPECT_EQ(must(conn.query_one<std::string>("SELECT v FROM \"o'ther\".o")), "secret");

  // The plain file does not open as an encrypted one.
  auto wrong = attach(conn, dir.file("plain.db"), "again", true);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().full(), "file is not a database");
  EXPECT_EQ(first_bytes(dir.file("plain.db"), 15), "SQLite format 3");
  EXPECT_NE(first_bytes(dir.file("other.db"), 15), "SQLite format 3");
  EXPECT_EQ(mode_of(dir.file("install.db")), 0600u);
}

constexpr const char* FILL_200_ROWS =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
    " INSERT INTO {} SELECT hex(randomblob(500)) FROM n;";

// A file damaged in its middle is written over whole by one as long, and a
// connection that had it open reads the new content; a copy that fails
// part-way leaves an empty database there, never a part of the new one.
TEST(Replace, WritesOverADamagedFileWhole) {
  TempDir dir;
  const std::string file = dir.file("dictionary.db");
  {
    auto old = must(establish_encrypted(file));
    must(old.execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE d (v TEXT);"));
    must(old.execute_batch(fmt::format(FILL_200_ROWS, "d")));
  }
  support_testing::flip_middle_page(file);
  auto reader = must(establish_encrypted(file));
  EXPECT_EQ(must(reader.query_one<int64_t>("SELECT count(*) FROM sqlite_master")), 1);
  ASSERT_FALSE(reader.query_one<int64_t>("SELECT count(*) FROM d").has_value());

  auto fresh = must(establish_encrypted(dir.file("fresh.db")));
  must(fresh.execute_batch("CREATE TABLE n (v TEXT);"));
  must(fresh.execute_batch(fmt::format(FILL_200_ROWS, "n")));
  must(replace_encrypted(fresh, file));
  EXPECT_EQ(must(reader.query_one<int64_t>("SELECT count(*) FROM n")), 200);
  EXPECT_EQ(must(reader.query_all<std::string>("PRAGMA integrity_check")), std::vector<std::string>{"ok"});

  // Pages of another size cannot be copied over the first page's.
  auto wide = must(Connection::open(dir.file("wide.db")));
  must(wide.key(clear_database_key()));
  must(wide.execute_batch("PRAGMA cipher_page_size = 8192; CREATE TABLE w (v TEXT); INSERT INTO w VALUES ('w');"));
  ASSERT_FALSE(replace_encrypted(wide, file).has_value());
  EXPECT_EQ(must(reader.query_one<int64_t>("SELECT count(*) FROM sqlite_master")), 0);
  EXPECT_EQ(must(reader.query_all<std::string>("PRAGMA integrity_check")), std::vector<std::string>{"ok"});
}

// A dictionary file put in another's place: every connection opened before
// (idle now, or borrowed and given back later) is closed without writing its
// log into the new file, and later check-outs read the new one.
TEST(Renew, ConnectionsOpenAgainOnTheFileNowAtThePath) {
  TempDir dir;
  const std::string dictionary = dir.file("dictionary.db");
  auto pool = must(create_pool(dir.file("user.db"), dictionary, 2));
  {
    auto conn = must(pool->get());
    must(conn->execute_batch("CREATE TABLE dict.old (v TEXT); INSERT INTO dict.old VALUES ('old');"));
  }
  {
    auto made = must(establish_encrypted(dir.file("made.db")));
    must(made.execute_batch("CREATE TABLE new (v TEXT);"));
    must(made.execute_batch(fmt::format(FILL_200_ROWS, "new")));
  }
  auto borrowed = must(pool->get());
  must(pool->renew_around([&]() -> support::Result<void> {
    for (const char* suffix : {"-wal", "-shm", ""}) {
      std::error_code ec;
      fs::rename(dictionary + suffix, dir.file(std::string("aside.db") + suffix), ec);
    }
    fs::rename(dir.file("made.db"), dictionary);
    return support::ok();
  }));
  {
    auto conn = must(pool->get());
    EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM dict.new")), 200);
  }
  // The borrowed one still reads the old file, and is closed when it returns.
  EXPECT_EQ(must(borrowed->query_one<std::string>("SELECT v FROM dict.old")), "old");
  { auto returned = std::move(borrowed); }
  for (int i = 0; i < 4; ++i) {
    auto conn = must(pool->get());
    EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM dict.new")), 200);
  }
  auto check = must(establish_encrypted(dictionary));
  EXPECT_EQ(must(check.query_all<std::string>("PRAGMA integrity_check")), std::vector<std::string>{"ok"});
  EXPECT_EQ(must(check.query_one<int64_t>("SELECT count(*) FROM new")), 200);
  EXPECT_EQ(must(check.query_one<int64_t>("SELECT count(*) FROM sqlite_master WHERE name = 'old'")), 0);
}

// A pool whose connections failed on a damaged file: once another file is
// put in its place, the next check-out waits for a connection on the new
// one instead of failing with the old file's error.
TEST(Renew, TheOldFilesFailureIsNotTheNewOnes) {
  TempDir dir;
  const std::string dictionary = dir.file("dictionary.db");
  auto pool = must(create_pool(dir.file("user.db"), dictionary, 2));
  {
    auto conn = must(pool->get());
    must(conn->execute_batch("CREATE TABLE dict.old (v TEXT); PRAGMA dict.wal_checkpoint(TRUNCATE);"));
  }
  {
    auto made = must(establish_encrypted(dir.file("made.db")));
    must(made.execute_batch("CREATE TABLE new (v TEXT);"));
    must(made.execute_batch(fmt::format(FILL_200_ROWS, "new")));
  }
  support::log::replace_for_tests(std::make_shared<Collect>(), support::log::Filter::at(support::log::Level::Error));
  must(pool->renew_around([&]() -> support::Result<void> {
    std::fstream io(dictionary, std::ios::in | std::ios::out | std::ios::binary);
    io.write(std::string(4096, 'x').data(), 4096);
    for (const char* log : {"-wal", "-shm"}) fs::remove(dictionary + log);
    return support::ok();
  }));
  auto failed = pool->get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().full(), "file is not a database");
  must(pool->renew_around([&]() -> support::Result<void> {
    fs::rename(dir.file("made.db"), dictionary);
    return support::ok();
  }));
  auto conn = pool->get();
  support::log::replace_for_tests(nullptr, support::log::Filter::at(support::log::Level::Error));
  ASSERT_TRUE(conn.has_value()) << conn.error().full();
  EXPECT_EQ(must((*conn)->query_one<int64_t>("SELECT count(*) FROM dict.new")), 200);
}

}  // namespace
}  // namespace sqlite::native
