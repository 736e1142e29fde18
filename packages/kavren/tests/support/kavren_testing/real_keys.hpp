// Unit tests derive database keys with a short count (the sqlite package's
// cheap_keys.cpp). A test that hands its files to another program (the
// sqlcipher shell) keys them as the program does while it holds this.
#pragma once

#include <cstdint>
#include <string>

#include "sqlite/native/connection.hpp"
#include "support_testing/must.hpp"

namespace kavren::testing {

class RealKeyDerivation {
 public:
  RealKeyDerivation() : before_(current()) { set(REAL_ITERATIONS); }
  ~RealKeyDerivation() { set(before_); }
  RealKeyDerivation(const RealKeyDerivation&) = delete;
  RealKeyDerivation& operator=(const RealKeyDerivation&) = delete;

 private:
  // The cipher's own count (version 4), which the program leaves as it is.
  static constexpr int64_t REAL_ITERATIONS = 256'000;

  // The cipher answers the count as text.
  static int64_t current() {
    auto conn = support_testing::must(sqlite::native::Connection::open(":memory:"));
    return std::stoll(support_testing::must(conn.query_one<std::string>("PRAGMA cipher_default_kdf_iter")));
  }
  static void set(int64_t iterations) {
    auto conn = support_testing::must(sqlite::native::Connection::open(":memory:"));
    support_testing::must(conn.execute_batch("PRAGMA cipher_default_kdf_iter = " + std::to_string(iterations)));
  }

  int64_t before_;
};

}  // namespace kavren::testing
