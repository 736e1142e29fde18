#include "kavren/sync/damage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include "kavren/db.hpp"
#include "kavren/dict/artifact.hpp"
#include "support/log.hpp"

namespace kavren::sync {
namespace {

constexpr const char* DAMAGE_TARGET = "kavren::sync";
// The connection's own record of its file: no statement, so a file too
// damaged to read its schema still names itself.
std::string user_database_path(const KavrenPool& pool) {
  auto conn = pool.get();
  const char* file = conn ? sqlite3_db_filename((*conn)->handle(), "main") : nullptr;
  return file != nullptr && *file != '\0' ? std::string(file) : std::string("user.db");
}

// Where a process records that it found the user database damaged, for the
// other processes on the same files (the agent's hourly check finds what the
// window's quick one does not): the file's identity, so that a record
// outlives neither the file moved away nor the new store in its place.
std::string record_path(const std::string& user_db) { return user_db + db::DAMAGE_RECORD_SUFFIX; }

// Whether the file at the user database's path is still the one the pool
// opened: after the user moved it away, a new store lies there, and what
// this process finds in its old file says nothing of the new one.
bool still_at_path(const KavrenPool& pool, const std::string& user_db) {
  return !pool.user_identity().empty() && db::file_identity(user_db) == pool.user_identity();
}

void write_record(const KavrenPool& pool) {
  const std::string user_db = user_database_path(pool);
  if (!still_at_path(pool, user_db)) {
    LOG_WARN(DAMAGE_TARGET, "{} is no longer the file this process opened; the damage of its old file is not "
             "recorded for the other processes", user_db);
    return;
  }
  const std::string& id = pool.user_identity();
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

}  // namespace

bool take_recorded_damage(const KavrenPool& pool) {
  if (pool.user_damaged()) return true;
  const std::string user_db = user_database_path(pool);
  std::ifstream in(record_path(user_db));
  std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (recorded.empty() || recorded != pool.user_identity()) return false;
  if (pool.mark_user_damaged()) {
    LOG_ERROR(DAMAGE_TARGET, "the user database {} was found damaged by another process of this program; nothing "
              "more is written to it", user_db);
  }
  return true;
}

std::string user_database_damaged_text(const KavrenPool& pool) {
  return fmt::format("the user database {} is damaged; nothing more is written to it", user_database_path(pool));
}

bool check_user_database(const KavrenPool& pool, const Reporter& reporter, CheckDepth depth) {
  auto checked = depth == CheckDepth::Full ? db::integrity_check(pool) : db::quick_check(pool);
  if (checked) {
    // Only the full check clears a mark: the damage it found (an index short
    // of its table) is one the quick check does not look for.
    if (depth == CheckDepth::Quick) return pool.user_damaged();
    pool.clear_user_damaged();
    const std::string user_db = user_database_path(pool);
    if (still_at_path(pool, user_db) && ::unlink(record_path(user_db).c_str()) == 0) {
      LOG_INFO(DAMAGE_TARGET, "the user database {} is sound again", user_db);
    }
    return false;
  }
  if (!checked.error().find<db::IntegrityFailed>()) {
    LOG_WARN(DAMAGE_TARGET, "{}", checked.error().full());
    return pool.user_damaged();
  }
  if (!pool.mark_user_damaged()) return true;
  write_record(pool);
  support::Error said = std::move(checked).error();
  said.context(fmt::format(
      "the user database {} is damaged; nothing more is written to it. With the program closed, move the file away "
      "and keep it: the program starts with a new one, and signing in again brings back what reached the server",
      user_database_path(pool)));
  LOG_ERROR(DAMAGE_TARGET, "{}", said.full());
  if (reporter.crash_report) reporter.crash_report(said, CrashTags{{"sync.subsystem", "cards"}});
  return true;
}

void check_dictionary(const KavrenPool& pool) {
  if (pool.dictionary_damaged()) return;
  auto checked = db::dictionary_quick_check(pool);
  if (checked) return;
  // A check that did not finish leaves the dictionary as it is: a false
  // mark would cost a whole download and install.
  if (!checked.error().find<db::IntegrityFailed>()) {
    LOG_WARN(DAMAGE_TARGET, "{}", checked.error().full());
    return;
  }
  dict::artifact::mark_damaged(pool, checked.error());
}

bool stop_at_damage(const KavrenPool& pool, uint64_t& since, const Reporter& reporter) {
  if (pool.user_damaged()) return true;
  if (pool.damage_met() == since) return false;
  if (check_user_database(pool, reporter)) return true;
  check_dictionary(pool);
  since = pool.damage_met();
  return false;
}

}  // namespace kavren::sync
