#include "kavren/health.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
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

namespace {

constexpr const char* DAMAGE_TARGET = "kavren::health";
constexpr std::array<const char*, 3> BESIDE = {"-wal", "-shm", DAMAGE_RECORD_SUFFIX};

using sqlite::native::FileLock;

std::string record_path(const std::string& user_db) { return user_db + DAMAGE_RECORD_SUFFIX; }
std::string mark_path(const std::filesystem::path& user_path) { return user_path.native() + SET_ASIDE_MARK_SUFFIX; }

bool lies_there(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// What lies at the user database's path, measured against the file the
// store opened. Unknown where either identity cannot be read: such a file
// is neither followed away from nor taken for the one opened.
enum class AtPath { Opened, Other, Unknown };

AtPath at_path(const StoreHealth& health) {
  const std::string id = health.user_identity();
  if (id.empty()) return AtPath::Unknown;
  const auto now = file_identity(health.user_path());
  if (!now) return lies_there(health.user_path()) ? AtPath::Unknown : AtPath::Other;
  const auto same = same_file(id, *now);
  if (!same) return AtPath::Unknown;
  return *same ? AtPath::Opened : AtPath::Other;
}

// Whether the file at the user database's path is still the one the store
// opened: after it was moved away, a new store lies there, and what this
// process finds in its old file says nothing of the new one.
bool still_at_path(const StoreHealth& health) { return at_path(health) == AtPath::Opened; }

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

// Held while a process moves the store's files or makes a new one: no open
// of any process meets a file half moved, and no process takes another's
// new log for an orphan.
support::Result<FileLock> take_renewal_lock(const std::filesystem::path& user_path) {
  return FileLock::take(user_path.native() + sqlite::native::RENEWAL_LOCK_SUFFIX, FileLock::Mode::Exclusive);
}

// The folder for files set aside now: its name says when, and a second one
// in the same second takes a number.
support::Result<std::filesystem::path> make_set_aside_folder(const std::filesystem::path& dir,
                                                             support::Instant now) {
  const std::time_t t = static_cast<std::time_t>(now.unix_seconds());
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

// Moves `names` (file names in `dir`), those of them that lie there, into
// `folder`, in order.
support::Result<void> move_names(const std::filesystem::path& dir, const std::vector<std::string>& names,
                                 const std::filesystem::path& folder, const Rename& rename) {
  for (const auto& name : names) {
    if (!lies_there(dir / name)) continue;
    if (rename((dir / name).c_str(), (folder / name).c_str()) != 0 && errno != ENOENT) {
      return support::Error(fmt::format("move {} into {}: {}", (dir / name).string(), folder.string(),
                                        std::strerror(errno)));
    }
  }
  // A folder is made 0700 already; the moved files keep their own modes.
  return support::ok();
}

// Moves those of `names` that lie there into a new folder; nothing when
// none does.
support::Result<std::optional<std::filesystem::path>> move_into_folder(const std::filesystem::path& dir,
                                                                        const std::vector<std::string>& names,
                                                                        support::Instant now) {
  if (std::ranges::none_of(names, [&](const std::string& name) { return lies_there(dir / name); })) {
    return std::optional<std::filesystem::path>();
  }
  auto folder = TRY(make_set_aside_folder(dir, now));
  TRY(move_names(dir, names, folder, ::rename));
  return std::optional<std::filesystem::path>(folder);
}

std::vector<std::string> user_files(const std::filesystem::path& user_path, bool with_database) {
  const std::string base = user_path.filename().native();
  std::vector<std::string> names;
  if (with_database) names.push_back(base);
  for (const char* suffix : BESIDE) names.push_back(base + suffix);
  return names;
}

// The mark of a set-aside under way: the folder (its name in the data
// directory) and the identity of the database it takes. Written before the
// first file moves and removed after the last, so that a set-aside a kill
// or a failed move stopped part-way is finished into the same folder.
struct SetAsideMark {
  std::string folder;
  std::string identity;
};

std::optional<SetAsideMark> read_mark(const std::filesystem::path& user_path) {
  std::ifstream in(mark_path(user_path));
  if (!in) return std::nullopt;
  SetAsideMark mark;
  std::getline(in, mark.folder);
  std::getline(in, mark.identity);
  return mark;
}

support::Result<void> write_mark(const std::filesystem::path& user_path, const SetAsideMark& mark) {
  const std::string path = mark_path(user_path);
  const std::string temp = path + ".tmp";
  const std::string text = mark.folder + "\n" + mark.identity + "\n";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return support::Error(fmt::format("create {}: {}", temp, std::strerror(errno)));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return support::Error(fmt::format("write {}: {}", path, std::strerror(err)));
  }
  return support::ok();
}

// Under the renewal lock: the files of a set-aside under way that still lie
// at the path go into its folder, and the mark goes. The database goes only
// while it is the file the mark names; a file made in its place keeps its
// own logs. The folder; nothing when no set-aside was under way.
support::Result<std::optional<std::filesystem::path>> finish_set_aside(const std::filesystem::path& user_path,
                                                                       const Rename& rename, support::Instant now) {
  auto mark = read_mark(user_path);
  if (!mark) return std::optional<std::filesystem::path>();
  const std::filesystem::path dir = user_path.parent_path();
  std::filesystem::path folder;
  if (mark->folder.starts_with(SET_ASIDE_PREFIX) && mark->folder.find('/') == std::string::npos) {
    folder = dir / mark->folder;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return support::Error(fmt::format("create {}: {}", folder.string(), std::strerror(errno)));
    }
  } else {
    folder = TRY(make_set_aside_folder(dir, now));
  }
  std::vector<std::string> names;
  if (!lies_there(user_path)) {
    names = user_files(user_path, false);
  } else if (const auto now = file_identity(user_path); now && same_file(mark->identity, *now) == true) {
    names = user_files(user_path, true);
  }
  TRY(move_names(dir, names, folder, rename));
  if (::unlink(mark_path(user_path).c_str()) != 0 && errno != ENOENT) {
    return support::Error(fmt::format("remove {}: {}", mark_path(user_path), std::strerror(errno)));
  }
  return std::optional<std::filesystem::path>(folder);
}

// Under the renewal lock: the user database with its logs and record into
// one new folder, or, when a set-aside was under way, into its folder.
support::Result<std::filesystem::path> move_user_files_locked(const std::filesystem::path& user_path,
                                                              support::Instant now,
                                                              const Rename& rename) {
  if (!lies_there(mark_path(user_path))) {
    if (!lies_there(user_path)) return support::Error(fmt::format("there is no {} to set aside", user_path.string()));
    auto folder = TRY(make_set_aside_folder(user_path.parent_path(), now));
    TRY(write_mark(user_path, {folder.filename().native(), file_identity(user_path).value_or("")}));
  }
  auto folder = TRY(finish_set_aside(user_path, rename, now));
  if (!folder) return support::Error(fmt::format("the setting aside of {} was not recorded", user_path.string()));
  return *folder;
}

// Under the renewal lock: the new, empty database at the path.
support::Result<void> make_new_database(const std::filesystem::path& user_path) {
  const int fd = ::open(user_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno != EEXIST) {
    return support::Error(fmt::format("create {}: {}", user_path.string(), std::strerror(errno)));
  }
  if (fd >= 0) ::close(fd);
  return support::ok();
}

// The new store's schema, and this process's marks now about the new file.
// The old file's mark stays until the schema is there: commands wait for it.
support::Result<void> start_new_store(const KavrenPool& pool, StoreHealth& health) {
  pool.set_read_only(false);
  auto migrated = [&]() -> support::Result<void> {
    auto conn = TRY(pool.get());
    return migrations::apply_pending(*conn);
  }();
  // Still marked damaged: the store stays read-only until a new one starts.
  if (!migrated) {
    pool.set_read_only(true);
    return migrated;
  }
  health.set_user_identity(file_identity(health.user_path()).value_or(""));
  // The spool rows the server took were the old file's: the new one's are
  // numbered afresh and were never sent.
  health.set_spool_accepted_through(0);
  health.clear_user_damaged();
  return support::ok();
}

}  // namespace

bool mark_user_damaged(const KavrenPool& pool, StoreHealth& health) {
  pool.set_read_only(true);
  return health.mark_user_damaged();
}

bool take_recorded_damage(const KavrenPool& pool, StoreHealth& health) {
  if (health.user_damaged()) return true;
  const std::string& user_db = health.user_path();
  std::ifstream in(record_path(user_db));
  std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (same_file(recorded, health.user_identity()) != true) return false;
  if (mark_user_damaged(pool, health)) {
    LOG_ERROR(DAMAGE_TARGET, "the user database {} was found damaged by another process of this program; nothing "
              "more is written to it", user_db);
  }
  return true;
}

std::string user_database_damaged_text(const StoreHealth& health) {
  return fmt::format("the user database {} is damaged; nothing more is written to it", health.user_path());
}

bool check_user_database(const KavrenPool& pool, StoreHealth& health, const sync::Reporter& reporter,
                         CheckDepth depth) {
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
  if (!mark_user_damaged(pool, health)) return true;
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

void check_dictionary(const KavrenPool& pool, StoreHealth& health) {
  if (health.dictionary_damaged()) return;
  auto checked = dictionary_quick_check(pool);
  if (checked) return;
  // A check that did not finish leaves the dictionary as it is: a false
  // mark would cost a whole download and install.
  if (!checked.error().find<sqlite::failure::IntegrityFailed>()) {
    LOG_WARN(DAMAGE_TARGET, "{}", checked.error().full());
    return;
  }
  dict::artifact::mark_damaged(health, checked.error());
}

bool stop_at_damage(const KavrenPool& pool, StoreHealth& health, uint64_t& since, const sync::Reporter& reporter) {
  if (health.user_damaged()) return true;
  if (health.damage_met() == since) return false;
  if (check_user_database(pool, health, reporter)) return true;
  check_dictionary(pool, health);
  since = health.damage_met();
  return false;
}

support::Result<std::filesystem::path> move_user_files(const std::filesystem::path& user_path, support::Instant now) {
  auto lock = TRY(take_renewal_lock(user_path));
  return move_user_files_locked(user_path, now, ::rename);
}

support::Result<std::optional<std::filesystem::path>> prepare_new_user_database(
    const std::filesystem::path& user_path, const support::Clock& clock) {
  if (lies_there(user_path) && !lies_there(mark_path(user_path))) return std::optional<std::filesystem::path>();
  auto lock = TRY(take_renewal_lock(user_path));
  auto finished = TRY(finish_set_aside(user_path, ::rename, clock.now()));
  if (finished) {
    LOG_WARN(DAMAGE_TARGET, "the setting aside of {} was stopped part-way; its files are together in {}",
             user_path.string(), finished->string());
  }
  if (lies_there(user_path)) return finished;
  // A log without its database is another file's: a new database that took
  // it over would read that file's pages as its own.
  auto orphans = TRY(move_into_folder(user_path.parent_path(), user_files(user_path, false), clock.now()));
  if (orphans) {
    LOG_WARN(DAMAGE_TARGET, "{} was moved away without its log; the log is kept in {}", user_path.string(),
             orphans->string());
  }
  TRY(make_new_database(user_path));
  return finished ? finished : orphans;
}

support::Result<std::filesystem::path> set_aside_user_database(const KavrenPool& pool, StoreHealth& health,
                                                               const Rename& rename, const support::Clock& clock) {
  const std::lock_guard serial(health.renewal());
  const std::filesystem::path user_path = health.user_path();
  std::optional<std::filesystem::path> folder;
  TRY(pool.renew_around([&]() -> support::Result<void> {
    auto lock = TRY(take_renewal_lock(user_path));
    // Only the file this process opened, and only while it lies there; or
    // the rest of its set-aside that a failed move left.
    const AtPath where = at_path(health);
    if (!lies_there(mark_path(user_path))) {
      if (where == AtPath::Unknown) {
        return support::Error(fmt::format("the identity of {} cannot be read; it stays where it is",
                                          user_path.string()));
      }
      if (where == AtPath::Other) return support::ok();
    }
    folder = TRY(move_user_files_locked(user_path, clock.now(), rename));
    return make_new_database(user_path);
  }));
  if (!folder) return support::Error(fmt::format("{} is no longer the file this process opened; it was moved "
                                                 "away already", user_path.string()));
  LOG_WARN(DAMAGE_TARGET, "the user database {} was set aside with its log in {}; a new one starts",
           user_path.string(), folder->string());
  TRY(start_new_store(pool, health).context("start a new store"));
  return *folder;
}

bool follow_user_database(const KavrenPool& pool, StoreHealth& health) {
  if (at_path(health) != AtPath::Other) return false;
  const std::lock_guard serial(health.renewal());
  if (at_path(health) != AtPath::Other) return false;
  const std::filesystem::path user_path = health.user_path();
  LOG_INFO(DAMAGE_TARGET, "{} is no longer the file this process opened; opening the one there now",
           user_path.string());
  auto renewed = pool.renew_around([&]() -> support::Result<void> {
    TRY(prepare_new_user_database(user_path));
    return support::ok();
  });
  if (renewed) renewed = start_new_store(pool, health);
  if (!renewed) {
    LOG_WARN(DAMAGE_TARGET, "opening the store at {}: {}", user_path.string(), renewed.error().full());
    return false;
  }
  // The damage record follows the file's identity: the new file's own, if
  // another process found it damaged already.
  (void)take_recorded_damage(pool, health);
  return true;
}

}  // namespace kavren::health
