// The body of an unfinished download kept for the next pass: what its
// identity says decides whether the next pass continues it.
#include "kavren/dict/kept_body.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kavren_testing/store_fixture.hpp"

namespace kavren::dict {
namespace {

using kavren::testing::must;
using kavren::testing::TempDir;

constexpr int32_t SCHEMA = 6;

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Kept by one pass, read back by the next: a body with a total and one sent
// without a length are both continued; bytes that reach the total are not.
TEST(KeptBody, TheNextPassFindsWhatTheLastOneKept) {
  struct Case {
    const char* name;
    std::optional<uint64_t> total;
    size_t bytes;
    std::optional<zintral::ArtifactPart> found;
  };
  const Case cases[] = {
      {"sized", 100, 40, zintral::ArtifactPart{"\"v1\"", 100, 40}},
      {"sent without a length", std::nullopt, 40, zintral::ArtifactPart{"\"v1\"", std::nullopt, 40}},
      {"as long as its total", 40, 40, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto artifact = (dir.path() / "dictionary.db.artifact").string();
    {
      auto kept = KeptBody::at(artifact, SCHEMA);
      ASSERT_EQ(kept.part(), std::nullopt);
      must(kept.start(zintral::ArtifactStart{0, "\"v1\"", c.total}));
      const std::vector<uint8_t> bytes(c.bytes, 7);
      must(kept.append(bytes));
    }
    auto next = KeptBody::at(artifact, SCHEMA);
    EXPECT_EQ(next.part(), c.found);
    EXPECT_EQ(std::filesystem::exists(KeptBody::body_path(artifact)), c.found.has_value());
  }
}

// A part kept without a total is continued by a rest that announces one:
// the pass after holds the object to that total.
TEST(KeptBody, APartKeptWithoutATotalKeepsTheTotalItsRestAnnounces) {
  TempDir dir;
  const auto artifact = (dir.path() / "dictionary.db.artifact").string();
  const std::vector<uint8_t> bytes(40, 7);
  {
    auto kept = KeptBody::at(artifact, SCHEMA);
    must(kept.start(zintral::ArtifactStart{0, "\"v1\"", std::nullopt}));
    must(kept.append(bytes));
  }
  {
    auto kept = KeptBody::at(artifact, SCHEMA);
    ASSERT_EQ(kept.part(), (zintral::ArtifactPart{"\"v1\"", std::nullopt, 40}));
    must(kept.start(zintral::ArtifactStart{40, "\"v1\"", 100}));
    must(kept.append(bytes));
  }
  auto next = KeptBody::at(artifact, SCHEMA);
  EXPECT_EQ(next.part(), (zintral::ArtifactPart{"\"v1\"", 100, 80}));
}

// Identities as they lie on disk, older ones included.
TEST(KeptBody, AnIdentityItCannotReadDropsTheBody) {
  struct Case {
    const char* name;
    std::string identity;
    std::optional<std::optional<uint64_t>> total;  // none: dropped
  };
  const Case cases[] = {
      {"a total", "6\n100\n\"v1\"\n", std::optional<uint64_t>{100}},
      {"no total", "6\n*\n\"v1\"\n", std::optional<uint64_t>{}},
      {"another schema", "5\n100\n\"v1\"\n", std::nullopt},
      {"a total that is no number", "6\n10x\n\"v1\"\n", std::nullopt},
      {"a negative total", "6\n-1\n\"v1\"\n", std::nullopt},
      {"no ETag", "6\n100\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto artifact = (dir.path() / "dictionary.db.artifact").string();
    write_file(KeptBody::identity_path(artifact), c.identity);
    write_file(KeptBody::body_path(artifact), std::string(40, 'x'));
    auto kept = KeptBody::at(artifact, SCHEMA);
    if (!c.total) {
      EXPECT_EQ(kept.part(), std::nullopt);
      EXPECT_FALSE(std::filesystem::exists(KeptBody::body_path(artifact)));
      continue;
    }
    EXPECT_EQ(kept.part(), (zintral::ArtifactPart{"\"v1\"", *c.total, 40}));
  }
}

}  // namespace
}  // namespace kavren::dict
