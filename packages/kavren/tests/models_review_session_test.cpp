/*
 * Checks review sessions from the database row to the page and the server. Rows are built by
 * full_row and bare_row, the server's form by server_copy, and the tests convert between them,
 * store them, and compare exact values or JSON. The later tests cover rules computed on top of a
 * row: counts folded from the review log, expiry by idle time and local date, and the merge of a
 * local row with the server's copy. In the merge, an absent synced_at marks changes the server
 * does not have yet.
 */
#include <gtest/gtest.h>

#include "kavren/srs/session/life_cycle.hpp"
#include "kavren/srs/session/merge.hpp"
#include "kavren/models/review_session.hpp"
#include "kavren/srs/session/view.hpp"
#include "kavren_testing/session_fixture.hpp"
#include "kavren_testing/store_fixture.hpp"

namespace kavren::srs::session {
namespace {

namespace wire = zintral::api::types;
using kavren::testing::must;
using models::review_session::column_text;
using models::review_session::find_session;
using models::review_session::insert_session;
using models::review_session::parse_ended_by;
using models::review_session::parse_queue_ids;
using models::review_session::parse_surface;
using models::review_session::save_session;
using std::chrono::seconds;

// Written in lower case because a parsed UUID is turned back into lower-case text, and the tests
// compare these ids as text.
constexpr const char* SESSION = "5a1b2c3d-0000-4000-8000-000000000001";
constexpr const char* CARD_A = "c0000000-0000-4000-8000-00000000000a";
constexpr const char* CARD_B = "c0000000-0000-4000-8000-00000000000b";

using kavren::testing::at;
support::Date date(std::string_view text) { return must(support::parse_date(text)); }

// Every optional column present.
ReviewSession full_row() {
  ReviewSession r;
  r.id = SESSION;
  r.user_id = "u-1";
  r.started_at = at("2024-03-10T01:00:00.250Z");
  r.started_local_date = date("2024-03-10");
  r.utc_offset_minutes = 540;
  r.surface = ReviewSessionSurface::Extension;
  r.budget_minutes = 10;
  r.extended_minutes = 5;
  r.planned_cards = 20;
  // The middle entry is no UUID. The row and the page keep it, but the update body sent to the
  // server drops it.
  r.queue_ids = {{CARD_A, "not-a-uuid", CARD_B}};
  r.holder = "window-1";
  r.holder_seen_at = at("2024-03-10T01:05:00Z");
  r.active_ms = 90'000;
  // One microsecond past the second, so that any store or JSON form that rounds to milliseconds
  // would change the value.
  r.ended_at = at("2024-03-10T01:20:00.000001Z");
  r.ended_by = ReviewSessionEndedBy::Timer;
  r.updated_at = at("2024-03-10T01:20:00Z");
  r.synced_at = at("2024-03-10T01:20:01Z");
  return r;
}

// Sets just the fields without a usable default. Counts stay 0, and the owner, budget, holder, end
// and sync time stay absent, which is how NULL columns and left-out keys are tested.
ReviewSession bare_row() {
  ReviewSession r;
  r.id = SESSION;
  r.started_at = at("2024-03-10T01:00:00Z");
  r.started_local_date = date("2024-03-10");
  r.surface = ReviewSessionSurface::Www;
  r.updated_at = at("2024-03-10T01:00:00Z");
  return r;
}

TEST(SessionTexts, EnumerationsAndQueueColumn) {
  EXPECT_EQ(must(parse_surface("www")), ReviewSessionSurface::Www);
  EXPECT_EQ(must(parse_surface("extension")), ReviewSessionSurface::Extension);
  EXPECT_EQ(must(parse_ended_by("superseded")), ReviewSessionEndedBy::Superseded);
  EXPECT_EQ(parse_surface("mobile").error().display(), "unknown review surface mobile");
  // Texts are matched with their case, so "Timer" is refused although "timer" is a valid end.
  EXPECT_EQ(parse_ended_by("Timer").error().display(), "unknown review session end Timer");

  EXPECT_EQ(column_text(QueueIds{}), "[]");
  EXPECT_EQ(column_text(QueueIds{{"a", "b\"c"}}), R"(["a","b\"c"])");
  EXPECT_EQ(must(parse_queue_ids(R"([ "a", "b" ])")), (QueueIds{{"a", "b"}}));
  // An empty text is not read as an empty queue; the column has to hold an array of texts, "[]" at
  // the least.
  for (auto bad : {"", "{}", "[1]", "[\"a\"] x", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_queue_ids(bad).has_value());
  }
}

class SessionRows : public ::testing::Test {
 protected:
  // Must stay above the pool: destruction runs in reverse, so the pool is gone before the
  // directory is removed.
  kavren::testing::TempDir dir;
  OpenedStore pool = kavren::testing::open_store(dir, 1);
};

TEST_F(SessionRows, InsertFindAndSaveKeepEveryColumn) {
  auto conn = must(pool.get());
  for (const auto& row : {full_row(), bare_row()}) {
    // Both rows use the same id, so the table is emptied before each insert.
    must(conn->execute("DELETE FROM review_sessions"));
    must(insert_session(*conn, row));
    EXPECT_EQ(must(find_session(*conn, SESSION)), row);
  }
  // Stored forms other programs' readers and SQL comparisons rely on.
  using Stored = std::tuple<std::string, std::string, std::string, std::string>;
  must(conn->execute("DELETE FROM review_sessions"));
  must(insert_session(*conn, full_row()));
  EXPECT_EQ(must(conn->query_one<Stored>("SELECT started_at, started_local_date, queue_ids, ended_at FROM "
                                         "review_sessions")),
            (Stored{"2024-03-10 01:00:00.250+00:00", "2024-03-10",
                    R"(["c0000000-0000-4000-8000-00000000000a","not-a-uuid","c0000000-0000-4000-8000-00000000000b"])",
                    "2024-03-10 01:20:00.000001+00:00"}));

  // Saves a bare row over the full one. Since the result has to equal the bare row, the columns it
  // leaves absent must be set back to NULL, not kept from the stored row.
  auto changed = bare_row();
  changed.user_id = "u-2";
  changed.active_ms = 5;
  EXPECT_EQ(must(save_session(*conn, changed)), changed);
  EXPECT_EQ(must(find_session(*conn, SESSION)), changed);
}

TEST_F(SessionRows, StoreFailures) {
  auto conn = must(pool.get());
  must(insert_session(*conn, bare_row()));
  EXPECT_FALSE(insert_session(*conn, full_row()).has_value());  // same id

  auto missing = bare_row();
  missing.id = "5a1b2c3d-0000-4000-8000-0000000000ff";
  // Saving is an update and does not insert: an unknown id is an error and leaves no row behind.
  // Finding an unknown id, by contrast, succeeds with an empty result.
  auto saved = save_session(*conn, missing);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().display(), "Record not found");
  EXPECT_FALSE(must(find_session(*conn, missing.id)));

  struct Case {
    const char* name;
    const char* sql;
    const char* message;
  } cases[] = {
      {"surface", "UPDATE review_sessions SET surface = 'phone'", "unknown review surface phone"},
      {"ended_by", "UPDATE review_sessions SET ended_by = 'bored'", "unknown review session end bored"},
      {"queue_ids", "UPDATE review_sessions SET queue_ids = '{\"a\":1}'", "column queue_ids"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    must(conn->execute("DELETE FROM review_sessions"));
    must(insert_session(*conn, bare_row()));
    // The statement writes a bad value past the model's own functions. The table accepts it, so
    // the refusal has to come from reading the row.
    must(conn->execute(c.sql));
    auto read = find_session(*conn, SESSION);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().display(), c.message);
  }
}

// The server's copy of the same session, ended and without a holder. Its offset, budget,
// extension, active time and end differ from those in full_row, so the merge tests can tell which
// side a value came from.
wire::ReviewSession server_copy() {
  wire::ReviewSession c;
  c.id = must(support::Uuid::parse(SESSION));
  c.started_at = at("2024-03-10T01:00:00Z");
  c.started_local_date = date("2024-03-10");
  c.utc_offset_minutes = -300;
  c.surface = wire::ReviewSessionSurface::Www;
  c.budget_minutes = 15;
  c.extended_minutes = 2;
  c.planned_cards = 12;
  c.queue_ids = {must(support::Uuid::parse(CARD_B))};
  c.holder_seen_at = at("2024-03-10T01:02:00Z");
  c.active_ms = 60'000;
  c.ended_at = at("2024-03-10T01:30:00Z");
  c.ended_by = wire::ReviewSessionEndedBy::Drained;
  c.updated_at = at("2024-03-10T01:30:00Z");
  c.server_updated_at = at("2024-03-10T01:30:02.5Z");
  // Counts the row never keeps.
  c.answered = 7;
  c.correct = 6;
  c.expired = true;
  c.last_activity_at = at("2024-03-10T01:29:00Z");
  return c;
}

TEST(SessionConversions, FromRemoteTakesTheCopyAndItsServerTime) {
  // The owner is passed in separately because the server's copy is converted without one.
  auto row = ReviewSession::from_remote(server_copy(), "u-9");
  ReviewSession expected;
  expected.id = SESSION;
  expected.user_id = "u-9";
  expected.started_at = at("2024-03-10T01:00:00Z");
  expected.started_local_date = date("2024-03-10");
  expected.utc_offset_minutes = -300;
  expected.surface = ReviewSessionSurface::Www;
  expected.budget_minutes = 15;
  expected.extended_minutes = 2;
  expected.planned_cards = 12;
  expected.queue_ids = {{CARD_B}};
  expected.holder_seen_at = at("2024-03-10T01:02:00Z");
  expected.active_ms = 60'000;
  expected.ended_at = at("2024-03-10T01:30:00Z");
  expected.ended_by = ReviewSessionEndedBy::Drained;
  expected.updated_at = at("2024-03-10T01:30:00Z");
  // The sync time is the server's own update time, 2.5 seconds after the copy's updated_at, not
  // the time of the conversion.
  expected.synced_at = at("2024-03-10T01:30:02.5Z");
  EXPECT_EQ(row, expected);
  EXPECT_FALSE(row.holder);

  auto upper = server_copy();
  // The same id in upper case has to give the same row id, or one session would be stored under
  // two keys.
  upper.id = must(support::Uuid::parse("5A1B2C3D-0000-4000-8000-000000000001"));
  EXPECT_EQ(ReviewSession::from_remote(upper, std::nullopt).id, SESSION);
}

TEST(SessionConversions, FullUpdateBody) {
  // Keys come in alphabetical order. The row's id, owner, holder time and sync time are not part
  // of the body, and the queue shrinks from three entries to the two that are UUIDs.
  EXPECT_EQ(support::json::write(full_row().to_update_params()),
            R"({"active_ms":90000,"budget_minutes":10,"ended_at":"2024-03-10T01:20:00.000001Z","ended_by":"timer",)"
            R"("extended_minutes":5,"holder":"window-1","planned_cards":20,)"
            R"("queue_ids":["c0000000-0000-4000-8000-00000000000a","c0000000-0000-4000-8000-00000000000b"],)"
            R"("started_at":"2024-03-10T01:00:00.250Z","started_local_date":"2024-03-10","surface":"extension",)"
            R"("updated_at":"2024-03-10T01:20:00Z","utc_offset_minutes":540})");
  // Absent values, an empty queue and a queue of no UUIDs are left out.
  for (auto queue : {QueueIds{}, QueueIds{{"x", "y"}}}) {
    // Zero counts are still written; just absent values and queues are left out. A queue of "x"
    // and "y" has nothing left after the UUID filter and so counts as empty.
    auto row = bare_row();
    row.queue_ids = queue;
    EXPECT_EQ(support::json::write(row.to_update_params()),
              R"({"active_ms":0,"extended_minutes":0,"planned_cards":0,"started_at":"2024-03-10T01:00:00Z",)"
              R"("started_local_date":"2024-03-10","surface":"www","updated_at":"2024-03-10T01:00:00Z",)"
              R"("utc_offset_minutes":0})");
  }
}

// Builds a log with one review per second. The counter is raised before use, so the first review
// is at 1,710,000,001 and the fourth at 1,710,000,004.
std::vector<LogRow> log_of(std::initializer_list<std::pair<const char*, int32_t>> reviews) {
  std::vector<LogRow> rows;
  int64_t second = 0;
  for (const auto& [card, rating] : reviews) {
    rows.push_back({card, rating, support::Instant::from_unix(1'710'000'000 + ++second), std::nullopt});
  }
  return rows;
}

// The numbers in a Derived are answered, correct, streak and best streak, in that order. Ratings 3
// and 4 count as correct, 1 and 2 do not. For 3 3 1 4 the streak runs 1, 2, 0, 1, which leaves 3
// correct out of 4, a streak of 1 and a best of 2.
TEST(SessionDerivedCounts, FoldRatingsInOrder) {
  struct Case {
    const char* name;
    Derived from;
    std::vector<LogRow> log;
    Derived expected;
  } cases[] = {
      {"no reviews", {}, {}, {}},
      {"3 3 1 4",
       {},
       log_of({{CARD_A, 3}, {CARD_B, 3}, {CARD_A, 1}, {CARD_B, 4}}),
       {{CARD_A, CARD_B, CARD_A, CARD_B}, 4, 3, 1, 2, support::Instant::from_unix(1'710'000'004)}},
      {"a wrong answer last", {}, log_of({{CARD_A, 4}, {CARD_A, 2}}),
       {{CARD_A, CARD_A}, 2, 1, 0, 1, support::Instant::from_unix(1'710'000'002)}},
      {"continues the server's streak",
       {{CARD_B}, 5, 4, 3, 3, std::nullopt},
       log_of({{CARD_A, 3}}),
       {{CARD_B, CARD_A}, 6, 5, 4, 4, support::Instant::from_unix(1'710'000'001)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // extend starts from earlier counts, so a server total can be continued with local reviews: a
    // streak of 3 plus one correct answer gives 4 and raises the best to 4. Card ids are appended
    // even when they repeat, and the last activity becomes the last review's time.
    EXPECT_EQ(Derived::extend(c.from, c.log), c.expected);
  }
}

TEST(SessionPageRecord, KeysInOrderWithDerivedCounts) {
  auto derived = Derived::extend({}, log_of({{CARD_A, 3}, {CARD_B, 3}, {CARD_A, 1}, {CARD_B, 4}}));
  // The last activity is passed in and is what the page shows, even though the derived counts hold
  // a time of their own. Accuracy is 3 / 4 = 0.75.
  auto v = view(full_row(), derived, at("2024-03-10T01:19:00Z"), true);
  EXPECT_EQ(support::json::write(v),
            R"({"id":"5a1b2c3d-0000-4000-8000-000000000001","started_at":"2024-03-10T01:00:00.250Z",)"
            R"("started_local_date":"2024-03-10","utc_offset_minutes":540,"surface":"extension",)"
            R"("budget_minutes":10,"extended_minutes":5,"planned_cards":20,)"
            R"("queue_ids":["c0000000-0000-4000-8000-00000000000a","not-a-uuid","c0000000-0000-4000-8000-00000000000b"],)"
            R"("holder":"window-1","holder_seen_at":"2024-03-10T01:05:00Z","active_ms":90000,)"
            R"("ended_at":"2024-03-10T01:20:00.000001Z","ended_by":"timer","updated_at":"2024-03-10T01:20:00Z",)"
            R"("answered":4,"correct":3,"accuracy":0.75,"streak":1,"best_streak":2,)"
            R"("graded_card_ids":["c0000000-0000-4000-8000-00000000000a","c0000000-0000-4000-8000-00000000000b",)"
            R"("c0000000-0000-4000-8000-00000000000a","c0000000-0000-4000-8000-00000000000b"],)"
            R"("last_activity_at":"2024-03-10T01:19:00Z","expired":true})");

  // With no answers there is nothing to divide by, so accuracy is null and not 0. Absent values
  // are written as null here, whereas the update body leaves them out.
  auto empty = view(bare_row(), {}, at("2024-03-10T01:00:00Z"), false);
  EXPECT_EQ(support::json::write(empty),
            R"({"id":"5a1b2c3d-0000-4000-8000-000000000001","started_at":"2024-03-10T01:00:00Z",)"
            R"("started_local_date":"2024-03-10","utc_offset_minutes":0,"surface":"www","budget_minutes":null,)"
            R"("extended_minutes":0,"planned_cards":0,"queue_ids":[],"holder":null,"holder_seen_at":null,)"
            R"("active_ms":0,"ended_at":null,"ended_by":null,"updated_at":"2024-03-10T01:00:00Z","answered":0,)"
            R"("correct":0,"accuracy":null,"streak":0,"best_streak":0,"graded_card_ids":[],)"
            R"("last_activity_at":"2024-03-10T01:00:00Z","expired":false})");
}

TEST(SessionPageInputs, ReadStrictlyWithTheKeyOrTextNamed) {
  // 10:00 at +09:00 is the same instant as 01:00 UTC, so an offset is accepted and converted.
  auto patch = must(support::json::read<ReviewSessionPatch>(R"({"updated_at":"2024-03-10T10:00:00+09:00"})"));
  EXPECT_EQ(patch, (ReviewSessionPatch{at("2024-03-10T01:00:00Z")}));
  // A null holder reads the same as an absent one, and the unknown key is skipped with its nested
  // object. 9,000,000,000 is above the 32-bit limit of 2,147,483,647, so active_ms needs 64 bits.
  patch = must(support::json::read<ReviewSessionPatch>(
      R"({"updated_at":"2024-03-10T01:00:00Z","holder":null,"extended_minutes":5,"active_ms":9000000000,)"
      R"("ended_by":"drained","later":{"x":1}})"));
  EXPECT_EQ(patch, (ReviewSessionPatch{at("2024-03-10T01:00:00Z"), std::nullopt, 5, 9'000'000'000,
                                       ReviewSessionEndedBy::Drained}));

  auto start = must(support::json::read<ReviewSessionStart>(
      R"({"id":"5a1b2c3d-0000-4000-8000-000000000001","started_at":"2024-03-10T01:00:00Z",)"
      R"("started_local_date":"2024-03-10","utc_offset_minutes":540,"surface":"desktop","planned_cards":2,)"
      R"("queue_ids":["a","b"],"updated_at":"2024-03-10T01:00:00Z"})"));
  EXPECT_EQ(start.queue_ids, (QueueIds{{"a", "b"}}));
  // The start has no budget or holder and still parses; the cases below show that queue_ids, even
  // when empty, has to be given.
  EXPECT_FALSE(start.budget_minutes);
  EXPECT_FALSE(start.holder);

  struct Case {
    const char* name;
    bool is_start;
    const char* json;
    const char* named;
  } cases[] = {
      {"start without queue_ids", true,
       R"({"id":"x","started_at":"2024-03-10T01:00:00Z","started_local_date":"2024-03-10",)"
       R"("utc_offset_minutes":0,"surface":"www","planned_cards":0,"updated_at":"2024-03-10T01:00:00Z"})",
       "`queue_ids`"},
      {"unknown surface", true,
       R"({"id":"x","started_at":"2024-03-10T01:00:00Z","started_local_date":"2024-03-10",)"
       R"("utc_offset_minutes":0,"surface":"phone","planned_cards":0,"queue_ids":[],)"
       R"("updated_at":"2024-03-10T01:00:00Z"})",
       "`phone`"},
      {"patch without updated_at", false, R"({"active_ms":5})", "`updated_at`"},
      {"a key twice", false, R"({"updated_at":"2024-03-10T01:00:00Z","active_ms":1,"active_ms":2})",
       "`active_ms`"},
      {"unknown end", false, R"({"updated_at":"2024-03-10T01:00:00Z","ended_by":"bored"})", "`bored`"},
      {"wrong kind", false, R"({"updated_at":"2024-03-10T01:00:00Z","extended_minutes":"5"})", "expected i32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = c.is_start ? support::json::read<ReviewSessionStart>(c.json).error()
                            : support::json::read<ReviewSessionPatch>(c.json).error();
    // The message has to name the key or text that was refused, so a caller can tell which part of
    // the input was wrong.
    EXPECT_NE(error.display().find(c.named), std::string::npos) << error.display();
  }
}

TEST(SessionPageInputs, HeartbeatOutcomeIsTaggedByType) {
  // A type key tells the outcomes apart. Of the four, only the takeover carries a further value,
  // the new holder, whose quotes have to be escaped.
  EXPECT_EQ(support::json::write(HeartbeatOutcome(Held{})), R"({"type":"held"})");
  EXPECT_EQ(support::json::write(HeartbeatOutcome(TakenOver{"tab \"2\""})),
            R"({"type":"taken_over","holder":"tab \"2\""})");
  EXPECT_EQ(support::json::write(HeartbeatOutcome(Ended{})), R"({"type":"ended"})");
  EXPECT_EQ(support::json::write(HeartbeatOutcome(Offline{})), R"({"type":"offline"})");
}

// A session expires after more than six idle hours, once its local date has passed, or when the
// reader's date is later than the start's.
TEST(SessionExpiry, IdleDayAndReaderRules) {
  const auto started = date("2024-03-10");
  // Half past midnight leaves room for more than six idle hours, up to 06:30:01, within the same
  // date, so the idle cases are not decided by the date rule.
  const auto early = at("2024-03-10T00:30:00Z");
  // The offset is added to UTC to get the local date: 15:00Z at +540 minutes is 00:00 on March 11,
  // and 05:00Z at -300 is the same local midnight. Activity in those cases is at most a minute
  // old, so idle time plays no part. The idle limit itself, 21,600 seconds, has not yet expired;
  // 21,601 has. A reader on an earlier date does not expire the session.
  struct Case {
    const char* name;
    support::Instant last_activity;
    int32_t offset;
    support::Instant now;
    std::optional<support::Date> reader;
    bool expired;
  } cases[] = {
      {"+540 before the local midnight", at("2024-03-10T14:59:00Z"), 540, at("2024-03-10T14:59:59.999Z"),
       std::nullopt, false},
      {"+540 at the local midnight", at("2024-03-10T14:59:00Z"), 540, at("2024-03-10T15:00:00Z"), std::nullopt,
       true},
      {"-300 before the local midnight", at("2024-03-11T04:59:00Z"), -300, at("2024-03-11T04:59:59Z"),
       std::nullopt, false},
      {"-300 at the local midnight", at("2024-03-11T04:59:00Z"), -300, at("2024-03-11T05:00:00Z"), std::nullopt,
       true},
      {"idle exactly six hours", early, 0, early + seconds(21'600), std::nullopt, false},
      {"idle six hours and a second", early, 0, early + seconds(21'601), std::nullopt, true},
      {"reader on the start's date", early, 0, early + seconds(60), started, false},
      {"reader a day later", early, 0, early + seconds(60), date("2024-03-11"), true},
      {"reader a day earlier", early, 0, early + seconds(60), date("2024-03-09"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expired(c.last_activity, started, c.offset, c.now, c.reader), c.expired);
  }
}

// Walks one pair of rows through the merge by moving updated_at and synced_at. An empty result
// means that there is nothing to write.
TEST(SessionMergeRule, LaterSideWinsEqualTimesMergeFields) {
  auto copy = server_copy();  // ended, no holder, active 60,000, 2 minutes added
  auto local = full_row();     // holder, active 90,000
  // Equal extensions keep the rule about reopened sessions out of this test, so the update times
  // and sync state decide.
  local.extended_minutes = copy.extended_minutes;
  local.ended_at.reset();
  local.ended_by.reset();
  // Without a sync time the local row counts as changed since its last push.
  local.synced_at.reset();

  // No local row: the copy with the given owner.
  EXPECT_EQ(merged(std::nullopt, copy, "u-9"), ReviewSession::from_remote(copy, "u-9"));

  // Local later, by a microsecond: nothing to write.
  local.updated_at = copy.updated_at + std::chrono::microseconds(1);
  EXPECT_EQ(merged(local, copy, "u-9"), std::nullopt);
  // Unless it was pushed already: a clean row that looks later comes from a
  // clock running ahead, and takes the copy.
  auto clean = local;
  clean.synced_at = copy.server_updated_at;
  EXPECT_EQ(merged(clean, copy, "u-9"), ReviewSession::from_remote(copy, "u-1"));

  // Copy later: the copy, keeping the row's owner; a guest row takes the given one.
  clean.updated_at = copy.updated_at - std::chrono::microseconds(1);
  EXPECT_EQ(merged(clean, copy, "u-9"), ReviewSession::from_remote(copy, "u-1"));
  // The row's owner is kept over the given one, "u-1" over "u-9" above. The given owner is used
  // when the row has none.
  auto guest = clean;
  guest.user_id.reset();
  EXPECT_EQ(merged(guest, copy, "u-9"), ReviewSession::from_remote(copy, "u-9"));

  // Equal: the local row with the copy's holder and end, the larger active
  // time and the later holder time; the server lacks the time, so the row
  // stays to be pushed.
  local.updated_at = copy.updated_at;
  // Field by field: the copy has no holder, so the local one is dropped; the holder time stays
  // 01:05, later than 01:02; active time stays 90,000, more than 60,000. synced_at remains absent
  // because the server has just 60,000.
  auto expected = local;
  expected.holder.reset();
  expected.holder_seen_at = at("2024-03-10T01:05:00Z");
  expected.active_ms = 90'000;
  expected.ended_at = copy.ended_at;
  expected.ended_by = ReviewSessionEndedBy::Drained;
  EXPECT_EQ(merged(local, copy, "u-9"), expected);

  // Now the local row has nothing the server lacks: no holder time and 10 ms against 60,000. Each
  // value comes from the copy, and the row takes the server's time as its sync time, so nothing is
  // left to push.
  local.holder_seen_at.reset();
  local.active_ms = 10;
  copy.holder = "tab-2";
  auto again = *merged(local, copy, "u-9");
  EXPECT_EQ(again.holder_seen_at, copy.holder_seen_at);
  EXPECT_EQ(again.active_ms, 60'000);
  EXPECT_EQ(again.holder, "tab-2");
  EXPECT_EQ(again.synced_at, copy.server_updated_at);
}

// What only grows survives any order of merges: the time studied, the later
// extension (which may have reopened the session) and the first end of it;
// a row that had unpushed changes keeps them against a later copy and stays
// to be pushed while the server lacks them.
TEST(SessionMergeRule, UnpushedTimeExtensionsAndFirstEndSurviveALaterCopy) {
  const auto copy = server_copy();  // ended "drained" at 01:30, 2 minutes added, active 60,000
  // The owner matches the one in full_row, so the "u-9" passed to merged below must not appear in
  // the result.
  const auto remote = ReviewSession::from_remote(copy, "u-1");
  struct Case {
    const char* name;
    // Dirty means that the local row has no sync time, so its changes have not reached the server.
    bool dirty;
    int64_t active_ms;
    int32_t extended_minutes;
    std::optional<support::Instant> ended_at;
    std::optional<ReviewSessionEndedBy> ended_by;
    // The expected row: the copy with these.
    int64_t want_active;
    int32_t want_extended;
    std::optional<support::Instant> want_ended_at;
    std::optional<ReviewSessionEndedBy> want_ended_by;
    // False when the merged row still holds something the server lacks, so its sync time has to
    // stay absent.
    bool want_synced;
  };
  const auto drained_at = copy.ended_at;
  const auto drained = ReviewSessionEndedBy::Drained;
  // Ends are compared only when both sides have the same extension: at 2 and 2, the earlier of
  // 01:20 and 01:30 holds. With 7 minutes against 2 the local side decides and the session stays
  // open; with 0 against 2 the copy's end is taken although the local one is earlier. The clean
  // row gives way in full, even with more active time.
  const Case cases[] = {
      {"clean: the copy", false, 90'000, 7, at("2024-03-10T01:10:00Z"), ReviewSessionEndedBy::User, 60'000, 2,
       drained_at, drained, true},
      {"unpushed time", true, 90'000, 2, std::nullopt, std::nullopt, 90'000, 2, drained_at, drained, false},
      {"less time, open: the copy's end", true, 1'000, 2, std::nullopt, std::nullopt, 60'000, 2, drained_at, drained,
       true},
      {"an earlier end holds", true, 1'000, 2, at("2024-03-10T01:20:00Z"), ReviewSessionEndedBy::User, 60'000, 2,
       at("2024-03-10T01:20:00Z"), ReviewSessionEndedBy::User, false},
      {"a later end gives way", true, 1'000, 2, at("2024-03-10T01:40:00Z"), ReviewSessionEndedBy::User, 60'000, 2,
       drained_at, drained, true},
      {"a later extension reopened it", true, 1'000, 7, std::nullopt, std::nullopt, 60'000, 7, std::nullopt,
       std::nullopt, false},
      {"the copy's later extension", true, 1'000, 0, at("2024-03-10T01:20:00Z"), ReviewSessionEndedBy::Timer, 60'000,
       2, drained_at, drained, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = full_row();
    // Five seconds older than the copy, so the copy is the later side in this first merge.
    local.updated_at = copy.updated_at - seconds(5);
    // The value is wrapped in an optional so that both arms of the conditional have a common type
    // with nullopt.
    local.synced_at = c.dirty ? std::nullopt : std::optional(at("2024-03-10T01:20:01Z"));
    local.active_ms = c.active_ms;
    local.extended_minutes = c.extended_minutes;
    local.ended_at = c.ended_at;
    local.ended_by = c.ended_by;
    // Starting from the converted copy means that every field not listed in the case, such as the
    // holder and its time, is expected to come from the server.
    auto want = remote;
    want.active_ms = c.want_active;
    want.extended_minutes = c.want_extended;
    want.ended_at = c.want_ended_at;
    want.ended_by = c.want_ended_by;
    if (!c.want_synced) want.synced_at.reset();
    EXPECT_EQ(merged(local, copy, "u-9"), want);
    // The same rule with equal times: the server's own copy of this change.
    if (!c.dirty) continue;
    // Second pass with equal update times, for dirty rows alone; a clean row's larger values are
    // expected to be lost in the first pass, so it has no part here.
    local.updated_at = copy.updated_at;
    auto same = *merged(local, copy, "u-9");
    // Just these four fields are compared, because with equal times the later holder time wins,
    // 01:05 from the local row, while a later copy brings its own 01:02.
    EXPECT_EQ(std::tie(same.active_ms, same.extended_minutes, same.ended_at, same.ended_by),
              std::tie(want.active_ms, want.extended_minutes, want.ended_at, want.ended_by));
    // Checks presence and not the value: the row may count as synced just when the server already
    // has all that the merge kept.
    EXPECT_EQ(same.synced_at.has_value(), c.want_synced);
  }
}

}  // namespace
}  // namespace kavren::srs::session
