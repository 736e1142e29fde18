/*
 * Checks how stored cards are listed, counted, searched and fetched by id. Cards are inserted with
 * chosen times, pages are read newest first, and the cursor of one page is handed to the next call
 * to go on from there. The signed-in user, or the lack of one, decides which cards a listing or a
 * count covers, so that state is set before the calls.
 */
#include <gtest/gtest.h>

#include "kavren_testing/card_fixture.hpp"
#include "kavren/flash/listing.hpp"

namespace kavren::flash {
namespace {

using kavren::testing::must;
using models::card::CardCounts;
using models::card::CardCursor;
using models::card::CardPage;
using models::card::CardStatus;

// Keeps the page's order, so comparing the result checks the sorting as well as the membership.
std::vector<std::string> ids(const CardPage& page) {
  std::vector<std::string> out;
  for (const auto& e : page.entries) out.push_back(e.id);
  return out;
}

// Entries 1 and 2 both have a spelling that begins with い, which lets one search hit two cards.
// Entry 3 holds an apostrophe and double quotes for the query escaping.
class Listing : public testing::CardStore {
 protected:
  void SetUp() override {
    add_entry(1, "行く", {"往く", "いく"});
    add_entry(2, "犬", {"いぬ"});
    add_entry(3, "it's \"quoted\"");
  }
  // n cards of entry 1, one second apart, oldest first.
  std::vector<models::card::Card> cards(int n, std::optional<std::string> user = std::nullopt, int entry = 1) {
    std::vector<models::card::Card> out;
    for (int i = 0; i < n; ++i) out.push_back(put_card(entry, user, T0 + std::chrono::seconds(i)));
    return out;
  }
};

TEST_F(Listing, FortyFiveCardsMakeThreePages) {
  auto all = cards(45);
  auto p1 = must(paginate_cards(pool, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_EQ(p1.entries.size(), 20u);
  EXPECT_EQ(p1.entries.front().id, all[44].id);  // newest first
  ASSERT_TRUE(p1.next_cursor);
  // The cursor names the last card given out, not the next one. With 20 to a page the first covers
  // all[44] to all[25], the second all[24] to all[5], and the third the five left.
  EXPECT_EQ(*p1.next_cursor, (CardCursor{all[25].inserted_at, all[25].id}));

  auto p2 = must(paginate_cards(pool, std::nullopt, std::nullopt, p1.next_cursor, std::nullopt));
  ASSERT_EQ(p2.entries.size(), 20u);
  EXPECT_EQ(p2.entries.front().id, all[24].id);
  ASSERT_TRUE(p2.next_cursor);
  EXPECT_EQ(p2.next_cursor->id, all[5].id);

  auto p3 = must(paginate_cards(pool, std::nullopt, std::nullopt, p2.next_cursor, std::nullopt));
  EXPECT_EQ(p3.entries.size(), 5u);
  EXPECT_FALSE(p3.next_cursor);
  EXPECT_EQ(p3.entries.back().id, all[0].id);
}

TEST_F(Listing, ExactlyOnePageHasNoCursor) {
  cards(20);
  auto page = must(paginate_cards(pool, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(page.entries.size(), 20u);
  // A full page alone does not mean there is more: the cursor is set only when a further card
  // exists.
  EXPECT_FALSE(page.next_cursor);

  // A limit of zero is valid and gives an empty page without a cursor even though cards exist; a
  // negative limit is an error.
  auto empty = must(paginate_cards(pool, std::nullopt, std::nullopt, std::nullopt, 0));
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_FALSE(empty.next_cursor);
  EXPECT_FALSE(paginate_cards(pool, std::nullopt, std::nullopt, std::nullopt, -1).has_value());
}

TEST_F(Listing, EqualTimesAreOrderedByIdAndTheCursorSplitsThem) {
  auto a = put_card(1, std::nullopt, T0);
  auto b = put_card(1, std::nullopt, T0);
  // The ids are not known beforehand, so the pair is sorted here. Equal times fall back to the id,
  // highest first, and the cursor needs both values: the time alone could not tell which of the
  // two was already shown.
  auto [low, high] = a.id < b.id ? std::pair(a, b) : std::pair(b, a);
  auto p1 = must(paginate_cards(pool, std::nullopt, std::nullopt, std::nullopt, 1));
  EXPECT_EQ(ids(p1), std::vector<std::string>{high.id});
  auto p2 = must(paginate_cards(pool, std::nullopt, std::nullopt, p1.next_cursor, 1));
  EXPECT_EQ(ids(p2), std::vector<std::string>{low.id});
  EXPECT_FALSE(p2.next_cursor);
}

TEST_F(Listing, OwnerStatusAndDeletionFilter) {
  const std::string user = "11111111-1111-4111-8111-111111111111";
  auto guest = cards(2);
  auto mine = cards(3, user);
  auto other = cards(1, "someone-else");
  {
    auto conn = must(pool.get());
    must(conn->execute("UPDATE cards SET status = 'known' WHERE id = ?", mine[0].id));
    must(conn->execute("UPDATE cards SET deleted_at = '2025-01-02 00:00:00+00:00' WHERE id = ?", mine[1].id));
  }
  EXPECT_EQ(must(count_cards(pool)), (CardCounts{2, 0, 0}));
  EXPECT_EQ(must(paginate_cards(pool, std::nullopt, std::nullopt, std::nullopt, std::nullopt)).entries.size(), 2u);

  sign_in(user);
  // Of the user's three cards mine[1] is deleted, which leaves mine[2] and the known mine[0], one
  // in each of two counts.
  EXPECT_EQ(must(count_cards(pool)), (CardCounts{1, 0, 1}));
  auto page = must(paginate_cards(pool, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(ids(page), (std::vector<std::string>{mine[2].id, mine[0].id}));
  auto known = must(paginate_cards(pool, std::nullopt, CardStatus::Known, std::nullopt, std::nullopt));
  EXPECT_EQ(ids(known), std::vector<std::string>{mine[0].id});
  // An empty query with a status still filters by that status. No card is Later, so the page is
  // empty.
  auto later = must(paginate_cards(pool, std::string(), CardStatus::Later, std::nullopt, std::nullopt));
  EXPECT_TRUE(later.entries.empty());

  // One card by id whatever its owner or deletion.
  EXPECT_EQ(must(get_card(pool, mine[1].id)).id, mine[1].id);
  EXPECT_EQ(must(get_card(pool, other[0].id)).id, other[0].id);
  EXPECT_EQ(get_card(pool, "nope").error().full(), "Record not found");
}

TEST_F(Listing, SearchMatchesHeadwordsAndSpellingsByPrefix) {
  auto go = put_card(1, std::nullopt, T0);
  auto dog = put_card(2, std::nullopt, T0 + std::chrono::seconds(1));
  auto quoted = put_card(3, std::nullopt, T0 + std::chrono::seconds(2));
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // A query is matched as one phrase and a prefix of the indexed text. Quotes and OR inside it are
  // plain text, so the case made of quotes around OR finds nothing instead of acting as an
  // operator.
  const Case cases[] = {
      {"行", {go.id}},           // headword prefix
      {"往く", {go.id}},         // spelling
      {"い", {dog.id, go.id}},   // spellings of both; newest first, each once
      {"犬", {dog.id}},
      {"\"quoted", {quoted.id}},  // a double quote is part of the phrase
      {"it's", {quoted.id}},      // an apostrophe is searched as itself
      {"猫", {}},
      {"\" OR \"", {}},
      {std::string(1, '\0') + "犬", {dog.id}},  // FTS5 would end the query at the NUL
      {"", {quoted.id, dog.id, go.id}},  // empty: no search
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = paginate_cards(pool, c.query, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(page.has_value()) << page.error().full();
    EXPECT_EQ(ids(*page), c.want);
  }
  auto paged = must(paginate_cards(pool, std::string("い"), std::nullopt, std::nullopt, 1));
  EXPECT_EQ(ids(paged), std::vector<std::string>{dog.id});
  // The cursor works within a search too: both cards match い, the newer dog comes first and the
  // second page goes on with the other.
  auto rest = must(paginate_cards(pool, std::string("い"), std::nullopt, paged.next_cursor, 1));
  EXPECT_EQ(ids(rest), std::vector<std::string>{go.id});
}

TEST_F(Listing, CardWithoutEntryLeavesAGapButMovesTheCursor) {
  auto a = put_card(1, std::nullopt, T0);
  auto orphan = put_card(7, std::nullopt, T0 + std::chrono::seconds(1));
  auto b = put_card(1, std::nullopt, T0 + std::chrono::seconds(2));
  // The limit of two takes b and the orphan. The orphan has no entry to show, so the page holds
  // one card, and a short page is therefore no sign of the end; the cursor is. It points at the
  // orphan, so the next page goes on with a.
  auto page = must(paginate_cards(pool, std::nullopt, std::nullopt, std::nullopt, 2));
  EXPECT_EQ(ids(page), std::vector<std::string>{b.id});
  ASSERT_TRUE(page.next_cursor);
  EXPECT_EQ(page.next_cursor->id, orphan.id);
  EXPECT_EQ(get_card(pool, orphan.id).error().full(), "Record not found");
}

}  // namespace
}  // namespace kavren::flash
