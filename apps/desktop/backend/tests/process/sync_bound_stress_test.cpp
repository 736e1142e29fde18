// The storage host's slowest cases, from a host on an address of its own.
// First the dictionary's artifact padded to 12 MiB: long enough a body that
// a pass bounded to a couple of minutes of it, or one that counted a stall's
// silence against the API's continuation, would end without it. The stall
// runs in every test run; the 16 KiB/s body (about 80 s) only under
// ./dev stress (MEKLO_STRESS_FULL).
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "devserver_process.hpp"
#include "storage_cases.hpp"
#include "support_testing/temp_dir.hpp"

namespace {

using meklo_testing::StorageCase;

TEST(BoundedDictionaryPass, ALongBodyOnASlowOrStallingLinkIsInstalledInItsPass) {
  std::vector<StorageCase> cases = {
      {"12 MiB, storage and the API at 100 KiB/s, storage stalls after 9 MiB",
       R"("silent": "body", "after_bytes": 9437184, "trickle_bytes": 102400, "trickle_every_ms": 100)", true,
       "downloaded through the API after storage failed", 1, R"("trickle_bytes": 102400, "trickle_every_ms": 100)"},
  };
  if (std::getenv("MEKLO_STRESS_FULL")) {
    cases.push_back({"12 MiB, storage at 16 KiB/s", R"("trickle_bytes": 16384, "trickle_every_ms": 100)", true,
                     "dictionary artifact provisioned in", 1});
  }
  support_testing::TempDir server_data;
  devserver_testing::DevserverProcess server{server_data.path(),
                                             {"--storage-host", "127.0.0.2", "--artifact-size", "12582912"}};
  meklo_testing::run_storage_cases(server, cases);
}

// The slowest rows of the storage host's faults, at the artifact's own size.
// Without a length the bytes that came are kept all the same; that row runs
// in every test run, the healthy API's only under ./dev stress.
TEST(BoundedDictionaryPass, AStorageHostBelowTheRateFloorLeavesTheApiOrKeepsItsBytes) {
  std::vector<StorageCase> cases = {
      {"storage and the API at 1 KiB/s, sent without a length",
       R"("unsized": true, "trickle_bytes": 1024, "trickle_every_ms": 100)", false, "below 40 KiB/s, after ", 1,
       R"("unsized": true, "trickle_bytes": 1024, "trickle_every_ms": 100)"},
  };
  if (std::getenv("MEKLO_STRESS_FULL")) {
    cases.push_back({"storage at 1 KiB/s, the API healthy", R"("trickle_bytes": 1024, "trickle_every_ms": 100)", true,
                     "below 40 KiB/s, after ", 1});
  }
  support_testing::TempDir server_data;
  devserver_testing::DevserverProcess server{server_data.path(), {"--storage-host", "127.0.0.2"}};
  meklo_testing::run_storage_cases(server, cases);
}

}  // namespace
