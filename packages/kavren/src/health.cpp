#include "kavren/health.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include "kavren/dict/artifact.hpp"
#include "kavren/migrations/user_db.hpp"
#include "sqlite/failure.hpp"
#include "sqlite/native.hpp"
#include "support/log.hpp"

namespace kavren::health {
namespace {

using sqlite::failure::IntegrityFailed;
using sqlite::failure::is_damage;
using sqlite::failure::is_passing_code;

constexpr const char* QUICK_CHECK = "PRAGMA main.quick_check";
constexpr const char* INTEGRITY_CHECK = "PRAGMA main.integrity_check";
constexpr const char* DICTIONARY_QUICK_CHECK = "PRAGMA dict.quick_check";
// The check lists at most this many findings; the first few say enough.
constexpr size_t FINDINGS_SHOWN = 3;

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

std::optional<std::string> file_identity(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
  // The time the file was made tells it from a new store that took the
  // inode of a deleted one; a file system without it has the inode alone.
  const bool born = (st.stx_mask & STATX_BTIME) != 0;
  return fmt::format("{}:{} {} {}.{:09}\n", st.stx_dev_major, st.stx_dev_minor, st.stx_ino,
                     born ? st.stx_btime.tv_sec : 0, born ? st.stx_btime.tv_nsec : 0);
}

namespace {

constexpr const char* DAMAGE_TARGET = "kavren::health";
// Beside the user database: held while a process moves its files or makes
// a new one, so that no process takes another's new log for an orphan.
constexpr const char* RENEWAL_LOCK_SUFFIX = ".lock";
constexpr std::array<const char*, 3> BESIDE = {"-wal", "-shm", DAMAGE_RECORD_SUFFIX};

std::string record_path(const std::string& user_db) { return user_db + DAMAGE_RECORD_SUFFIX; }

// Whether the file at the user database's path is still the one the store
// opened: after it was moved away, a new store lies there, and what this
// process finds in its old file says nothing of the new one.
bool still_at_path(const StoreHealth& health) {
  const std::string id = health.user_identity();
  return !id.empty() && file_identity(health.user_path()) == id;
}

// The file this process opened was moved away: another, or none, lies at
// its path now.
bool moved_away(const StoreHealth& health) {
  const std::string id = health.user_identity();
  return !id.empty() && file_identity(health.user_path()) != id;
}

void write_record(const StoreHealth& health) {
  const std::string& user_db = health.user_path();
  if (!still_at_path(health)) {
    LOG_WARN(DAMAGE_TARGET, "{} is no longer the file this process opened; the damage of its old file is not "
             "recorded for the other processes", user_db);
    return;
  }
  const std::string id = health.user_identity();
  const std::string temp = record_path(user_db) + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, id.data(), id.size()) == static_cast<ssize_t>(id.size());
  ::close(fd);
  if (!written || ::rename(temp.c_str(), record_path(user_db).c_str()) != 0) {
    ::unlink(temp.c_str());
    LOG_WARN(DAMAGE_TARGET, "the damage of {} could not be recorded for the other processes", user_db);
  }
}

bool lies_there(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Holds the renewal lock beside the user database for its life.
class RenewalLock {
 public:
  static support::Result<RenewalLock> take(const std::filesystem::path& user_path) {
    const std::string path = user_path.native() + RENEWAL_LOCK_SUFFIX;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return support::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
    if (::flock(fd, LOCK_EX) != 0) {
      const int err = errno;
      ::close(fd);
      return support::Error(fmt::format("lock {}: {}", path, std::strerror(err)));
    }
    return RenewalLock(fd);
  }
  RenewalLock(RenewalLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RenewalLock& operator=(RenewalLock&&) = delete;
  ~RenewalLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit RenewalLock(int fd) : fd_(fd) {}
  int fd_;
};

// The folder for files set aside now: its name says when, and a second one
// in the same second takes a number.
support::Result<std::filesystem::path> make_set_aside_folder(const std::filesystem::path& dir,
                                                             std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc {};
  ::gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  for (int n = 0; n < 100; ++n) {
    auto folder = dir / (std::string(SET_ASIDE_PREFIX) + stamp + (n == 0 ? "" : fmt::format("-{}", n)));
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) return support::Error(fmt::format("create {}: {}", folder.string(), std::strerror(errno)));
  }
  return support::Error(fmt::format("no free folder name for {} in {}", stamp, dir.string()));
}

// Moves those of `names` (file names in `dir`) that lie there into a new
// folder; nothing when none does.
support::Result<std::optional<std::filesystem::path>> move_into_folder(const std::filesystem::path& dir,
                                                                        const std::vector<std::string>& names,
                                                                        std::chrono::system_clock::time_point now) {
  std::vector<std::string> present;
  for (const auto& name : names) {
    if (lies_there(dir / name)) present.push_back(name);
  }
  if (present.empty()) return std::optional<std::filesystem::path>();
  auto folder = TRY(make_set_aside_folder(dir, now));
  for (const auto& name : present) {
    if (::rename((dir / name).c_str(), (folder / name).c_str()) != 0 && errno != ENOENT) {
      return support::Error(fmt::format("move {} into {}: {}", (dir / name).string(), folder.string(),
                                        std::strerror(errno)));
    }
  }
  // A folder is made 0700 already; the moved files keep their own modes.
  return std::optional<std::filesystem::path>(folder);
}

std::vector<std::string> user_files(const std::filesystem::path& user_path, bool with_database) {
  const std::string base = user_path.filename().native();
  std::vector<std::string> names;
  if (with_database) names.push_back(base);
  for (const char* suffix : BESIDE) names.push_back(base + suffix);
  return names;
}

// The new store's schema, and this process's marks now about the new file.
// The old file's mark stays until the schema is there: commands wait for it.
support::Result<void> start_new_store(const KavrenPool& pool) {
  auto& health = pool.health();
  pool.set_read_only(false);
  {
    auto conn = TRY(pool.get());
    TRY(migrations::apply_pending(*conn));
  }
  health.set_user_identity(file_identity(health.user_path()).value_or(""));
  health.clear_user_damaged();
  return support::ok();
}

}  // namespace

bool mark_user_damaged(const KavrenPool& pool) {
  pool.set_read_only(true);
  return pool.health().mark_user_damaged();
}

bool take_recorded_damage(const KavrenPool& pool) {
  auto& health = pool.health();
  if (health.user_damaged()) return true;
  const std::string& user_db = health.user_path();
  std::ifstream in(record_path(user_db));
  std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (recorded.empty() || recorded != health.user_identity()) return false;
  if (mark_user_damaged(pool)) {
    LOG_ERROR(DAMAGE_TARGET, "the user database {} was found damaged by another process of this program; nothing "
              "more is written to it", user_db);
  }
  return true;
}

std::string user_database_damaged_text(const KavrenPool& pool) {
  return fmt::format("the user database {} is damaged; nothing more is written to it", pool.health().user_path());
}

bool check_user_database(const KavrenPool& pool, const sync::Reporter& reporter, CheckDepth depth) {
  auto& health = pool.health();
  auto checked = depth == CheckDepth::Full ? integrity_check(pool) : quick_check(pool);
  if (checked) {
    // Only the full check clears a mark: the damage it found (an index short
    // of its table) is one the quick check does not look for.
    if (depth == CheckDepth::Quick) return health.user_damaged();
    health.clear_user_damaged();
    pool.set_read_only(false);
    if (still_at_path(health) && ::unlink(record_path(health.user_path()).c_str()) == 0) {
      LOG_INFO(DAMAGE_TARGET, "the user database {} is sound again", health.user_path());
    }
    return false;
  }
  if (!checked.error().find<sqlite::failure::IntegrityFailed>()) {
    LOG_WARN(DAMAGE_TARGET, "{}", checked.error().full());
    return health.user_damaged();
  }
  if (!mark_user_damaged(pool)) return true;
  write_record(health);
  support::Error said = std::move(checked).error();
  said.context(fmt::format(
      "the user database {} is damaged; nothing more is written to it. The program sets it aside with its log "
      "in a folder of {} when asked, and starts with a new one; signing in again brings back what reached the "
      "server",
      health.user_path(), std::filesystem::path(health.user_path()).parent_path().string()));
  LOG_ERROR(DAMAGE_TARGET, "{}", said.full());
  if (reporter.crash_report) reporter.crash_report(said, sync::CrashTags{{"sync.subsystem", "cards"}});
  return true;
}

void check_dictionary(const KavrenPool& pool) {
  if (pool.health().dictionary_damaged()) return;
  auto checked = dictionary_quick_check(pool);
  if (checked) return;
  // A check that did not finish leaves the dictionary as it is: a false
  // mark would cost a whole download and install.
  if (!checked.error().find<sqlite::failure::IntegrityFailed>()) {
    LOG_WARN(DAMAGE_TARGET, "{}", checked.error().full());
    return;
  }
  dict::artifact::mark_damaged(pool, checked.error());
}

bool stop_at_damage(const KavrenPool& pool, uint64_t& since, const sync::Reporter& reporter) {
  if (pool.health().user_damaged()) return true;
  if (pool.damage_met() == since) return false;
  if (check_user_database(pool, reporter)) return true;
  check_dictionary(pool);
  since = pool.damage_met();
  return false;
}

support::Result<std::filesystem::path> move_user_files(const std::filesystem::path& user_path,
                                                       std::chrono::system_clock::time_point now) {
  auto folder = TRY(move_into_folder(user_path.parent_path(), user_files(user_path, true), now));
  if (!folder) return support::Error(fmt::format("there is no {} to set aside", user_path.string()));
  return *folder;
}

support::Result<std::optional<std::filesystem::path>> prepare_new_user_database(
    const std::filesystem::path& user_path) {
  const auto beside = user_files(user_path, false);
  const bool orphaned = std::ranges::any_of(beside, [&](const std::string& name) {
    return lies_there(user_path.parent_path() / name);
  });
  // Nothing of another file lies there: the open makes the new one.
  if (lies_there(user_path) || !orphaned) return std::optional<std::filesystem::path>();
  auto lock = TRY(RenewalLock::take(user_path));
  if (lies_there(user_path)) return std::optional<std::filesystem::path>();
  // A log without its database is another file's: a new database that took
  // it over would read that file's pages as its own.
  auto orphans = TRY(move_into_folder(user_path.parent_path(), beside, std::chrono::system_clock::now()));
  if (orphans) {
    LOG_WARN(DAMAGE_TARGET, "{} was moved away without its log; the log is kept in {}", user_path.string(),
             orphans->string());
  }
  const int fd = ::open(user_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno != EEXIST) {
    return support::Error(fmt::format("create {}: {}", user_path.string(), std::strerror(errno)));
  }
  if (fd >= 0) ::close(fd);
  return orphans;
}

support::Result<std::filesystem::path> set_aside_user_database(const KavrenPool& pool) {
  auto& health = pool.health();
  const std::lock_guard serial(health.renewal());
  const std::filesystem::path user_path = health.user_path();
  std::optional<std::filesystem::path> folder;
  TRY(pool.renew_around([&]() -> support::Result<void> {
    auto lock = TRY(RenewalLock::take(user_path));
    // Only the file this process opened, and only while it lies there.
    if (!still_at_path(health)) return support::ok();
    folder = TRY(move_user_files(user_path, std::chrono::system_clock::now()));
    return support::ok();
  }));
  if (!folder) return support::Error(fmt::format("{} is no longer the file this process opened; it was moved "
                                                 "away already", user_path.string()));
  LOG_WARN(DAMAGE_TARGET, "the user database {} was set aside with its log in {}; a new one starts",
           user_path.string(), folder->string());
  TRY(prepare_new_user_database(user_path));
  TRY(start_new_store(pool).context("start a new store"));
  return *folder;
}

bool follow_user_database(const KavrenPool& pool) {
  auto& health = pool.health();
  if (!moved_away(health)) return false;
  const std::lock_guard serial(health.renewal());
  if (!moved_away(health)) return false;
  const std::filesystem::path user_path = health.user_path();
  LOG_INFO(DAMAGE_TARGET, "{} is no longer the file this process opened; opening the one there now",
           user_path.string());
  auto renewed = pool.renew_around([&]() -> support::Result<void> {
    TRY(prepare_new_user_database(user_path));
    return support::ok();
  });
  if (renewed) renewed = start_new_store(pool);
  if (!renewed) {
    LOG_WARN(DAMAGE_TARGET, "opening the store at {}: {}", user_path.string(), renewed.error().full());
    return false;
  }
  // The damage record follows the file's identity: the new file's own, if
  // another process found it damaged already.
  (void)take_recorded_damage(pool);
  return true;
}

}  // namespace kavren::health
