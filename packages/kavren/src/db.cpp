#include "kavren/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include "kavren/dict/artifact.hpp"
#include "kavren/health.hpp"
#include "kavren/dict/leftovers.hpp"
#include "kavren/dict/replicator.hpp"
#include "kavren/migrations/user_db.hpp"
#include "kavren/platform/native.hpp"
#include "kavren/sync/lease.hpp"
#include "support/log.hpp"

namespace kavren::db {
namespace {

using sqlite::failure::IntegrityFailed;
using sqlite::failure::is_damage;
using sqlite::failure::is_passing_code;

constexpr const char* TARGET = "kavren::db";

constexpr const char* CREATE_BOOKKEEPING =
    "CREATE TABLE IF NOT EXISTS __schema_migrations ("
    "version VARCHAR(50) PRIMARY KEY NOT NULL, "
    "run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)";
constexpr const char* SELECT_APPLIED = "SELECT version FROM __schema_migrations ORDER BY version DESC";
constexpr const char* QUICK_CHECK = "PRAGMA main.quick_check";
constexpr const char* INTEGRITY_CHECK = "PRAGMA main.integrity_check";
constexpr const char* DICTIONARY_QUICK_CHECK = "PRAGMA dict.quick_check";
// The check lists at most this many findings; the first few say enough.
constexpr size_t FINDINGS_SHOWN = 3;
constexpr const char* RECORD_APPLIED =
    "INSERT INTO __schema_migrations (version) VALUES (?) ON CONFLICT (version) DO NOTHING";

// What the runner reports: the failing version and the database's error.
support::Result<void> apply_pending(sqlite::native::Connection& conn) {
  TRY(conn.execute(CREATE_BOOKKEEPING).context("failed to create the migrations table"));
  auto applied =
      TRY(conn.query_all<std::string>(SELECT_APPLIED).context("failed to read the applied migrations"));
  for (const auto& migration : migrations::user_db()) {
    std::string version = migration.version();
    if (std::find(applied.begin(), applied.end(), version) != applied.end()) continue;
    // The record is written first: it takes the user database's write lock
    // (and that alone) before anything is read, and finds a migration that
    // another process applied since the list was read.
    auto ran = conn.transaction(
        [&](sqlite::native::Connection& c) -> support::Result<void> {
          if (TRY(c.execute(RECORD_APPLIED, version)) == 0) return support::ok();
          TRY(c.execute_batch(migration.sql));
          return support::ok();
        },
        sqlite::native::TransactionKind::Deferred);
    if (!ran.has_value()) {
      return std::move(ran).with_context(
          [&] { return fmt::format("failed to run migration {} ({})", version, migration.name); });
    }
  }
  return support::ok();
}

}  // namespace

support::Result<void> run_migrations(sqlite::native::Connection& conn) {
  auto applied = apply_pending(conn);
  if (!applied.has_value()) return support::Error(fmt::format("{:#?}", applied.error()));
  return support::ok();
}

namespace {

support::Error failed(std::string text) { return support::Error::from(IntegrityFailed(std::move(text))); }

// A finding that names the error a page's read met ("unable to get the
// page. error code=266"): no damage when that error is the file system's or
// the allocator's (a page that fails its authentication reads as a plain
// error, and is damage).
bool unreadable_page(const std::string& finding) {
  for (std::string_view marker : {"error code=", "error code "}) {
    const auto at = finding.rfind(marker);
    if (at == std::string::npos) continue;
    int code = 0;
    const char* begin = finding.data() + at + marker.size();
    const auto [end, ec] = std::from_chars(begin, finding.data() + finding.size(), code);
    if (ec != std::errc() || end == begin) continue;
    return is_passing_code(code);
  }
  return false;
}

std::string first_unreadable(const std::vector<std::string>& findings) {
  return *std::ranges::find_if(findings, unreadable_page);
}

// What one run of a check gave: its findings, and how it stopped when it
// did not run to its end.
struct CheckRun {
  std::vector<std::string> findings;
  std::optional<support::Error> stopped;

  // Stopped at a malformed file before it found anything.
  [[nodiscard]] bool stopped_at_damage_alone() const {
    return findings.empty() && stopped && is_damage(*stopped);
  }
};

// The check's rows are read one by one: a check that stops at damage it
// cannot step over still names what it found before, and then how it
// stopped, in the database's own words.
CheckRun read_check(sqlite::native::Connection& conn, const char* sql) {
  CheckRun run;
  auto& [findings, stopped] = run;
  if (auto st = conn.prepare(sql); !st) {
    stopped = st.error();
  } else {
    for (;;) {
      auto more = st->step();
      if (!more) {
        stopped = more.error();
        break;
      }
      if (!*more) break;
      // A row may hold many findings, one a line.
      std::string_view text = st->column_text(0);
      while (!text.empty()) {
        const auto end = text.find('\n');
        findings.emplace_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      }
    }
  }
  return run;
}

support::Result<void> judge_check(CheckRun run, std::string_view what) {
  auto& [findings, stopped] = run;
  // "ok" alone is a sound file; only other findings, or a read that met a
  // malformed file, say it is damaged. Any other stop (a busy lock, memory,
  // an I/O error of the file system) is a check that did not run to its
  // end: it says nothing of the file, and the next check tries again. A page
  // the check could not read for such a reason is one of its findings.
  if (std::ranges::any_of(findings, unreadable_page)) {
    return support::Error(fmt::format("{} integrity check did not finish: {}", what, first_unreadable(findings)));
  }
  const bool nothing_found = findings.empty() || (findings.size() == 1 && findings.front() == "ok");
  if (!stopped && !findings.empty() && nothing_found) return support::ok();
  if (!stopped && findings.empty()) return support::Error(fmt::format("{} integrity check gave no answer", what));
  if (nothing_found && !is_damage(*stopped)) {
    return std::move(*stopped).context(fmt::format("{} integrity check did not finish", what));
  }
  // The findings say what is wrong; the statement's own error (often the
  // generic "SQL logic error" after them) only when there are none.
  if (nothing_found) return failed(fmt::format("{} failed its integrity check: {}", what, stopped->full()));
  std::string shown;
  for (size_t i = 0; i < findings.size() && i < FINDINGS_SHOWN; ++i) shown += (i ? "; " : "") + findings[i];
  if (findings.size() > FINDINGS_SHOWN) shown += fmt::format(" (and {} more)", findings.size() - FINDINGS_SHOWN);
  return failed(fmt::format("{} failed its integrity check: {}", what, shown));
}

support::Result<void> run_check(const KavrenPool& pool, const char* sql, std::string_view what) {
  auto conn = TRY(pool.get());
  return judge_check(read_check(*conn, sql), what);
}

// The check of the user database first loads the schema of every attached
// database: on a connection that met a damaged dictionary schema it stops
// as malformed without a finding. Such a stop is checked again on a
// connection to the user database alone, and is damage only when that
// check finds it too.
support::Result<void> run_user_check(const KavrenPool& pool, const char* sql) {
  constexpr std::string_view what = "user database";
  CheckRun run;
  std::string path;
  {
    auto conn = TRY(pool.get());
    run = read_check(*conn, sql);
    if (!run.stopped_at_damage_alone()) return judge_check(std::move(run), what);
    const char* file = sqlite3_db_filename(conn->handle(), "main");
    path = file != nullptr ? file : "";
  }
  auto alone = sqlite::native::establish_encrypted(path);
  if (!alone) return judge_check(CheckRun{{}, std::move(alone).error()}, what);
  auto checked = judge_check(read_check(*alone, sql), what);
  if (checked) {
    return support::Error(fmt::format("{} integrity check did not finish: it stopped at the dictionary's damage: {}",
                                      what, run.stopped->full()));
  }
  return checked;
}

}  // namespace

support::Result<void> quick_check(const KavrenPool& pool) { return run_user_check(pool, QUICK_CHECK); }

support::Result<void> integrity_check(const KavrenPool& pool) { return run_user_check(pool, INTEGRITY_CHECK); }

support::Result<void> dictionary_quick_check(const KavrenPool& pool) {
  return run_check(pool, DICTIONARY_QUICK_CHECK, "dictionary");
}

namespace {

// The dictionary's damage when it alone keeps the store shut. A store whose
// user database does not open (another build's key, say) keeps its
// dictionary: the fault is not the dictionary's.
std::optional<support::Error> dictionary_unopenable(const std::string& user_path,
                                                    const std::string& dictionary_path) {
  if (auto user = sqlite::native::establish_encrypted(user_path); !user) return std::nullopt;
  auto probe = sqlite::native::establish_encrypted(dictionary_path);
  if (probe || !is_damage(probe.error())) return std::nullopt;
  return std::move(probe).error();
}

// Why the damaged dictionary stays where it is, or nothing once it is moved
// aside and the store's own (new, empty) file is attached.
std::optional<std::string> move_aside(const KavrenPool& store, const std::string& dictionary_path,
                                      const support::Error& damage) {
  // The file may have been replaced since it was found damaged.
  bool opens = false;
  {
    auto probe = sqlite::native::establish_encrypted(dictionary_path);
    if (!probe && !is_damage(probe.error())) return fmt::format("it cannot be read just now: {}", probe.error().full());
    opens = probe.has_value();
  }
  if (opens) {
    if (auto renewed = store.renew_around([&] {
          store.health().attach_home_dictionary();
          return support::ok();
        });
        !renewed) {
      return renewed.error().full();
    }
    LOG_INFO(TARGET, "the damaged dictionary was replaced meanwhile; it opens");
    return std::nullopt;
  }
  // It is still that process's dictionary, whatever its state.
  if (platform::native::open_in_another_process(dictionary_path)) return "another process has it open";
  LOG_ERROR(TARGET, "dictionary file cannot be opened; moving it aside and provisioning it again: {}",
            damage.full());
  std::optional<std::string> kept;
  auto moved = store.renew_around([&]() -> support::Result<void> {
    // Without the file and its logs moved, its path still holds the damage.
    if (auto aside = dict::artifact::set_aside(dictionary_path); !aside) {
      kept = fmt::format("it cannot be moved aside: {}", aside.error().full());
      return support::ok();
    }
    store.health().attach_home_dictionary();
    return support::ok();
  });
  if (!moved) return moved.error().full();
  return kept;
}

// A dictionary too damaged to open would keep the whole store shut, cards
// and all: the store opened with a stand-in, and the damaged file is data
// the next pass downloads again. It is moved aside (and the store's own path
// attached, empty) only under the provisioning lease, which an install holds
// while it puts a new file in the damaged one's place, and only where no
// other process has it open. Otherwise the stand-in stays, the dictionary is
// marked damaged, and provisioning replaces the file once nothing holds it.
void set_aside_damaged_dictionary(const KavrenPool& store, const std::string& dictionary_path,
                                  const support::Error& damage) {
  const std::string holder = platform::native::process_identity();
  auto claimed = sync::try_claim_lease(store, holder, dict::replicator::LEASE_TTL);
  std::optional<std::string> why;
  if (!claimed) {
    why = fmt::format("the provisioning lease cannot be read: {}", claimed.error().full());
  } else if (!*claimed) {
    why = "a dictionary install is under way in another process";
  } else {
    why = move_aside(store, dictionary_path, damage);
    if (auto released = sync::release_lease(store, holder); !released) {
      LOG_WARN(TARGET, "lease release: {}", released.error());
    }
  }
  if (!why) return;
  LOG_ERROR(TARGET,
            "dictionary file cannot be opened and stays where it is ({}); the store opens with an empty stand-in "
            "until a new one replaces it: {}",
            *why, damage.full());
  dict::artifact::mark_damaged(store, damage);
}

}  // namespace

std::optional<std::string> file_identity(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &st) == 0) {
    // The time the file was made tells it from a new store that took the
    // inode of a deleted one; a file system without it has the inode alone.
    const bool born = (st.stx_mask & STATX_BTIME) != 0;
    return fmt::format("{}:{} {} {}.{:09}\n", st.stx_dev_major, st.stx_dev_minor, st.stx_ino,
                       born ? st.stx_btime.tv_sec : 0, born ? st.stx_btime.tv_nsec : 0);
  }
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  // A sandbox may refuse statx itself: the device and inode alone.
  struct stat plain {};
  if (::stat(path.c_str(), &plain) != 0) return std::nullopt;
  return fmt::format("{}:{} {} 0.000000000\n", major(plain.st_dev), minor(plain.st_dev), plain.st_ino);
}

namespace {

struct ParsedIdentity {
  unsigned long long dev_major = 0, dev_minor = 0, ino = 0;
  long long born_sec = 0, born_nsec = 0;
};

std::optional<ParsedIdentity> parse_identity(std::string_view identity) {
  const std::string text(identity);
  ParsedIdentity id;
  if (std::sscanf(text.c_str(), "%llu:%llu %llu %lld.%lld", &id.dev_major, &id.dev_minor, &id.ino, &id.born_sec,
                  &id.born_nsec) != 5) {
    return std::nullopt;
  }
  return id;
}

}  // namespace

std::optional<bool> same_file(std::string_view a, std::string_view b) {
  const auto x = parse_identity(a);
  const auto y = parse_identity(b);
  if (!x || !y) return std::nullopt;
  if (x->dev_major != y->dev_major || x->dev_minor != y->dev_minor || x->ino != y->ino) return false;
  // One read without the time of creation (a refused statx) says nothing of it.
  const bool both_born = (x->born_sec != 0 || x->born_nsec != 0) && (y->born_sec != 0 || y->born_nsec != 0);
  return !both_born || (x->born_sec == y->born_sec && x->born_nsec == y->born_nsec);
}

support::Result<KavrenPool> init(const std::string& user_path, const std::string& dictionary_path,
                                 uint32_t pool_size, sqlite::native::PoolTiming timing) {
  auto target = std::make_shared<sqlite::native::DictionaryTarget>(dictionary_path);
  // Taken before the open: a file set aside by another process while this
  // one opens it must not lend this process the new file's identity, or the
  // old file's damage would be recorded against the new one. Where the open
  // got the new file after all, the old identity only makes the next use
  // follow it.
  const std::optional<std::string> before = file_identity(user_path);
  auto created = sqlite::native::create_pool(user_path, target, pool_size, timing);
  std::optional<support::Error> unopenable;
  if (!created && is_damage(created.error())) unopenable = dictionary_unopenable(user_path, dictionary_path);
  if (unopenable) {
    target->set(dict::leftovers::fresh_stand_in(dictionary_path));
    created = sqlite::native::create_pool(user_path, target, pool_size, timing);
  }
  auto pool = TRY(std::move(created));
  // A file this open made has the identity of what lies there now.
  std::string identity = before ? *before : file_identity(user_path).value_or("");
  {
    auto conn = TRY(pool->get());
    TRY(run_migrations(*conn));
  }
  auto health = std::make_shared<StoreHealth>(user_path, std::move(identity), pool->damage_counter(), std::move(target),
                                              dictionary_path);
  KavrenPool store(std::move(pool), std::move(health));
  if (unopenable) set_aside_damaged_dictionary(store, dictionary_path, *unopenable);
  // A damaged dictionary is downloaded again; it must not keep the user
  // from the cards.
  if (auto ensured = dict::artifact::ensure_schema(store); !ensured) {
    if (!dict::artifact::note_damage(store, ensured.error())) return std::move(ensured).error();
  }
  dict::leftovers::remove_at_open(store, dictionary_path);
  dict::replicator::install_ready_at_open(store);
  return store;
}

namespace {

constexpr std::array<const char*, 6> STORE_FILES = {"user.db",       "user.db-wal",       "user.db-shm",
                                                    "dictionary.db", "dictionary.db-wal", "dictionary.db-shm"};

// The store's files before an open: which were absent, and which logs held
// something (only such a log can be why the open failed).
struct FilesBefore {
  std::vector<std::string> absent;
  std::vector<std::string> logs;
};

FilesBefore files_before(const std::filesystem::path& data_dir) {
  FilesBefore before;
  for (const char* name : STORE_FILES) {
    struct stat st {};
    if (::lstat((data_dir / name).c_str(), &st) != 0) {
      before.absent.emplace_back(name);
    } else if (std::string_view(name).ends_with("-wal") && S_ISREG(st.st_mode) && st.st_size > 0) {
      before.logs.emplace_back(name);
    }
  }
  return before;
}

// An open that failed on a file that is not a sound database leaves none of
// the files it made: an empty log or database, an index of a log. None is
// of use to another process, which cannot open that store either.
void remove_made_by_failed_open(const std::filesystem::path& data_dir, const FilesBefore& before) {
  for (const auto& name : before.absent) {
    const auto path = data_dir / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_size == 0 || name.ends_with("-shm")) ::unlink(path.c_str());
  }
}

// What a user can do about a store that does not open, when the files show it.
std::optional<std::string> open_hint(const std::filesystem::path& data_dir, const support::Error& error,
                                     const FilesBefore& before) {
  struct statvfs fs {};
  if (::statvfs(data_dir.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) {
    return std::string("its file system is mounted read-only");
  }
  if (!is_damage(error) || before.logs.empty()) return std::nullopt;
  return fmt::format("{} lies beside it; if that log is not this store's own, moving it away lets the store open",
                     before.logs.front());
}

}  // namespace

support::Result<KavrenPool> init_device(const std::filesystem::path& data_dir, uint32_t pool_size,
                                        sqlite::native::PoolTiming timing) {
  const auto before = files_before(data_dir);
  // The logs and record of a file that is gone are that file's: a new store
  // that took its log over would read its pages as its own, and where the
  // file system has no time of creation, the new file may take the old
  // one's inode, and its identity.
  // A set-aside stopped part-way is finished first, into its own folder.
  // The open says what is wrong with a directory it cannot use.
  if (auto prepared = health::prepare_new_user_database(data_dir / "user.db"); !prepared) {
    LOG_WARN(TARGET, "{}", prepared.error().full());
  }
  // The path's own bytes, UTF-8 or not: the database must open the files in
  // the directory that was created, not in one named after a cleaned-up text.
  auto opened = init((data_dir / "user.db").native(), (data_dir / "dictionary.db").native(), pool_size, timing);
  if (opened) return opened;
  if (is_damage(opened.error())) remove_made_by_failed_open(data_dir, before);
  auto hint = open_hint(data_dir, opened.error(), before);
  if (!hint) return opened;
  return std::move(opened).error().context(std::move(*hint));
}

support::Result<void> create_data_dir(const std::filesystem::path& data_dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(data_dir, ec)) return support::ok();
  if (data_dir.has_parent_path()) {
    std::filesystem::create_directories(data_dir.parent_path(), ec);
    if (ec) {
      return support::Error(fmt::format("failed to create {}: {}", data_dir.parent_path().string(), ec.message()));
    }
  }
  if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return support::Error(fmt::format("failed to create {}: {}", data_dir.string(), std::strerror(errno)));
  }
  // EEXIST is fine for a directory made meanwhile, not for a file in its place.
  if (!std::filesystem::is_directory(data_dir, ec)) {
    return support::Error(fmt::format("failed to create {}: {}", data_dir.string(), std::strerror(ENOTDIR)));
  }
  return support::ok();
}

}  // namespace kavren::db
