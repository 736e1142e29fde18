/*
 * Checks how a card is joined with its dictionary entry into the record that is written as JSON.
 * The fixture stores two entries before each test; the tests build cards in memory that point at
 * them by entry id and load the associations over a pooled connection. Loading one card fails when
 * its entry is absent, while loading a list leaves such cards out and keeps the input order. The
 * last test covers the JSON of a page and its cursor.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavren_testing/card_fixture.hpp"
#include "kavren/models/card/record.hpp"

namespace kavren::models::card {
namespace {

using kavren::testing::entry_uuid;
using kavren::testing::must;

class CardRecord : public testing::CardStore {
 protected:
  // The number given here is the one entry_uuid turns into an id, so 1 and 2 exist in each test
  // and 9 stands for an entry that was not stored.
  void SetUp() override {
    add_entry(1, "行く", {"いく"});
    add_entry(2, "犬");
  }
};

TEST_F(CardRecord, JsonHasEveryMemberInOrderWithNulls) {
  auto conn = must(pool.get());
  Card c = new_card(clock);
  c.entry_id = entry_uuid(1);
  auto record = must(load_associations(*conn, c));
  auto text = support::json::write(record);
  // ordered_json keeps keys as they were written. The plain json type sorts them, which would make
  // the order check below meaningless.
  auto parsed = nlohmann::ordered_json::parse(text);

  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  const std::vector<std::string> want = {
      "id",          "entry_id",       "lang",         "headword",           "frequency_rank",
      "inflections", "senses",         "pronunciations", "spellings",        "target_lang",
      "status",      "next_review_at", "inserted_at",  "updated_at",         "synced_at",
      "notes",       "accepted_answers", "original_url", "original_page_title", "original_sentence",
      "stability",   "difficulty",     "last_reviewed_at"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(parsed["entry_id"], entry_uuid(1));
  EXPECT_EQ(parsed["headword"], "行く");
  EXPECT_EQ(parsed["frequency_rank"], 1);
  EXPECT_EQ(parsed["status"], "learning");
  EXPECT_EQ(parsed["inserted_at"], "2025-01-01T00:00:00Z");
  EXPECT_EQ(parsed["accepted_answers"], nlohmann::ordered_json::array());
  EXPECT_EQ(parsed["spellings"].size(), 1u);
  // Reading an absent key with [] on a mutable object yields null too, so it is the key list
  // compared above that proves these members were written.
  for (auto key : {"synced_at", "notes", "original_url", "stability", "difficulty", "last_reviewed_at"}) {
    EXPECT_TRUE(parsed[key].is_null()) << key;
  }
}

TEST_F(CardRecord, OneCardFailsWithoutItsEntry) {
  auto conn = must(pool.get());
  Card c = new_card(clock);
  c.entry_id = entry_uuid(9);
  auto missing = load_associations(*conn, c);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().full(), "Record not found");
}

TEST_F(CardRecord, ManyCardsKeepInputOrderAndLeaveOutMissingEntries) {
  auto conn = must(pool.get());
  auto card_of = [&](int entry, std::string id) {
    Card c = new_card(clock);
    c.id = std::move(id);
    c.entry_id = entry_uuid(entry);
    return c;
  };
  EXPECT_TRUE(must(load_associations_for_cards(*conn, {})).empty());

  // Cards a and c share entry 2 and entry 9 does not exist, so four cards go in and three come
  // out, in the order a, b, c.
  auto got = must(load_associations_for_cards(
      *conn, {card_of(2, "a"), card_of(9, "gone"), card_of(1, "b"), card_of(2, "c")}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "a");
  EXPECT_EQ(got[1].id, "b");
  EXPECT_EQ(got[2].id, "c");
  EXPECT_EQ(got[0].headword, "犬");
  EXPECT_EQ(got[1].headword, "行く");
  EXPECT_EQ(got[2].headword, "犬");  // its own copy of the shared tree
}

TEST_F(CardRecord, LongListsAreReadInSeveralStatementsInOrder) {
  auto conn = must(pool.get());
  std::vector<Card> cards;
  auto push = [&](std::string entry_id, std::string id) {
    Card c = new_card(clock);
    c.id = std::move(id);
    c.entry_id = std::move(entry_id);
    cards.push_back(std::move(c));
  };
  push(entry_uuid(2), "first");
  // With 2,100 unknown ids between the two stored entries, a load done in batches has to join hits
  // from its first and last batch without changing their order.
  for (int i = 0; i < 2'100; ++i) push(fmt::format("missing-{}", i), fmt::format("m{}", i));
  push(entry_uuid(1), "last");
  auto got = must(load_associations_for_cards(*conn, std::move(cards)));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "first");
  EXPECT_EQ(got[1].id, "last");
  EXPECT_EQ(got[1].headword, "行く");
}

TEST_F(CardRecord, PageJson) {
  CardPage empty;
  EXPECT_EQ(support::json::write(empty), R"({"entries":[],"next_cursor":null})");
  // Second 0 is written without a fraction, and an absent cursor above is null rather than left
  // out.
  CardPage with_cursor{{}, CardCursor{support::Instant::from_unix(0), "x"}};
  EXPECT_EQ(support::json::write(with_cursor),
            R"({"entries":[],"next_cursor":{"inserted_at":"1970-01-01T00:00:00Z","id":"x"}})");
}

}  // namespace
}  // namespace kavren::models::card
