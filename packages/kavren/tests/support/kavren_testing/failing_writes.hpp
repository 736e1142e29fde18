// Writes that fail on demand: the next `times` statements of one connection
// that fire a trigger on `table` fail with `code` (SQLITE_BUSY: another
// process held the lock past the busy time-out, without waiting that
// time-out out; SQLITE_FULL: a full disk). The trigger is the connection's
// own (TEMP), so other connections and processes write as usual.
#pragma once

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <string_view>

#include <fmt/format.h>

#include "sqlite/native/connection.hpp"

namespace kavren::testing {

inline void fail_writes(sqlite::native::Connection& conn, std::string_view table, std::string_view event, int times,
                        int code) {
  static std::atomic<int> left{0};
  static std::atomic<int> failure{SQLITE_OK};
  left = times;
  failure = code;
  ASSERT_EQ(sqlite3_create_function(
                conn.handle(), "meklo_test_fail_write", 0, SQLITE_UTF8, nullptr,
                [](sqlite3_context* ctx, int, sqlite3_value**) {
                  if (left.fetch_sub(1) > 0) return sqlite3_result_error_code(ctx, failure.load());
                  sqlite3_result_null(ctx);
                },
                nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(conn.handle(),
                         fmt::format("CREATE TEMP TRIGGER IF NOT EXISTS fail_{0}_{1} AFTER {1} ON main.{0} "
                                     "BEGIN SELECT meklo_test_fail_write(); END",
                                     table, event)
                             .c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
}

}  // namespace kavren::testing
