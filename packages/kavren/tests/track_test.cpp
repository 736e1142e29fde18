/*
 * Checks what becomes of a tracked event: its name, its JSON properties, and the row that tracking
 * adds to event_spool in a store made in a temporary directory. The first test needs no store and
 * compares text. The others pass events to track or track_on, then read back the table, the
 * connection's mode or the captured warnings, because the tests get no result from those calls.
 */
#include "kavren/track.hpp"

#include <cmath>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kavren_testing/store_fixture.hpp"
#include "support/clock.hpp"

namespace kavren::track {
namespace {

using kavren::testing::must;
using kavren::testing::TempDir;
namespace ev = kavren::events;

// Keys come out in alphabetical order whatever the order of the event's fields, so the expected
// texts below are sorted and have no spaces.
std::string props_text(const ev::Event& e) { return must(ev::props(e)).dump(); }

TEST(Events, NamesAndPropertiesOfEveryKind) {
  struct Case {
    ev::Event event;
    std::string_view name;
    std::string_view props;
  };
  // Empty optionals stay in the text as null instead of dropping out, which is why review.grade
  // and sync.fail appear with and without them. Enum values are written in snake case: SchemaBump
  // becomes schema_bump.
  const Case cases[] = {
      {ev::WordLookup{"ja", true, 3}, "word.lookup", R"({"found":true,"lang":"ja","result_count":3})"},
      {ev::DictionarySearch{"ja", false, 0}, "dictionary.search", R"({"found":false,"lang":"ja","result_count":0})"},
      {ev::CardCreate{"c1", "ja", true}, "card.create", R"({"card_id":"c1","from_web":true,"target_lang":"ja"})"},
      {ev::ReviewGrade{"c1", true, 2.5}, "review.grade", R"({"card_id":"c1","correct":true,"stability":2.5})"},
      {ev::ReviewGrade{"c1", false, std::nullopt}, "review.grade",
       R"({"card_id":"c1","correct":false,"stability":null})"},
      {ev::OnboardingDismiss{"until_tomorrow"}, "onboarding.dismiss", R"({"mode":"until_tomorrow"})"},
      {ev::OnboardingComplete{}, "onboarding.complete", "{}"},
      {ev::AppUpdate{"1.0", "1.1"}, "app.update", R"({"from":"1.0","to":"1.1"})"},
      {ev::SyncFail{ev::Subsystem::Dictionaries, "boom", false, ev::FailureKind::Decode, std::nullopt, std::nullopt},
       "sync.fail",
       R"({"code":null,"error":"boom","kind":"decode","status":null,"subsystem":"dictionaries","transient":false})"},
      {ev::SyncFail{ev::Subsystem::Cards, "e", true, ev::FailureKind::Http, 503, "busy"}, "sync.fail",
       R"({"code":"busy","error":"e","kind":"http","status":503,"subsystem":"cards","transient":true})"},
      {ev::SyncSignedOut{ev::Subsystem::Settings}, "sync.signed_out", R"({"subsystem":"settings"})"},
      {ev::SyncRecover{ev::Subsystem::Dictionaries, ev::Fallback::Ipv4}, "sync.recover",
       R"({"fallback":"ipv4","subsystem":"dictionaries"})"},
      {ev::DictProvisionStart{ev::ProvisionReason::SchemaBump, 5}, "dict.provision_start",
       R"({"reason":"schema_bump","schema_version":5})"},
      {ev::DictProvision{ev::ProvisionOutcome::Deferred, ev::ProvisionReason::Fresh, 6, 12}, "dict.provision",
       R"({"outcome":"deferred","reason":"fresh","schema_version":6,"seconds":12})"},
      {ev::DictFeedRefused{"ja", ev::FeedRefusal::SchemaUnsupported}, "dict.feed_refused",
       R"({"code":"schema_unsupported","lang":"ja"})"},
      {ev::DictCatchUp{"ja", 10, 2, 3}, "dict.catch_up", R"({"lang":"ja","pages":2,"rows":10,"seconds":3})"},
      {ev::DictDecodeFail{6, "bad blob"}, "dict.decode_fail", R"({"error":"bad blob","schema_version":6})"},
      {ev::UpdateOffer{"1.0", "2.0"}, "update.offer", R"({"from":"1.0","to":"2.0"})"},
      {ev::UpdateReady{"2.0"}, "update.ready", R"({"to":"2.0"})"},
      {ev::UpdateInstall{"2.0", ev::InstallHow::Restart}, "update.install", R"({"how":"restart","to":"2.0"})"},
      {ev::UpdateFail{ev::FailedPhase::Download, std::nullopt, "x"}, "update.fail",
       R"({"error":"x","phase":"download","to":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ev::name(c.event), c.name);
    EXPECT_EQ(props_text(c.event), c.props);
  }
}

TEST(Track, SpoolsOneRowWithTheStoreTimeAndCompactProps) {
  TempDir dir;
  auto store = kavren::testing::open_store(dir);
  // 250'000'000 ns is a quarter of a second, which the stored time must show as .250 after
  // midnight UTC.
  support::ManualClock clock(support::Instant::from_unix(1'767'225'600, 250'000'000));
  track(store, ev::OnboardingComplete{}, clock);
  track(store, ev::SyncFail{ev::Subsystem::Cards, "über", true, ev::FailureKind::Transport, std::nullopt, "x"}, clock);
  auto conn = must(store.get());
  using Row = std::tuple<int64_t, std::string, std::string, std::string>;
  auto rows = must(conn->query_all<Row>("SELECT id, name, occurred_at, props FROM event_spool ORDER BY id"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], Row(1, "onboarding.complete", "2026-01-01 00:00:00.250+00:00", "{}"));
  // The ü is stored as it is, not as an escape, and the missing status is kept as null.
  EXPECT_EQ(std::get<3>(rows[1]),
            R"({"code":"x","error":"über","kind":"transport","status":null,"subsystem":"cards","transient":true})");
}

// The event's insert skips the disk flush on its own connection only: the
// connection goes back with the mode it had, whatever that was.
TEST(Track, ConnectionKeepsItsSynchronousMode) {
  TempDir dir;
  auto store = must(db::init_device(dir.path(), 1));
  for (int64_t mode : {2, 3}) {
    SCOPED_TRACE(mode);
    {
      // Given back at the end of the block: track checks out a connection from the same store.
      auto conn = must(store.get());
      must(conn->execute_batch(fmt::format("PRAGMA main.synchronous = {}", mode)));
    }
    track(store, ev::UpdateReady{"2.0"});
    auto conn = must(store.get());
    EXPECT_EQ(must(conn->query_one<int64_t>("PRAGMA main.synchronous")), mode);
  }
  auto conn = must(store.get());
  // Two rows show that track did insert in both rounds; had it failed early, the mode would be
  // unchanged for the wrong reason.
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM event_spool")), 2);
}

TEST(Track, FailuresNeverReachTheCaller) {
  TempDir dir;
  auto store = kavren::testing::open_store(dir);
  auto log = kavren::testing::LogCapture::install(support::log::Level::Warn);
  // A property JSON cannot carry.
  track(store, ev::ReviewGrade{"c1", true, std::nan("")});
  {
    // A failing insert.
    auto conn = must(store.get());
    must(conn->execute("DROP TABLE event_spool"));
    track_on(*conn, ev::UpdateReady{"2.0"});
  }
  auto lines = log->lines();
  support::log::replace_for_tests(nullptr, support::log::Filter::at(support::log::Level::Warn));
  // One line for each lost event, naming the event and then the reason. The first stops at the
  // properties, while the table still exists.
  EXPECT_EQ(lines, (std::vector<std::string>{"WARN kavren::track track review.grade: stability is not a finite number",
                                             "WARN kavren::track track update.ready: no such table: event_spool"}));
}

TEST(Track, NoConnectionIsAWarning) {
  TempDir dir;
  support::ManualClock clock(support::Instant::from_unix(1'800'000'000));
  // A pool given its own clock looks at it again every 5 ms, so advancing the clock ends a wait
  // without that much real time passing.
  auto store = must(db::init_device(dir.path(), 1, sqlite::native::PoolTiming{.clock = &clock}));
  auto log = kavren::testing::LogCapture::install(support::log::Level::Warn);
  {
    auto held = must(store.get());
    auto tracking = std::async(std::launch::async, [&] { track(store, ev::UpdateReady{"2.0"}); });
    // One advance would not do: if it came before the other thread worked out its deadline, the
    // deadline would simply move along with it. Advancing until the future is ready works
    // whichever thread runs first.
    while (tracking.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      clock.advance(std::chrono::seconds(30));
    }
  }
  auto lines = log->lines();
  support::log::replace_for_tests(nullptr, support::log::Filter::at(support::log::Level::Warn));
  // No cause follows the text because no open had failed; PoolTimedOut adds one when it holds a
  // last error.
  EXPECT_EQ(lines, (std::vector<std::string>{"WARN kavren::track track update.ready: timed out waiting for connection"}));
  auto conn = must(store.get());
  // The event is dropped, not kept for a later try.
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM event_spool")), 0);
}

}  // namespace
}  // namespace kavren::track
