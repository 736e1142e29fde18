// Provisioning from the development server across passes: a download cut by
// an error keeps the sealed bytes it received, and the next pass continues
// them when the artifact is still the same and starts over when it is not.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "devserver_process.hpp"
#include "kavren/dict/kept_body.hpp"
#include "kavren/dict/leftovers.hpp"
#include "kavren/dict/replicator.hpp"
#include "kavren_testing/store_fixture.hpp"
#include "support_testing/must.hpp"
#include "support_testing/temp_dir.hpp"
#include "zintral_testing/client_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using devserver_testing::DevserverProcess;
using kavren::events::ProvisionReason;
using support_testing::must;

struct ArtifactAcrossPasses : ::testing::Test {
  support_testing::TempDir data{"devserver"};
  DevserverProcess server{data.path()};
  zintral_testing::ClientFixture client{server.port(), 100.0, zintral_testing::ClockPace::WhileStalled};
  kavren::testing::TempDir dir;
  kavren::OpenedStore pool = kavren::testing::open_store(dir, 2);
  std::string temporary =
      kavren::dict::leftovers::artifact_path(must(kavren::dict::artifact::dictionary_path(pool, pool.health())));
  std::string kept = kavren::dict::KeptBody::body_path(temporary);
  std::string identity = kavren::dict::KeptBody::identity_path(temporary);

  std::vector<std::string> recoveries() {
    auto conn = must(pool.get());
    return must(conn->query_all<std::string>("SELECT props FROM event_spool WHERE name = 'sync.recover' ORDER BY id"));
  }

  // The storage host cuts the body short and refuses the resume: the pass fails.
  void cut_pass() {
    ASSERT_EQ(server.dev_post("/_dev/faults", R"([{"route":"/artifacts/*","times":1,"drop_after":20000},)"
                                              R"({"route":"/artifacts/*","times":1,"status":500}])"),
              204);
    ASSERT_FALSE(
        kavren::dict::replicator::provision_under_lease(pool, pool.health(), {}, ProvisionReason::Fresh).has_value());
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_GT(fs::file_size(kept), 0u);
    EXPECT_LE(fs::file_size(kept), 20000u);
    EXPECT_TRUE(fs::exists(identity));
    EXPECT_FALSE(fs::exists(temporary)) << "no plaintext copy waits for the next pass";
  }

  void next_pass_installs() {
    EXPECT_TRUE(must(kavren::dict::replicator::provision_under_lease(pool, pool.health(), {}, ProvisionReason::Fresh)));
    EXPECT_TRUE(must(kavren::dict::artifact::is_provisioned(pool, pool.health())));
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(identity));
    EXPECT_FALSE(fs::exists(temporary));
  }
};

TEST_F(ArtifactAcrossPasses, ACutDownloadContinuesFromItsKeptBytes) {
  cut_pass();
  next_pass_installs();
  // The one resume is the second pass continuing the first one's bytes.
  EXPECT_EQ(recoveries(), std::vector<std::string>{R"({"fallback":"resume","subsystem":"dictionaries"})"});
}

TEST_F(ArtifactAcrossPasses, AnArtifactSealedAgainMeanwhileIsDownloadedFromItsStart) {
  cut_pass();
  ASSERT_EQ(server.dev_post("/_dev/artifact/reseal", "{}"), 204);
  next_pass_installs();
  EXPECT_TRUE(recoveries().empty()) << "the new artifact came whole, in one piece";
}

// Bytes kept for another artifact than the server's (another ETag, or the
// same ETag over another length) are never spliced onto the current one.
TEST_F(ArtifactAcrossPasses, BytesOfAnotherArtifactAreNeverSpliced) {
  const auto dictionary = data.path() / "dictionary";
  const auto size = fs::file_size(dictionary / "artifact.bin");
  std::string etag;
  std::getline(std::ifstream(dictionary / "artifact.bin.etag"), etag);
  ASSERT_FALSE(etag.empty());
  for (const auto& [tag, total] : {std::pair{std::string("\"gone\""), size}, std::pair{etag, size + 1}}) {
    SCOPED_TRACE(tag + " over " + std::to_string(total));
    {
      std::ofstream(identity) << "6\n" << total << "\n" << tag << "\n";
      std::ofstream(kept, std::ios::binary) << std::string(5000, 'x');
    }
    next_pass_installs();
  }
  EXPECT_TRUE(recoveries().empty());
}

}  // namespace
