// Linked into the unit-test executables (meklo_tests).
//
// The program derives the key of each file with the cipher's full iteration
// count on every new connection, and an ordinary store test opens a few
// dozen connections: most of its time went there. Test processes derive
// keys with a short count from the start, so every store they create and
// open is encrypted as the program's are, with no derivation to speak of.
// A test that checks the stored format against another program holds a
// kavren::testing::RealKeyDerivation instead.
#include <cstdio>
#include <cstdlib>

#include "sqlite/native/connection.hpp"

namespace {

constexpr const char* CHEAP_KEY_DERIVATION = "PRAGMA cipher_default_kdf_iter = 64";

// The setting is the cipher library's own, for the whole process.
const bool cheap_keys = [] {
  auto conn = sqlite::native::Connection::open(":memory:");
  auto set = conn ? conn->execute_batch(CHEAP_KEY_DERIVATION) : support::Result<void>(conn.error());
  if (!set) {
    std::fprintf(stderr, "cannot set the key derivation of test stores: %s\n", set.error().full().c_str());
    std::abort();
  }
  return true;
}();

}  // namespace
