/*
 * Checks how dictionary entries are written to and read from the store. Writing an entry fills its
 * row, a blob and one table for each kind of searchable surface, and the tests read those tables
 * directly to compare ids and counts. Loading goes the other way and must give back the same tree,
 * in the order asked for. Failures are checked as closely as successes: a refused entry may leave
 * no rows and no open transaction of its own, yet must not end one the caller began. The last test
 * attaches cards to loaded entries, which depends on the account that is signed in.
 */
#include "kavren/dict/store.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kavren_testing/entry_fixture.hpp"
#include "kavren/dict/load.hpp"
#include "sqlite/native/connection.hpp"
#include "kavren_testing/store_fixture.hpp"

namespace kavren::dict {
namespace {

using sqlite::native::Connection;
using testing::must;
namespace wire = zintral::api::types;

// An entry with a headword but no spellings, inflections or pronunciations. The number fixes the
// id, so different numbers never collide and the same number twice gives the same uuid, which the
// duplicate test uses.
wire::ModifiedDictionaryEntry small_entry(int n) {
  wire::ModifiedDictionaryEntry e;
  std::array<uint8_t, 16> bytes{};
  // Spread over four bytes, high byte first: 256 gives 1 and 0 in the last two. A single byte
  // would repeat ids within the 2,100 entries of the loading test.
  bytes[12] = static_cast<uint8_t>(n >> 24);
  bytes[13] = static_cast<uint8_t>(n >> 16);
  bytes[14] = static_cast<uint8_t>(n >> 8);
  bytes[15] = static_cast<uint8_t>(n);
  bytes[6] = 0x40;
  e.id = support::Uuid::from_bytes(bytes);
  e.lang = wire::ModifiedDictionaryEntryLang::Jpn;
  e.headword = "語" + std::to_string(n);
  e.updated_at = support::Instant::from_unix(1'700'000'000 + n);
  return e;
}

// A table name cannot be bound as a parameter, so it is formatted into the statement; callers pass
// fixed names only.
int64_t count(Connection& conn, std::string_view table) {
  return must(conn.query_one<int64_t>(fmt::format("SELECT count(*) FROM dict.{}", table)));
}

// Everything an entry writes, so a test can say nothing was left behind.
std::vector<int64_t> counts(Connection& conn) {
  std::vector<int64_t> out;
  // The tests compare these counts by position, so adding or moving a table here changes the
  // meaning of every expected list.
  for (auto t : {"entries", "entry_blobs", "spellings", "inflection_texts", "readings", "inflection_readings"}) {
    out.push_back(count(conn, t));
  }
  return out;
}

class DictStore : public ::testing::Test {
 protected:
  testing::TempDir dir;
  OpenedStore pool = testing::open_store(dir, 2);
};

TEST_F(DictStore, InsertsTheEntryItsSurfacesAndReloadsItsTree) {
  auto conn = must(pool.get());
  // Row 4 is taken, so the entry gets row 5 and the ids 327,680 onwards.
  must(conn->execute("INSERT INTO dict.entries (id, uuid, lang, headword, updated_at) VALUES (4, 'x', 'jpn', 'x', 0)"));

  auto row = must(create_entry_from_cendra_entry(*conn, fixture::modified_entry()));
  EXPECT_EQ(row, (models::Entry{5, std::string(fixture::ENTRY_ID), "jpn", "行く", 1'500'000, 12}));

  using Text = std::tuple<int64_t, std::string>;
  auto spellings = must(conn->query_all<Text>("SELECT id, text FROM dict.spellings"));
  auto inflected = must(conn->query_all<Text>("SELECT id, text FROM dict.inflection_texts"));
  // The rows are read without ORDER BY, so texts and ids are compared as sets and no pairing
  // between them is claimed.
  auto texts = [](const std::vector<Text>& rows) {
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(std::get<1>(r));
    return out;
  };
  // Generic because the row tuples differ in shape; it needs only the id in first place.
  auto ids = [](const auto& rows) {
    std::set<int64_t> out;
    for (const auto& r : rows) out.insert(std::get<0>(r));
    return out;
  };
  EXPECT_EQ(texts(spellings), (std::set<std::string>{"往く", "逝く"}));
  EXPECT_EQ(ids(spellings), (std::set<int64_t>{327'680, 327'681}));
  EXPECT_EQ(texts(inflected), (std::set<std::string>{"行った", "行って", "往った"}));
  EXPECT_EQ(ids(inflected), (std::set<int64_t>{327'680, 327'681, 327'682}));

  // Readings are numbered in pronunciation order; the position counts the
  // pronunciation without a reading.
  using Reading = std::tuple<int64_t, std::string, int64_t, std::string, std::string>;
  // The ids run on without a gap, 327,680 and 327,681, while ゆく keeps position 3, its place in the
  // full list of pronunciations.
  EXPECT_EQ(must(conn->query_all<Reading>(
                "SELECT id, reading, position, romaji, lengthless FROM dict.readings ORDER BY id")),
            (std::vector<Reading>{{327'680, "いく", 0, "iku", "iku"}, {327'681, "ゆく", 3, "yuku", "yuku"}}));
  using InflectionReading = std::tuple<int64_t, std::string, std::string, std::string>;
  // Ordering by reading puts いった before いって, which makes the indexes used below dependable.
  auto inflection_readings = must(conn->query_all<InflectionReading>(
      "SELECT id, reading, romaji, lengthless FROM dict.inflection_readings ORDER BY reading"));
  ASSERT_EQ(inflection_readings.size(), 2u);
  EXPECT_EQ(ids(inflection_readings), (std::set<int64_t>{327'680, 327'681}));
  EXPECT_EQ(std::get<1>(inflection_readings[0]), "いった");
  EXPECT_EQ(std::get<2>(inflection_readings[0]), "itta");
  EXPECT_EQ(std::get<3>(inflection_readings[1]), "itte");

  // The full-text indexes follow through the schema's triggers.
  EXPECT_EQ(must(conn->query_one<int64_t>(
                "SELECT count(*) FROM dict.readings_fts WHERE readings_fts MATCH '\"ゆく\"'")),
            1);

  fixture::expect_tree_eq(must(load_kavren_entry(*conn, 5)), fixture::expected_tree());
  fixture::expect_tree_eq(must(get_entry(pool, fixture::ENTRY_ID)), fixture::expected_tree());
  // Asking for the same row twice must give two equal trees; repeats are not folded into one.
  auto twice = must(load_kavren_entries(*conn, {row, row}));
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0], fixture::expected_tree());
  EXPECT_EQ(twice[1], twice[0]);
}

TEST_F(DictStore, EntryWithoutSurfacesGetsItsRowAndBlobOnly) {
  auto conn = must(pool.get());
  must(create_entry_from_cendra_entry(*conn, small_entry(1)));
  // The blob is written even when there is nothing to index, because loading an entry fails
  // without it.
  EXPECT_EQ(counts(*conn), (std::vector<int64_t>{1, 1, 0, 0, 0, 0}));
}

TEST(SurfaceRows, IdsStayInsideTheEntrysRange) {
  // Each entry owns 65,536 surface ids starting at its row times 65,536. For row 5 that is 327,680
  // to 393,215, and one more would be the first id of row 6.
  auto rows = must(surface_rows(5, std::vector<int>(65'536, 0)));
  EXPECT_EQ(rows.front().first, 327'680);
  EXPECT_EQ(rows.back().first, 393'215);

  auto too_many = surface_rows(5, std::vector<int>(65'537, 0));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().full(), "entry row 5 has 65537 rows in one surface table");

  EXPECT_TRUE(surface_rows(MAX_ENTRY_ROW_ID, std::vector<int>(1, 0)));
  // The highest row is 140,737,488,355,327, and its last surface id is exactly the largest signed
  // 64-bit integer.
  EXPECT_EQ(must(surface_rows(MAX_ENTRY_ROW_ID, std::vector<int>(65'536, 0))).back().first, INT64_MAX);
  // One surface row is enough to be refused, so the row number itself is checked and not just the
  // number of rows.
  auto overflow = surface_rows(MAX_ENTRY_ROW_ID + 1, std::vector<int>(1, 0));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().full(), "entry row 140737488355328 is beyond the range of surface ids");
}

TEST_F(DictStore, FailedInsertLeavesNothingBehind) {
  auto conn = must(pool.get());
  // The count also serves as the number of the entry, so calling this twice with the same count
  // builds two entries with one uuid.
  auto with_spellings = [](size_t n) {
    auto e = small_entry(static_cast<int>(n));
    for (size_t i = 0; i < n; ++i) e.spellings.push_back({0, {}, "l", {}, "s" + std::to_string(i)});
    return e;
  };
  // The largest number of spellings allowed must succeed, which places the refusal exactly between
  // 65,536 and 65,537.
  auto stored = must(create_entry_from_cendra_entry(*conn, with_spellings(65'536)));
  EXPECT_EQ(count(*conn, "spellings"), 65'536);
  const auto before = counts(*conn);

  struct Case {
    std::string name;
    std::function<support::Result<models::Entry>()> insert;
    std::string error;
  };
  // A failed insert would have taken the row after the stored one, hence stored.id + 1 in the
  // messages. The last case repeats the stored uuid with an allowed number of spellings, so it
  // fails on uniqueness alone.
  const Case cases[] = {
      {"too many spellings, bare insert", [&] { return insert_entry_from_cendra_entry(*conn, with_spellings(65'537)); },
       fmt::format("entry row {} has 65537 rows in one surface table", stored.id + 1)},
      {"too many spellings, wrapper", [&] { return create_entry_from_cendra_entry(*conn, with_spellings(65'537)); },
       fmt::format("entry row {} has 65537 rows in one surface table", stored.id + 1)},
      {"uuid already stored", [&] { return create_entry_from_cendra_entry(*conn, with_spellings(65'536)); },
       "UNIQUE constraint failed: entries.uuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = c.insert();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full(), c.error);
    // Compares all six tables, since rows written before the failure must be gone as well.
    EXPECT_EQ(counts(*conn), before);
    EXPECT_FALSE(conn->in_transaction());
  }
}

TEST_F(DictStore, RowIdsBeyondTheSurfaceRangeAreRefused) {
  auto conn = must(pool.get());
  // Takes the highest usable row by hand. SQLite then gives the next insert the row one above it,
  // whose surface ids would no longer fit in 64 bits.
  must(conn->execute("INSERT INTO dict.entries (id, uuid, lang, headword, updated_at) VALUES (?, 'x', 'jpn', 'x', 0)",
                     MAX_ENTRY_ROW_ID));
  auto failed = create_entry_from_cendra_entry(*conn, small_entry(1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "entry row 140737488355328 is beyond the range of surface ids");
  // The one row counted is the one inserted by hand, which has no blob.
  EXPECT_EQ(counts(*conn), (std::vector<int64_t>{1, 0, 0, 0, 0, 0}));
}

TEST_F(DictStore, ReplacingAnEntryMovesItsSurfaces) {
  auto conn = must(pool.get());
  // With nothing to delete, replacing works as a plain insert.
  auto first = must(delete_and_create_entry_from_cendra_entry(*conn, fixture::modified_entry()));  // not stored yet
  // Takes the row after the first entry. Without it the deleted row would have been the highest,
  // and SQLite could hand out the same id again, so the check for a new id would prove nothing.
  must(create_entry_from_cendra_entry(*conn, small_entry(2)));
  auto changed = fixture::modified_entry();
  changed.headword = "逝く";
  changed.spellings.resize(1);
  auto second = must(delete_and_create_entry_from_cendra_entry(*conn, changed));
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(second.headword, "逝く");
  EXPECT_EQ(count(*conn, "entries"), 2);
  // Shifting a surface id right by 16 bits gives back its entry row, so this counts what the old
  // row still owns: nothing, while the new row owns the one spelling kept.
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM dict.spellings WHERE id >> 16 = ?", first.id)), 0);
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM dict.spellings WHERE id >> 16 = ?", second.id)), 1);
  EXPECT_EQ(must(get_entry(pool, fixture::ENTRY_ID)).headword, "逝く");
}

TEST_F(DictStore, InsideTheCallersTransactionAFailureUndoesOnlyItsEntry) {
  auto conn = must(pool.get());
  auto tx = must(conn->begin());
  must(create_entry_from_cendra_entry(*conn, small_entry(1)));
  auto bad = small_entry(2);
  bad.spellings.assign(65'537, wire::DictionarySpelling{});
  // Distinct texts leave the number of spellings as the only reason to fail.
  for (size_t i = 0; i < bad.spellings.size(); ++i) bad.spellings[i].text = std::to_string(i);
  EXPECT_FALSE(create_entry_from_cendra_entry(*conn, bad));
  // The failure must not close the transaction the caller began; the commit below still has to
  // keep the first entry, and only that one.
  EXPECT_TRUE(conn->in_transaction());
  must(tx.commit());
  EXPECT_EQ(counts(*conn), (std::vector<int64_t>{1, 1, 0, 0, 0, 0}));
}

TEST_F(DictStore, LoadsManyEntriesInTheOrderGiven) {
  auto conn = must(pool.get());
  EXPECT_TRUE(must(load_kavren_entries(*conn, {})).empty());

  std::vector<models::Entry> rows;
  // One transaction around the whole loop saves a separate commit for each of the 2,100 inserts.
  auto tx = must(conn->begin());
  for (int i = 0; i < 2'100; ++i) rows.push_back(must(create_entry_from_cendra_entry(*conn, small_entry(i))));
  must(tx.commit());
  // Reversed so that trees returned in row order would fail the comparison.
  std::reverse(rows.begin(), rows.end());
  auto trees = must(load_kavren_entries(*conn, rows));
  ASSERT_EQ(trees.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(trees[i].id, rows[i].uuid);

  must(conn->execute("DELETE FROM dict.entry_blobs WHERE entry_id = ?", rows[1].id));
  // The first entry still has its blob, but one missing blob fails the whole call instead of
  // returning a shorter list.
  auto missing = load_kavren_entries(*conn, {rows[0], rows[1]});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "missing blob for entry " + rows[1].uuid);
  // Loading by row reports the same gap differently: a general not-found error instead of one that
  // names the uuid.
  auto single = load_kavren_entry(*conn, rows[1].id);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().full(), "Record not found");

  auto unknown = get_entry(pool, "00000000-0000-4000-8000-00000000ffff");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().full(), "Record not found");
}

TEST_F(DictStore, AttachesTheCurrentUsersLiveCards) {
  auto conn = must(pool.get());
  std::vector<models::Entry> rows;
  for (int i = 0; i < 3; ++i) rows.push_back(must(create_entry_from_cendra_entry(*conn, small_entry(i))));
  // A card without a user is a guest's card, and one with a deletion time is no longer live.
  auto card = [&](std::string_view id, std::optional<std::string> user, const models::Entry& entry,
                  std::optional<std::string> deleted) {
    must(conn->execute(
        "INSERT INTO cards (id, user_id, entry_id, target_lang, inserted_at, updated_at, deleted_at, notes, status) "
        "VALUES (?, ?, ?, 'jpn', '2025-03-01 08:15:30.250+00:00', '2025-03-01 08:15:30+00:00', ?, 'n', 'later')",
        id, user, entry.uuid, deleted));
  };
  card("guest-0", std::nullopt, rows[0], std::nullopt);
  card("guest-1-deleted", std::nullopt, rows[1], "2025-03-02 00:00:00+00:00");
  card("user-1", "u1", rows[1], std::nullopt);
  card("other-2", "u2", rows[2], std::nullopt);

  auto entries = must(load_kavren_entries(*conn, rows));
  // Attaching must also clear a card that no longer applies; without this one planted, the empty
  // result for the third entry would not show that.
  entries[2].card = models::KavrenEntryCard{"stale", "known", {}, {}, {}, {}, {}};
  must(attach_cards_to_entries(pool, entries));
  ASSERT_TRUE(entries[0].card);
  // The seconds and the 250 ms come from inserted_at, 2025-03-01 08:15:30.250; updated_at was
  // stored without a fraction, so mixing up the two would show.
  EXPECT_EQ(*entries[0].card, (models::KavrenEntryCard{"guest-0", "later", support::Instant::from_unix(1'740'816'930, 250'000'000),
                                                       "n", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(entries[1].card);
  EXPECT_FALSE(entries[2].card);

  // An account row makes u1 the current user. On the next call the guest's card leaves the first
  // entry and u1's card appears on the second, while the card of u2 stays hidden throughout.
  must(conn->execute("INSERT INTO accounts (user_id, email, token) VALUES ('u1', 'a@example.com', 't')"));
  must(attach_cards_to_entries(pool, entries));
  EXPECT_FALSE(entries[0].card);
  ASSERT_TRUE(entries[1].card);
  EXPECT_EQ(entries[1].card->id, "user-1");
  EXPECT_FALSE(entries[2].card);
}

}  // namespace
}  // namespace kavren::dict
