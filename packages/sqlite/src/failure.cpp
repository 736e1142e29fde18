/*
 * Sorts store failures into passing conditions, told by result code, and damage, told by the
 * error's causes.
 */
#include "sqlite/failure.hpp"

#include <sqlcipher/sqlite3.h>

#include "sqlite/native/connection.hpp"

namespace sqlite::failure {

bool is_passing_code(int code) {
  // The low byte is the primary code, so an extended one such as SQLITE_IOERR_READ (266 = 256 +
  // 10) counts as SQLITE_IOERR.
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

bool is_damage(const support::Error& error) {
  return error.find<IntegrityFailed>() != nullptr ||
         native::has_db_error(error, [](const native::DbError& e) { return e.is_corrupt() || e.is_not_a_database(); });
}

}  // namespace sqlite::failure
