/*
 * Checks cards and reviews from their text forms up to their stored rows. The first tests cover
 * pure functions: status and answer texts, character limits and trimming. The row tests open a
 * store in a temporary directory, insert cards built by new_card from a clock the test controls,
 * apply changesets and read the card back to see which columns changed. The JSON forms of the
 * small page records follow, and a last test inserts reviews, including one pulled again under the
 * same id.
 */
#include <gtest/gtest.h>

#include "kavren/models/card.hpp"
#include "kavren/models/review.hpp"
#include "kavren_testing/store_fixture.hpp"
#include "support/clock.hpp"

namespace kavren::models::card {
namespace {

using kavren::testing::must;

// Each reading of the time is one second after the last.
class TickingClock final : public support::Clock {
 public:
  explicit TickingClock(support::Instant start) : next_(start) {}
  // Reading the time moves it on, so a function that asks several times gets different values and
  // a test can tell which reading went where.
  support::Instant now() const override {
    auto at = next_;
    next_ = next_ + std::chrono::seconds(1);
    return at;
  }

 private:
  // Mutable because now() is const in the interface and still has to advance the time.
  mutable support::Instant next_;
};

// n counts copies, not bytes: six copies of か are 18 bytes.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CardStatusText, ReadsExactlyTheThreeTexts) {
  EXPECT_EQ(status_text(CardStatus::Learning), "learning");
  EXPECT_EQ(status_text(CardStatus::Later), "later");
  EXPECT_EQ(status_text(CardStatus::Known), "known");
  EXPECT_EQ(must(parse_status("known")), CardStatus::Known);
  // Matching is exact: a capital, an empty text, a similar word and a trailing space are all
  // refused, and the error quotes the text unchanged.
  for (std::string_view bad : {"Learning", "", "learned", "known "}) {
    auto r = parse_status(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().full(), fmt::format("unknown card status {}", bad));
  }
}

TEST(AcceptedAnswersText, CompactArrayOfTexts) {
  EXPECT_EQ(column_text(AcceptedAnswers{}), "[]");
  EXPECT_EQ(column_text(AcceptedAnswers{{"いく", "to go", "say \"hi\""}}), R"(["いく","to go","say \"hi\""])");
  EXPECT_EQ(must(parse_accepted_answers(R"([ "a" , "b" ])")), (AcceptedAnswers{{"a", "b"}}));
  // Beyond plain bad JSON, this refuses valid JSON of another shape, an array holding a number,
  // and text left over after a complete array.
  for (std::string_view bad : {"", "{}", "[1]", "\"a\"", "[] x", "[", "null"}) {
    EXPECT_FALSE(parse_accepted_answers(bad).has_value()) << bad;
  }
}

TEST(Truncation, CapsCharactersNotBytes) {
  struct Case {
    std::string name;
    std::optional<std::string> in;
    std::size_t n;
    std::optional<std::string> want;
  };
  // The mixed case takes 1 + 3 + 4 bytes for its first three characters, so a cut by bytes at 3
  // would split か and leave broken UTF-8.
  const Case cases[] = {
      {"absent", std::nullopt, 5, std::nullopt},
      {"shorter", "abc", 5, "abc"},
      {"exact", "abcde", 5, "abcde"},
      {"longer", "abcdef", 5, "abcde"},
      {"kana counted as characters", repeat("か", 6), 5, repeat("か", 5)},
      {"mixed widths", "aか😀bc", 3, "aか😀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_chars(c.in, c.n), c.want);
  }

  // The URL has 2,049 characters and the sentence 1,001, each one over its limit, while the title
  // is exactly at 500 and has to come through whole.
  OriginalContext ctx{"h" + repeat("x", 2'048), repeat("か", 500), repeat("s", 1'001)};
  auto capped = ctx.truncated();
  EXPECT_EQ(capped.url->size(), 2'048u);
  EXPECT_EQ(capped.page_title, repeat("か", 500));  // 1,500 bytes, 500 characters
  EXPECT_EQ(capped.sentence, repeat("s", 1'000));
  EXPECT_EQ(OriginalContext{}.truncated(), OriginalContext{});
}

TEST(Truncation, SentenceIsTrimmedThenCut) {
  struct Case {
    std::string name;
    std::optional<std::string> in;
    std::optional<std::string> want;
  };
  // A sentence of nothing but blanks becomes absent, not empty. In the last case trimming leaves
  // 999 letters, a space and b, which is 1,001 characters; the cut to 1,000 drops the b, and the
  // space now at the end stays because trimming is not repeated.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"blanks", "  ", std::nullopt},
      {"empty", "", std::nullopt},
      {"unicode blanks", "\u3000\t\n\u00a0", std::nullopt},
      {"padded", " a ", "a"},
      {"ideographic space", "\u3000行く\u3000", "行く"},
      {"inner space kept", " a b ", "a b"},
      {"exactly 1000", repeat("a", 1'000), repeat("a", 1'000)},
      {"1001", repeat("a", 1'001), repeat("a", 1'000)},
      {"cut after trim", " " + repeat("a", 999) + " b", repeat("a", 999) + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalized_sentence(c.in), c.want);
  }
}

class CardRows : public ::testing::Test {
 protected:
  // Declared before the pool because members are destroyed in reverse order: the store closes
  // before its directory goes.
  testing::TempDir dir;
  OpenedStore pool = testing::open_store(dir, 1);
};

TEST_F(CardRows, NewCardDefaultsAndRoundTrip) {
  const auto t0 = support::Instant::from_unix(1'700'000'000, 250'000'000);
  TickingClock clock(t0);
  Card c = new_card(clock);
  EXPECT_EQ(c.status, CardStatus::Learning);
  EXPECT_EQ(c.target_lang, "eng");
  // new_card reads the clock three times, for the next review, the insertion and the update in
  // that order, which gives t0, t0 + 1 s and t0 + 2 s.
  EXPECT_EQ(c.next_review_at, t0);
  EXPECT_EQ(c.inserted_at, t0 + std::chrono::seconds(1));
  EXPECT_EQ(c.updated_at, t0 + std::chrono::seconds(2));
  EXPECT_FALSE(c.user_id);
  // 36 characters is the length of a UUID in text form with its hyphens.
  EXPECT_EQ(c.id.size(), 36u);
  EXPECT_NE(c.id, c.entry_id);

  auto conn = must(pool.get());
  EXPECT_EQ(must(insert_card(*conn, c)), c);
  EXPECT_EQ(must(conn->query_one<std::string>("SELECT accepted_answers FROM cards")), "[]");
  // Times are stored as text with a space and a numeric offset, unlike the T and Z of the JSON
  // form. t0 ends in :20.250 and the insertion time is one second later.
  EXPECT_EQ(must(conn->query_one<std::string>("SELECT inserted_at FROM cards")), "2023-11-14 22:13:21.250+00:00");

  // Every optional column gets a value here, so a column left out of the insert or the read would
  // show up as a difference.
  Card full = new_card(clock);
  full.user_id = "u";
  full.deleted_at = t0;
  full.synced_at = t0;
  full.notes = "n";
  full.original_url = "https://example.com";
  full.original_page_title = "t";
  full.original_sentence = "s";
  full.stability = 1.5;
  full.difficulty = 7.25;
  full.last_reviewed_at = t0;
  full.status = CardStatus::Known;
  full.accepted_answers = {{"a", "b"}};
  EXPECT_EQ(must(insert_card(*conn, full)), full);
  EXPECT_EQ(must(find_card(*conn, full.id)), full);
  EXPECT_EQ(insert_card(*conn, full).error().display(), "UNIQUE constraint failed: cards.id");
}

TEST_F(CardRows, ReadsByColumnNameAndRefusesBadTexts) {
  auto conn = must(pool.get());
  // The columns stand in an unusual order behind an extra one, so a reader that went by position
  // would fail. The two placeholders are bound in their order in the text: answers first, then
  // status.
  constexpr std::string_view ROW =
      "SELECT 'x' AS extra, ? AS accepted_answers, ? AS status, NULL AS last_reviewed_at, NULL AS difficulty, "
      "NULL AS stability, NULL AS original_sentence, NULL AS original_page_title, NULL AS original_url, "
      "NULL AS notes, NULL AS synced_at, NULL AS deleted_at, '2025-01-01 00:00:00+00:00' AS updated_at, "
      "'2025-01-01 00:00:00+00:00' AS inserted_at, NULL AS next_review_at, 'eng' AS target_lang, 'e' AS entry_id, "
      "NULL AS user_id, 'c' AS id";
  auto read = [&](std::string answers, std::string status) -> support::Result<Card> {
    auto st = TRY(conn->prepare(ROW));
    TRY(st.bind_all(answers, status));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns a
    // Result.
    EXPECT_TRUE(TRY(st.step()));
    return read_card_by_name(st);
  };
  auto ok = must(read(R"(["a"])", "later"));
  EXPECT_EQ(ok.id, "c");
  EXPECT_EQ(ok.status, CardStatus::Later);
  EXPECT_EQ(ok.accepted_answers, AcceptedAnswers{{"a"}});

  auto capital = read("[]", "Learning");
  ASSERT_FALSE(capital.has_value());
  EXPECT_EQ(capital.error().display(), "unknown card status Learning");
  // A bad answers text fails the whole read; it does not turn into an empty list.
  EXPECT_FALSE(read("[1]", "learning").has_value());
  EXPECT_FALSE(read("[]x", "learning").has_value());
}

// Runs several updates on one card in sequence; each block relies on the values the block before
// it left in the row.
TEST_F(CardRows, ChangesetsAndFullUpdateSetTheirColumnsOnly) {
  auto conn = must(pool.get());
  const auto t0 = support::Instant::from_unix(1'700'000'000);
  const auto t1 = t0 + std::chrono::hours(1);
  Card c = new_card(support::ManualClock(t0));
  c.notes = "keep me";
  c.stability = 2.0;
  c.synced_at = t0;
  must(insert_card(*conn, c));

  // The server's copy without a note or stability keeps the local ones.
  Card server = c;
  server.notes.reset();
  server.stability.reset();
  server.target_lang = "jpn";
  server.updated_at = t1;
  server.synced_at = t1;
  // The number returned is the count of rows changed. Absent notes and stability are skipped,
  // whereas the language and sync time in the same update are written.
  EXPECT_EQ(must(update_full(*conn, server)), 1);
  auto after = must(find_card(*conn, c.id));
  EXPECT_EQ(after.notes, "keep me");
  EXPECT_EQ(after.stability, 2.0);
  EXPECT_EQ(after.target_lang, "jpn");
  EXPECT_EQ(after.synced_at, t1);

  // A note edit without a note writes NULL and leaves the rest.
  EXPECT_EQ(must(update(*conn, UpdateCardChangeset{c.id, std::nullopt, std::nullopt, t1})), 1);
  // The changeset also clears synced_at, which the full update had just set to t1. Stability is
  // not among its columns and stays at 2.0.
  after = must(find_card(*conn, c.id));
  EXPECT_FALSE(after.notes);
  EXPECT_FALSE(after.synced_at);
  EXPECT_EQ(after.stability, 2.0);

  must(update(*conn, DeleteCardChangeset{c.id, std::nullopt, t1}));
  after = must(find_card(*conn, c.id));
  EXPECT_EQ(after.deleted_at, t1);
  EXPECT_EQ(after.updated_at, t1);

  // Grading returns the updated card instead of a row count. The absent next review time is
  // written as NULL, unlike an absent note in update_full.
  auto graded = must(update(*conn, GradeCardChangeset{c.id, CardStatus::Later, std::nullopt, 3.0, 4.0, t1, t1,
                                                      std::nullopt}));
  EXPECT_EQ(graded.status, CardStatus::Later);
  EXPECT_EQ(graded.difficulty, 4.0);
  EXPECT_FALSE(graded.next_review_at);
  // Because grading has to return a card, an unknown id is an error, while the status changeset on
  // the next line just reports 0 rows.
  EXPECT_EQ(update(*conn, GradeCardChangeset{"nope"}).error().display(), "Record not found");
  EXPECT_EQ(must(update(*conn, CardStatusChangeset{"nope"})), 0);
}

TEST_F(CardRows, NoteLongerThan500CharactersIsRefused) {
  auto conn = must(pool.get());
  Card c = new_card();
  must(insert_card(*conn, c));
  auto now = support::system_clock().now();
  // 500 kana take 1,500 bytes and are accepted, while 501 one-byte letters are refused, so the
  // limit counts characters.
  EXPECT_EQ(must(update(*conn, UpdateCardChangeset{c.id, repeat("か", 500), std::nullopt, now})), 1);
  auto refused = update(*conn, UpdateCardChangeset{c.id, repeat("a", 501), std::nullopt, now});
  ASSERT_FALSE(refused.has_value());
  // The refusal comes from a constraint in the database, not from a check or a silent cut in the
  // update function, and the note stored before it remains.
  EXPECT_TRUE(sqlite::native::has_db_error(refused.error(), [](const auto& e) { return e.is_constraint(); }));
  EXPECT_EQ(must(find_card(*conn, c.id)).notes, repeat("か", 500));
}

TEST(CardRecords, JsonForms) {
  EXPECT_EQ(support::json::write(CardCounts{3, 2, 1}), R"({"learning":3,"later":2,"known":1})");
  // 5,000,000 nanoseconds are 5 milliseconds, written with three fraction digits as .005.
  EXPECT_EQ(support::json::write(CardCursor{support::Instant::from_unix(1'700'000'000, 5'000'000), "c"}),
            R"({"inserted_at":"2023-11-14T22:13:20.005Z","id":"c"})");
  // An array is accepted in place of an object, with its values taken in member order.
  auto cursor = must(support::json::read<CardCursor>(R"(["2023-11-14T22:13:20Z","c"])"));
  EXPECT_EQ(cursor.id, "c");
  EXPECT_FALSE(support::json::read<CardCursor>(R"({"id":"c"})").has_value());

  // Unknown keys are skipped, and an absent or null note means the same. A missing id or a
  // repeated key is an error.
  EXPECT_EQ(must(support::json::read<CardInput>(R"({"id":"c","other":1})")), (CardInput{"c", std::nullopt}));
  EXPECT_EQ(must(support::json::read<CardInput>(R"(["c","n"])")), (CardInput{"c", "n"}));
  EXPECT_EQ(must(support::json::read<CardInput>(R"({"id":"c","notes":null})")), (CardInput{"c", std::nullopt}));
  EXPECT_FALSE(support::json::read<CardInput>(R"({"notes":"n"})").has_value());
  EXPECT_FALSE(support::json::read<CardInput>(R"({"id":"c","id":"d"})").has_value());

  auto status = support::json::read<CardStatus>(R"("Learning")");
  ASSERT_FALSE(status.has_value());
  // The search is case-sensitive, so quoting the refused "Learning" would not satisfy it; the
  // message has to contain the accepted lower-case text.
  EXPECT_NE(status.error().display().find("learning"), std::string::npos);
}

}  // namespace
}  // namespace kavren::models::card

namespace kavren::models::review {
namespace {

using kavren::testing::must;

// A plain insert refuses an id that is already stored, while the ignoring insert succeeds and
// leaves the stored row as it was.
TEST(ReviewRows, InsertsAndIgnoresAPulledDuplicate) {
  testing::TempDir dir;
  OpenedStore pool = testing::open_store(dir, 1);
  auto conn = must(pool.get());
  const auto t0 = support::Instant::from_unix(1'700'000'000);

  Review r = new_review(support::ManualClock(t0));
  EXPECT_EQ(r.rating, 3);
  EXPECT_EQ(r.reviewed_at, t0);
  must(insert_review(*conn, r));
  EXPECT_FALSE(insert_review(*conn, r).has_value());

  Review pulled = r;
  pulled.synced_at = t0;
  // The pulled review differs from the stored one in rating and sync time, so overwriting the row
  // would be noticed when it is compared with r.
  pulled.rating = 1;
  must(insert_review_or_ignore(*conn, pulled));
  auto stored = must(conn->query_all<Review>(
      "SELECT id, card_id, rating, reviewed_at, synced_at, duration_ms, mode, user_id, session_id FROM reviews"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], r);  // no duration, mode or owner: all NULL

  Review full{"r2", "c", 4, t0, t0, 1200, "type", "u", "s"};
  must(insert_review_or_ignore(*conn, full));
  // SELECT * returns the columns in the table's own order, and each value still has to reach the
  // right member.
  EXPECT_EQ(must(conn->query_one<Review>("SELECT * FROM reviews WHERE id = 'r2'")), full);
}

}  // namespace
}  // namespace kavren::models::review
