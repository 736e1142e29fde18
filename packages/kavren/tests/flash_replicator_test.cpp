/*
 * Runs card pushes against a fake HTTP server and checks what is left in the local row, the
 * request list and the log. A test signs in, sets the server's answer, and then changes a card
 * through the handle from to_server(). The push runs on the fixture's runtime, so wait_idle() has
 * to come before any look at its results. server_answer builds the body that confirms a card. The
 * last test uses no server and checks how a local row becomes request parameters.
 */
#include <gtest/gtest.h>

#include "kavren_testing/card_fixture.hpp"
#include "kavren/dict/load.hpp"
#include "kavren/flash/cards.hpp"
#include "kavren/flash/replicator.hpp"
#include "zintral_testing/client_fixture.hpp"
#include "zintral_testing/fake_server.hpp"

namespace kavren::flash {
namespace {

using kavren::testing::entry_uuid;
using kavren::testing::must;
using zintral_testing::Answer;

// The server's copy of a pushed card, as a fake answer.
std::string server_answer(const models::card::Card& card, support::Instant updated_at) {
  zintral::api::types::Card copy;
  copy.id = must(support::Uuid::parse(card.id));
  copy.entry_id = must(support::Uuid::parse(card.entry_id));
  copy.inserted_at = card.inserted_at;
  copy.updated_at = updated_at;
  // Both times are the same, so a check against `confirmed` does not tell which of the two the
  // push stored.
  copy.server_updated_at = updated_at;
  return support::json::write(copy);
}

class ServerPushes : public testing::CardStore {
 protected:
  void SetUp() override {
    add_entry(1, "行く");
    logs = testing::LogCapture::install(support::log::Level::Debug);
  }
  Detached to_server() { return {*runtime, pool.health().card_pushes(), replicator::server()}; }
  // The row is read again after wait_idle(): the record the create call returned dates from before
  // the server's answer.
  models::card::Card created_card() {
    auto record = must(create_card_from_entry(pool, to_server(), must(dict::get_entry(pool, entry_uuid(1))), "jpn",
                                              {}, clock));
    runtime->wait_idle();
    return row(record.id);
  }
  bool logged(std::string_view line) {
    for (const auto& l : logs->lines()) {
      if (l.find(line) != std::string::npos) return true;
    }
    return false;
  }

  zintral_testing::FakeServer server;
  zintral_testing::ClientFixture client{server.port()};
  std::shared_ptr<testing::LogCapture> logs;
  const support::Instant confirmed = T0 + std::chrono::seconds(42);
};

TEST_F(ServerPushes, CreatedCardIsMarkedSyncedAtTheServersTime) {
  sign_in();
  // The card's id is made inside created_card(), so no route can name it beforehand; the handler
  // answers any path and reads the ids from the request body.
  server.set_default([&](const zintral_testing::RecordedRequest& request) {
    auto body = nlohmann::json::parse(request.body);
    models::card::Card pushed;
    pushed.id = body["card"]["id"];
    pushed.entry_id = body["card"]["entry_id"];
    pushed.inserted_at = T0;
    return Answer::json(200, server_answer(pushed, confirmed));
  });
  auto card = created_card();
  EXPECT_EQ(card.synced_at, confirmed);
  // An answer later than the sent row is the server's copy, taken whole: two
  // devices whose clocks differ then agree.
  EXPECT_EQ(card.updated_at, confirmed);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "PUT /cards/" + card.id);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
  auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["card"]["target_lang"], "jpn");
  EXPECT_EQ(body["card"]["entry_id"], entry_uuid(1));
  EXPECT_TRUE(logged(fmt::format("kavren::flash::push_worker pushed updated {}", card.id)));
}

TEST_F(ServerPushes, GuestCardsAreNotSent) {
  // Without sign_in() the card belongs to no account. The empty request list shows that no push
  // was tried at all, not that one failed.
  auto card = created_card();
  EXPECT_FALSE(card.synced_at);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ServerPushes, RefusedPushesAreLoggedAndLeaveTheCardDirty) {
  sign_in();
  server.set_default([](const auto&) { return Answer::json(500, R"({"errors":{"detail":"boom"}})"); });
  auto card = created_card();
  EXPECT_FALSE(card.synced_at);
  EXPECT_TRUE(logged("kavren::flash::push_worker push update: "));

  // The card was never confirmed, yet its deletion is still sent. Refused with the same 500, the
  // row stays with deleted_at set and no synced_at, instead of being removed.
  must(delete_card(pool, to_server(), card.id, clock));
  runtime->wait_idle();
  EXPECT_TRUE(logged("kavren::flash::push_worker push delete: "));
  EXPECT_TRUE(row(card.id).deleted_at);
  EXPECT_FALSE(row(card.id).synced_at);
}

TEST_F(ServerPushes, ConfirmedEditAndDeletion) {
  sign_in();
  // The first push has to fail so that the card is still unsynced when the edit below is
  // confirmed.
  server.set_default([](const auto&) { return Answer::json(500, "{}"); });
  auto card = created_card();

  clock.advance(std::chrono::minutes(1));
  server.route("PUT", "/cards/" + card.id, [&](const auto&) { return Answer::json(200, server_answer(card, confirmed)); });
  must(update_card(pool, to_server(), {card.id, "note"}, clock));
  runtime->wait_idle();
  EXPECT_EQ(row(card.id).synced_at, confirmed);
  EXPECT_TRUE(logged(fmt::format("pushed updated {}", card.id)));

  // A 404 to a DELETE counts as success: the server has no such card, so the local row can go.
  server.route("DELETE", "/cards/" + card.id, [](const auto&) { return Answer::json(404, "{}"); });
  must(delete_card(pool, to_server(), card.id, clock));
  runtime->wait_idle();
  auto conn = must(pool.get());
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM cards")), 0);
  EXPECT_TRUE(logged(fmt::format("pushed deleted {}", card.id)));
}

TEST_F(ServerPushes, RefreshStoresTheProfileEvenWhenSettingsFail) {
  sign_in();
  server.route("GET", "/account", [](const auto&) {
    return Answer::json(200, R"({"id":"11111111-1111-4111-8111-111111111111","email":"new@example.com",)"
                             R"("username":"aiko2","locale":"ja","developer":false,"has_password":true})");
  });
  server.route("GET", "/settings", [](const auto&) { return Answer::json(503, "{}"); });
  auto refreshed = must(account::fetch_and_update_account(pool));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->email, "new@example.com");
  // The profile answer carries no token, so the stored one must survive the update.
  EXPECT_EQ(refreshed->token, "token-1");
  EXPECT_TRUE(logged("kavren::account settings sync: request failed with status 503 Service Unavailable {}"));
}

TEST(CardParams, FromTheLocalRow) {
  auto card = models::card::new_card();
  card.target_lang = "deu";
  // Neither this id nor "deu" above can be sent as it stands: the id becomes the nil UUID and the
  // language falls back to Eng.
  card.entry_id = "not a uuid";
  card.status = models::card::CardStatus::Known;
  card.accepted_answers = {{"a"}};
  card.notes = "n";
  auto params = replicator::card_params(card);
  EXPECT_EQ(params.id.to_string(), card.id);
  EXPECT_TRUE(params.entry_id.is_nil());
  EXPECT_EQ(params.target_lang, zintral::api::types::CardParamsCardTargetLang::Eng);
  EXPECT_EQ(params.status, zintral::api::types::CardStatus::Known);
  EXPECT_EQ(params.accepted_answers, std::vector<std::string>{"a"});
  EXPECT_EQ(params.notes, "n");
  EXPECT_EQ(params.updated_at, card.updated_at);
  // A language the server knows maps to its own value, which shows that Eng above was the fallback
  // and not a constant.
  card.target_lang = "jpn";
  EXPECT_EQ(replicator::card_params(card).target_lang, zintral::api::types::CardParamsCardTargetLang::Jpn);
}

}  // namespace
}  // namespace kavren::flash
