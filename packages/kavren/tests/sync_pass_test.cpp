#include "kavren/sync/pass.hpp"

#include <gtest/gtest.h>

#include "kavren/account.hpp"
#include "kavren/flash/sync_cards.hpp"
#include "kavren/models/columns.hpp"
#include "kavren/track.hpp"
#include "kavren_testing/card_fixture.hpp"
#include "zintral_testing/client_fixture.hpp"
#include "zintral_testing/fake_server.hpp"

namespace kavren::sync {
namespace {

using namespace std::chrono_literals;
using kavren::testing::must;
using zintral_testing::Answer;
using zintral_testing::RecordedRequest;

constexpr std::string_view USER = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view EMPTY_PAGE = R"({"entries":[],"metadata":{"limit":100}})";

class SyncPass : public testing::CardStore {
 protected:
  void SetUp() override {
    add_entry(1, "行く");
    add_entry(2, "来る");
    logs = testing::LogCapture::install(support::log::Level::Debug);
  }

  std::vector<std::string> progress_names() {
    std::vector<std::string> out;
    for (const auto& p : records) out.push_back(debug_text(p));
    return out;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  std::vector<std::string> event_names() {
    auto conn = must(pool.get());
    return must(conn->query_all<std::string>("SELECT name FROM event_spool ORDER BY id"));
  }
  void pass() {
    sync_flashcards(pool, [this](SyncProgress p) { records.push_back(std::move(p)); }, reporter);
    runtime->wait_idle();
  }
  // Every stage answers success with nothing new.
  void quiet_server() {
    for (const char* feed : {"/cards/modifications", "/reviews/modifications", "/reviews/sessions/modifications"}) {
      server.route("GET", feed, [](const RecordedRequest&) { return Answer::json(200, std::string(EMPTY_PAGE)); });
    }
    server.route("GET", "/reviews/parameters", [](const RecordedRequest&) { return Answer::json(200, R"({})"); });
    server.route("GET", "/settings", [](const RecordedRequest&) { return Answer::json(200, R"({"settings":[]})"); });
    server.route("POST", "/e", [](const RecordedRequest&) { return Answer::json(204, ""); });
  }

  zintral_testing::FakeServer server;
  zintral_testing::ClientFixture client{server.port()};
  std::shared_ptr<testing::LogCapture> logs;
  std::vector<SyncProgress> records;
  Reporter reporter{*runtime, nullptr};
};

TEST_F(SyncPass, WithoutAnAccountOnlyTheEventsGoOut) {
  server.route("POST", "/e", [](const RecordedRequest&) { return Answer::json(204, ""); });
  track::track(pool, events::SyncRecover{});
  pass();
  EXPECT_EQ(progress_names(), (std::vector<std::string>{"CardsStarted", "CardsCompleted"}));
  EXPECT_EQ(paths(), std::vector<std::string>{"POST /e"});
  EXPECT_TRUE(logs->wait_for("DEBUG kavren::flash::replicator no account for card sync"));
}

TEST_F(SyncPass, ACardPullFailureStopsTheReplicationButNotTheSettings) {
  sign_in();
  quiet_server();
  server.script("GET", "/cards/modifications", Answer::json(500, "{}"));
  pass();
  EXPECT_EQ(progress_names(), (std::vector<std::string>{"CardsStarted", "CardsCompleted"}));
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /cards/modifications", "GET /settings", "POST /e"}));
  // The report's event went out with the spool.
  EXPECT_TRUE(event_names().empty());
  bool reported = false;
  for (const auto& l : logs->lines()) reported |= l.starts_with("ERROR kavren::sync sync cards error: ");
  EXPECT_TRUE(reported);
}

TEST_F(SyncPass, ARefusedTokenOnTheCardPullSignsOut) {
  sign_in();
  quiet_server();
  server.route("POST", "/e", [](const RecordedRequest&) { return Answer::json(500, "{}"); });  // keep the events here
  server.script("GET", "/cards/modifications", Answer::json(401, "{}"));
  pass();
  EXPECT_FALSE(must(account::get_account(pool)).has_value());
  EXPECT_TRUE(logs->wait_for("WARN kavren::sync sync cards refused the device token; signing out"));
  EXPECT_EQ(event_names(), std::vector<std::string>{"sync.signed_out"});
  // The settings found no account; the spool went out without a token.
  for (const auto& r : server.requests()) {
    EXPECT_NE(r.path, "/settings");
    if (r.path == "/e") {
      EXPECT_EQ(r.header("authorization"), std::nullopt);
    }
  }
}

TEST_F(SyncPass, CursorsAdvanceStageByStage) {
  const auto account = sign_in();
  quiet_server();
  const auto head = T0 + 5s;
  // One card arrives; then the review pull fails.
  auto card = put_card(1);
  zintral::api::types::Card server_card;
  server_card.id = must(support::Uuid::parse(card.id));
  server_card.entry_id = must(support::Uuid::parse(card.entry_id));
  server_card.inserted_at = T0;
  server_card.updated_at = T0;
  server_card.server_updated_at = head;
  server_card.status = zintral::api::types::CardStatus::Learning;
  server_card.target_lang = zintral::api::types::CardTargetLang::Jpn;
  server.script("GET", "/cards/modifications",
                Answer::json(200, fmt::format(R"({{"entries":[{}],"metadata":{{"limit":100}}}})",
                                              support::json::write(server_card))));
  server.script("GET", "/reviews/modifications", Answer::json(503, "{}"));
  pass();
  EXPECT_EQ(progress_names(), (std::vector<std::string>{"CardsStarted", "CardsPulled", "CardsCompleted"}));
  const auto after = must(account::get_account(pool));
  EXPECT_EQ(after->synced_at, head);
  EXPECT_EQ(after->reviews_synced_at, std::nullopt);
  EXPECT_EQ(after->review_sessions_synced_at, std::nullopt);
  (void)account;
}

TEST_F(SyncPass, DueWhenAHeadIsAheadOrRowsWaitToBePushed) {
  auto account = sign_in();
  account.synced_at = T0;
  account.reviews_synced_at = T0;
  struct Case {
    const char* name;
    zintral::api::types::FeedHeads heads;
    bool due;
  };
  const Case cases[] = {
      {"equal heads", {T0, std::nullopt, T0}, false},
      {"no heads", {}, false},
      {"a card head one microsecond later", {T0 + 1us, std::nullopt, T0}, true},
      {"a head without a cursor", {std::nullopt, T0 - 1h, std::nullopt}, true},
      {"an earlier head", {T0 - 1s, std::nullopt, T0 - 1s}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(must(sync_due(pool, account, c.heads)), c.due);
  }
  // A guest's card never counts; the user's unsynced deletion does.
  put_card(1);
  EXPECT_FALSE(must(sync_due(pool, account, {})));
  auto mine = put_card(2, std::string(USER));
  EXPECT_TRUE(must(sync_due(pool, account, {})));
  EXPECT_FALSE(must(flash::replicator::has_unpushed_rows(pool, "22222222-2222-4222-8222-222222222222")));
  {
    auto conn = must(pool.get());
    must(conn->execute("UPDATE cards SET deleted_at = ? WHERE id = ?", models::store_text(T0), mine.id));
  }
  EXPECT_TRUE(must(flash::replicator::has_unpushed_rows(pool, USER)));

  // A newer head answers without the store.
  sqlite::native::PoolConfig config;
  config.path = (std::filesystem::path(dir.path()) / "missing" / "user.db").string();
  config.max_size = 1;
  config.timing.connection_timeout = 20ms;
  KavrenPool unreachable(must(sqlite::native::Pool::build(config)));
  EXPECT_TRUE(must(sync_due(unreachable, account, {T0 + 1us, std::nullopt, std::nullopt})));
  EXPECT_FALSE(sync_due(unreachable, account, {}).has_value());
}

}  // namespace
}  // namespace kavren::sync
