#include "kavren/sync/damage.hpp"

#include <fmt/format.h>

#include "kavren/db.hpp"
#include "kavren/dict/artifact.hpp"
#include "support/log.hpp"

namespace kavren::sync {
namespace {

constexpr const char* DAMAGE_TARGET = "kavren::sync";
constexpr const char* USER_DATABASE_FILE = "SELECT file FROM pragma_database_list WHERE name = 'main'";

std::string user_database_path(const KavrenPool& pool) {
  auto conn = pool.get();
  if (!conn) return "user.db";
  auto file = (*conn)->query_one<std::string>(USER_DATABASE_FILE);
  return file && !file->empty() ? *file : std::string("user.db");
}

}  // namespace

bool check_user_database(const KavrenPool& pool, const Reporter& reporter) {
  auto checked = db::quick_check(pool);
  if (checked) {
    pool.clear_user_damaged();
    return false;
  }
  if (!checked.error().find<db::IntegrityFailed>()) {
    LOG_WARN(DAMAGE_TARGET, "{}", checked.error().full());
    return pool.user_damaged();
  }
  if (!pool.mark_user_damaged()) return true;
  support::Error said = std::move(checked).error();
  said.context(fmt::format(
      "the user database {} is damaged; sync writes nothing more to it. With the program closed, move the file away "
      "and keep it: the program starts with a new one, and signing in again brings back what reached the server",
      user_database_path(pool)));
  LOG_ERROR(DAMAGE_TARGET, "{}", said.full());
  if (reporter.crash_report) reporter.crash_report(said, CrashTags{{"sync.subsystem", "cards"}});
  return true;
}

void check_dictionary(const KavrenPool& pool) {
  if (pool.dictionary_damaged()) return;
  auto checked = db::dictionary_quick_check(pool);
  if (!checked && checked.error().find<db::IntegrityFailed>()) dict::artifact::mark_damaged(pool, checked.error());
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
