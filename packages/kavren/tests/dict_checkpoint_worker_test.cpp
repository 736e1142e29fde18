// One language's walk of its change feed against a scripted server: chunks
// of 20, the checkpoint after every page, the catch-up rule and refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kavren/dict/checkpoint_worker.hpp"
#include "kavren/dict/load.hpp"
#include "kavren_testing/artifact_fixture.hpp"
#include "zintral/error.hpp"
#include "zintral_testing/client_fixture.hpp"
#include "zintral_testing/fake_server.hpp"

namespace kavren {
namespace {

using kavren::testing::must;
using kavren::testing::small_entry;
using kavren::testing::TempDir;
namespace cw = dict::checkpoint_worker;
namespace wire = zintral::api::types;

// The path holds the language name, so it has to agree with the row that SetUp inserts; a walk of
// another language gets none of the answers scripted here.
constexpr const char* FEED = "/dictionary/jpn/modifications";
// 1,800,000,000 seconds is 2027-01-15 08:00:00 UTC, the time the first test looks for in the log.
// The extra half second shows that the checkpoint keeps fractions of a second.
const support::Instant CHANGED = support::Instant::from_unix(1'800'000'000, 500'000'000);

// Entries made here share one time, so within a page of them only the id tells where a checkpoint
// stands.
wire::ModifiedDictionaryEntry changed(int n, std::string headword) {
  auto e = small_entry(n, std::move(headword));
  e.updated_at = CHANGED;
  return e;
}

// Builds the body of one feed page. A null after marks the last page, while a string makes the
// walk ask again. remaining and artifact feed the catch-up rule and stay null unless a test gives
// them.
nlohmann::json page(const std::vector<wire::ModifiedDictionaryEntry>& entries, std::optional<std::string> after,
                    std::optional<int64_t> remaining = std::nullopt, bool artifact = false) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& e : entries) items.push_back(kavren::testing::feed_item(e));
  nlohmann::json meta{{"after", after ? nlohmann::json(*after) : nlohmann::json(nullptr)},
                      {"before", nullptr},
                      {"limit", 500},
                      {"remaining", remaining ? nlohmann::json(*remaining) : nlohmann::json(nullptr)},
                      {"artifact", nullptr}};
  // The artifact's time is later than CHANGED, so a checkpoint taken from these entries cannot
  // make it look old.
  if (artifact) meta["artifact"] = {{"id", "ffffffff-0000-4000-8000-000000000000"}, {"updated_at", "2030-01-01T00:00:00Z"}};
  return {{"entries", items}, {"metadata", meta}};
}

// Member order matters: store_ is destroyed before dir_, and client_ needs the port of a server_
// that already exists. cw::run gets no client as an argument, so client_ has to stay alive for the
// whole test.
class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.emplace(kavren::testing::open_store(dir_));
    auto conn = must(store_->get());
    // The walk sends this number as schema_version, which the catch-up test checks as 6.
    must(conn->execute("PRAGMA dict.user_version = 6"));
    // Without synced_at and synced_id the language counts as never synced, so the first walk asks
    // from the feed's beginning.
    must(conn->execute("INSERT INTO dict.languages (name) VALUES ('jpn')"));
  }

  // Answers queue up: each call adds one, and the walk's requests use them in the order given.
  void serve(const nlohmann::json& body) { server_.script("GET", FEED, zintral_testing::Answer::json(200, body.dump())); }

  // True means the walk asks for the artifact instead, false that it ended without needing one.
  // The language is read again on each call, so a second run starts from the checkpoint the first
  // one left.
  support::Result<bool> run() { return cw::run(*store_, jpn()); }

  dict::Language jpn() {
    auto conn = must(store_->get());
    // There is no WHERE, so this relies on jpn being the only row in the table.
    return must(conn->query_one<dict::Language>("SELECT name, synced_at, synced_id FROM dict.languages"));
  }

  // False covers a failed lookup as well as an absent entry.
  bool stored(int n) { return dict::get_entry(*store_, kavren::testing::entry_uuid(n)).has_value(); }

  TempDir dir_;
  std::optional<OpenedStore> store_;
  zintral_testing::FakeServer server_;
  zintral_testing::ClientFixture client_{server_.port()};
};

// A page of 45 goes as 20, 20 and 5: a failure in the last chunk keeps the
// first 40 and moves no checkpoint; the whole page moves it once, to the 45th.
TEST_F(Walk, ChunksOfTwentyAndOneCheckpointPerPage) {
  std::vector<wire::ModifiedDictionaryEntry> entries;
  for (int n = 1; n <= 45; ++n) entries.push_back(changed(n, fmt::format("語{}", n)));
  {
    auto conn = must(store_->get());
    // Fails the 45th insert, the last one of the third chunk, which holds entries 41 to 45.
    must(conn->execute_batch(
        "CREATE TRIGGER dict.refuse_last BEFORE INSERT ON entries WHEN new.headword = '語45' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  serve(page(entries, std::nullopt));
  auto failed = run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "jpn entry 00000000-0000-4000-8000-000000000045");
  for (int n : {1, 40}) EXPECT_TRUE(stored(n)) << n;
  // 41 to 44 went in before the failing insert, but a chunk is undone as a whole.
  for (int n : {41, 44}) EXPECT_FALSE(stored(n)) << n;
  EXPECT_EQ(jpn().synced_at, std::nullopt);

  {
    auto conn = must(store_->get());
    must(conn->execute_batch("DROP TRIGGER dict.refuse_last"));
  }
  auto log = kavren::testing::LogCapture::install();
  // No checkpoint moved, so the same page is due again. The walk has to get past the 40 entries
  // already stored and still end at the 45th.
  serve(page(entries, std::nullopt));
  EXPECT_FALSE(must(run()));
  EXPECT_TRUE(stored(45));
  // All 45 entries share one time, so the id must be the last entry's. The time is held in whole
  // microseconds.
  EXPECT_EQ(jpn(), (dict::Language{"jpn", CHANGED.unix_micros(), kavren::testing::entry_uuid(45)}));
  size_t moves = 0;
  // Adds one for each line that reports the checkpoint; a checkpoint per chunk would give 3.
  for (const auto& line : log->lines()) moves += line.find("jpn synched to 2027-01-15 08:00:00.500 UTC") != std::string::npos;
  EXPECT_EQ(moves, 1u);
}

TEST_F(Walk, ChangesDeletionsAndUnchangedEntries) {
  {
    auto conn = must(store_->get());
    must(dict::create_entry_from_cendra_entry(*conn, small_entry(1, "古い")));
    must(dict::create_entry_from_cendra_entry(*conn, small_entry(2, "消える")));
    must(dict::create_entry_from_cendra_entry(*conn, small_entry(3, "同じ")));
  }
  // A deletion arrives as an ordinary entry with deleted_at set. Entry 2 is removed; entry 9 was
  // never stored, and its deletion must neither fail nor insert it.
  auto gone = small_entry(2, "消える");
  gone.deleted_at = CHANGED;
  auto missing_and_deleted = small_entry(9, "無い");
  missing_and_deleted.deleted_at = CHANGED;
  auto same = small_entry(3, "別の見出し");  // same updated_at: skipped, not rewritten
  auto older = small_entry(1, "新しい");
  older.updated_at = support::Instant::from_unix(1'600'000'000);  // older still replaces
  serve(page({older, gone, missing_and_deleted, same}, std::nullopt));
  EXPECT_FALSE(must(run()));
  EXPECT_EQ(must(dict::get_entry(*store_, kavren::testing::entry_uuid(1))).headword, "新しい");
  EXPECT_FALSE(stored(2));
  EXPECT_FALSE(stored(9));
  // The served headword differs from the stored one, so the old text surviving proves that the
  // write was skipped.
  EXPECT_EQ(must(dict::get_entry(*store_, kavren::testing::entry_uuid(3))).headword, "同じ");
}

TEST_F(Walk, FarBehindANewerArtifactAsksForItInstead) {
  // One more than the limit, with a newer artifact at hand: the walk stops before it applies the
  // page, so neither the entry nor a checkpoint appears.
  serve(page({changed(1, "一")}, "p2", 20'001, true));
  EXPECT_TRUE(must(run()));
  EXPECT_FALSE(stored(1));
  EXPECT_EQ(jpn().synced_at, std::nullopt);

  // 20,000 is not behind enough; and the rule looks at the first page only.
  serve(page({changed(1, "一")}, "p2", 20'000, true));
  serve(page({changed(2, "二")}, std::nullopt, 50'000, true));
  EXPECT_FALSE(must(run()));
  EXPECT_TRUE(stored(1));
  EXPECT_TRUE(stored(2));
  auto requests = server_.requests();
  // One request from the first run and two from the second. requests[1] opens the second walk and
  // carries no starting point, because the first run left no checkpoint.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].query, (zintral_testing::Pairs{{"schema_version", "6"}, {"limit", "500"}}));
  EXPECT_EQ(requests[2].query.back(), (std::pair<std::string, std::string>{"limit", "500"}));
}

TEST_F(Walk, ARefusalKeepsEarlierPagesAndEndsQuietly) {
  serve(page({changed(1, "一")}, "p2"));
  // The refusal meets the second page, when the first is already applied and its checkpoint
  // written. The run then gives false and not an error.
  server_.script("GET", FEED,
                 zintral_testing::Answer::json(503, R"({"errors":[{"code":"artifact_pending","detail":"later"}]})"));
  auto log = kavren::testing::LogCapture::install();
  EXPECT_FALSE(must(run()));
  EXPECT_TRUE(stored(1));
  EXPECT_EQ(jpn().synced_id, kavren::testing::entry_uuid(1));
  bool said = false;
  for (const auto& line : log->lines()) {
    said |= line == "INFO kavren::dict::checkpoint_worker jpn: the walk is longer than the feed serves and no newer "
                    "artifact exists yet";
  }
  EXPECT_TRUE(said);
  auto conn = must(store_->get());
  // The refusal also leaves one event row, whose JSON text is compared exactly.
  EXPECT_EQ(must(conn->query_one<std::string>("SELECT props FROM event_spool WHERE name = 'dict.feed_refused'")),
            R"({"code":"artifact_pending","lang":"jpn"})");

  // Another 503 is an ordinary failure.
  server_.script("GET", FEED, zintral_testing::Answer::json(503, R"({"errors":[{"code":"maintenance"}]})"));
  EXPECT_FALSE(run().has_value());
}

// A full page anywhere in a walk that reaches the feed's end is reported
// once, with every row and page of the walk; a checkpoint that cannot be
// written is logged and the walk goes on. A walk that ends in an error
// reports no catch-up.
TEST_F(Walk, AFullPageIsReportedAtTheFeedsEndPastAFailedCheckpointWrite) {
  // 500 entries equal the page limit, which is what makes this page full.
  std::vector<wire::ModifiedDictionaryEntry> full;
  for (int n = 1; n <= 500; ++n) full.push_back(changed(n, fmt::format("語{}", n)));
  auto catch_ups = [this] {
    auto conn = must(store_->get());
    return must(conn->query_all<std::string>("SELECT props FROM event_spool WHERE name = 'dict.catch_up'"));
  };
  {
    auto conn = must(store_->get());
    // A checkpoint is an UPDATE of the language's row, so this blocks checkpoints and leaves the
    // writing of entries alone.
    must(conn->execute_batch("CREATE TRIGGER dict.refuse_checkpoint BEFORE UPDATE ON languages "
                             "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END"));
  }
  serve(page(full, "p2"));
  server_.script("GET", FEED, zintral_testing::Answer::json(500, R"({"errors":[{"code":"server_error"}]})"));
  ASSERT_FALSE(run().has_value());
  EXPECT_TRUE(catch_ups().empty());

  // The checkpoint could not be written, so this walk starts over and gets the first 500 entries a
  // second time.
  serve(page(full, "p2"));
  serve(page({changed(501, "語501")}, std::nullopt));
  auto log = kavren::testing::LogCapture::install();
  EXPECT_FALSE(must(run()));
  EXPECT_TRUE(stored(500));
  EXPECT_TRUE(stored(501));
  EXPECT_EQ(jpn().synced_at, std::nullopt);
  size_t failed_writes = 0;
  for (const auto& line : log->lines()) {
    failed_writes += line.starts_with("ERROR kavren::dict::replicator set checkpoint error:") &&
                     line.find("the disk is full") != std::string::npos;
  }
  // One failed write for each of the two pages.
  EXPECT_EQ(failed_writes, 2u);
  const auto reported = catch_ups();
  ASSERT_EQ(reported.size(), 1u);
  auto props = nlohmann::json::parse(reported[0]);
  EXPECT_EQ(props["lang"], "jpn");
  // 500 + 1: rows counts what the feed served, including the 500 entries the failed walk had
  // already stored.
  EXPECT_EQ(props["rows"], 501);
  EXPECT_EQ(props["pages"], 2);
  // The elapsed time varies from run to run, so only its type is checked.
  EXPECT_TRUE(props["seconds"].is_number_unsigned());
}

// A language name is one path segment, whatever it holds.
TEST_F(Walk, TheLanguageIsEscapedAsOnePathSegment) {
  (void)cw::run(*store_, dict::Language{"a b/../c", std::nullopt, std::nullopt});
  // No answer is scripted for this path, so the walk's result is dropped and only the request it
  // sent is looked at.
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/dictionary/a%20b%2F..%2Fc/modifications") << requests[0].target;
}

TEST(CatchUpRule, ComparesTheArtifactWithTheCheckpoint) {
  const auto t = support::Instant::from_unix(1'800'000'000);
  const std::string id = "ffffffff-0000-4000-8000-000000000000";
  // The artifact's id stays fixed while the cases vary the rest, because at equal times it is
  // compared with since_id.
  auto meta = [&](std::optional<int64_t> remaining, std::optional<support::Instant> at) {
    wire::ModifiedDictionaryEntriesMetadata m;
    m.remaining = remaining;
    if (at) m.artifact = wire::ModifiedDictionaryEntriesMetadataArtifact{must(support::Uuid::parse(id)), *at};
    return m;
  };
  struct Case {
    const char* name;
    wire::ModifiedDictionaryEntriesMetadata m;
    std::optional<support::Instant> since;
    std::optional<std::string> since_id;
    bool want;
  };
  // More than 20,000 entries must remain and an artifact must exist. Then a later time wins, and
  // at equal times a greater id: ffffffff... beats eeee but not itself. In the sub-microsecond
  // case, times cut to microseconds would be equal and zzz would beat the artifact's id, so true
  // shows that the single nanosecond counts.
  const Case cases[] = {
      {"never synced", meta(20'001, t), std::nullopt, std::nullopt, true},
      {"exactly 20,000", meta(20'000, t), std::nullopt, std::nullopt, false},
      {"no artifact", meta(50'000, std::nullopt), std::nullopt, std::nullopt, false},
      {"no remaining", meta(std::nullopt, t), std::nullopt, std::nullopt, false},
      {"artifact later", meta(50'000, t), t - std::chrono::microseconds(1), id, true},
      {"artifact earlier", meta(50'000, t), t + std::chrono::microseconds(1), id, false},
      {"sub-microsecond later", meta(50'000, t + std::chrono::nanoseconds(1)), t, "zzz", true},
      {"equal times, greater id", meta(50'000, t), t, "eeee", true},
      {"equal times, equal id", meta(50'000, t), t, id, false},
      {"equal times, no id", meta(50'000, t), t, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cw::artifact_is_newer(c.m, c.since, c.since_id), c.want);
  }
}

TEST(FeedRefusal, OnlyA503WithOneOfTheTwoCodes) {
  auto cendra = [](uint16_t status, std::string body) {
    // The added context wraps the server's error, so feed_refusal has to find the status and code
    // beneath it.
    return support::Error::from(zintral::error::Error(
        zintral::error::CendraError{nlohmann::json::parse(body), status}))
        .context("feed page");
  };
  EXPECT_EQ(cw::feed_refusal(cendra(503, R"({"errors":[{"code":"schema_unsupported"}]})")),
            cw::FeedRefusal::SchemaUnsupported);
  EXPECT_EQ(cw::feed_refusal(cendra(503, R"({"errors":[{"code":"artifact_pending"}]})")),
            cw::FeedRefusal::ArtifactPending);
  EXPECT_EQ(cw::feed_refusal(cendra(500, R"({"errors":[{"code":"artifact_pending"}]})")), std::nullopt);
  EXPECT_EQ(cw::feed_refusal(cendra(503, R"({"errors":[]})")), std::nullopt);
  // This body is valid JSON but a string, not an object, so the lookup of errors has to cope with
  // a value that has no keys.
  EXPECT_EQ(cw::feed_refusal(cendra(503, R"("not json")")), std::nullopt);
  // The code as plain message text is no refusal; it has to come from a server's error.
  EXPECT_EQ(cw::feed_refusal(support::Error("artifact_pending")), std::nullopt);
}

// A feed that hands back a marker it gave before would keep the walk going
// for ever: the walk ends there with an error, the pages before it applied.
TEST_F(Walk, AFeedThatRepeatsItsMarkerEndsTheWalk) {
  // The first page sends the walk to marker a, and the page found there names a again. The walk
  // must stop at that second answer, without a third request.
  serve(page({changed(1, "語1")}, "a"));
  serve(page({changed(1, "語1")}, "a"));
  auto walked = run();
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().display(), "the jpn dictionary feed repeated the page marker a");
  EXPECT_TRUE(stored(1));
  EXPECT_EQ(server_.requests().size(), 2u);
}

}  // namespace
}  // namespace kavren
