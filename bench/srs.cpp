// Scheduling on a store of a heavy user: 50,000 cards (1,000 of them due,
// 200 never graded) over 2,000 dictionary entries, and 500,000 reviews
// spread over two years, in an encrypted store with a signed-in account.
//
//   grade      grade_card_at, beside the bare UPDATE + INSERT transaction
//   queue      list_cards_for_review, beside the bare SELECT of the due rows,
//              and the whole review_queue (with the pace and the last review)
//   stats      review_stats + review_calendar, beside one bare pass over the reviews
//
// Each reports the median of its repetitions.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "kavren/account.hpp"
#include "kavren/db.hpp"
#include "kavren/dict/store.hpp"
#include "kavren/flash/replicator.hpp"
#include "kavren/models/card.hpp"
#include "kavren/models/columns.hpp"
#include "kavren/models/review.hpp"
#include "kavren/srs/grade.hpp"
#include "kavren/srs/queue.hpp"
#include "kavren/srs/stats.hpp"
#include "support/runtime.hpp"
#include "support/uuid.hpp"
#include "support_testing/must.hpp"

namespace {

namespace fs = std::filesystem;
namespace wire = zintral::api::types;
using kavren::models::card::Card;
using kavren::models::card::CardStatus;
using support::Instant;

constexpr int ENTRIES = 2'000;
constexpr int CARDS = 50'000;
// DUE and NEVER_GRADED_DUE are bounds on the card number n, not row counts. Every tenth card is
// set aside before they are looked at, so of the first 1,000 cards 900 get a past due time, and
// 180 of those have no grading data.
constexpr int DUE = 1'000;
constexpr int NEVER_GRADED_DUE = 200;
constexpr int REVIEWS = 500'000;
constexpr int64_t DAY = 86'400;
const std::string USER = "11111111-1111-4111-8111-111111111111";

using support_testing::must;

// Builds a repeatable id, so that a row can name another one without looking it up. The kind fills
// the first four bytes and n the last four, most significant byte first: uuid_of(2, 5) is
// 00000002-0000-4000-8000-000000000005. A kind per table keeps their ids apart.
std::string uuid_of(uint32_t kind, uint32_t n) {
  std::array<uint8_t, 16> bytes{};
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(kind >> (8 * (3 - i)));
  for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  // Bytes 6 and 8 carry the version (4) and the variant of a UUID; kind and n stay clear of both.
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  return support::Uuid::from_bytes(bytes).to_string();
}

// Entry n of the dictionary, with two senses of one English gloss each. The glosses are numbered n
// * 2 + s, so no two entries share one: entry 3 has gloss 6 and gloss 7.
wire::ModifiedDictionaryEntry entry(int n) {
  wire::ModifiedDictionaryEntry e;
  // The cards point at this same id through uuid_of(1, n % ENTRIES), so the kind here and there
  // must stay equal.
  e.id = must(support::Uuid::parse(uuid_of(1, n)));
  e.lang = wire::ModifiedDictionaryEntryLang::Jpn;
  e.headword = "語" + std::to_string(n);
  e.updated_at = Instant::from_unix(1'700'000'000 + n);
  e.frequency_rank = n;
  wire::DictionaryPronunciation pron;
  pron.reading = "ご" + std::to_string(n);
  e.pronunciations.push_back(pron);
  for (int s = 0; s < 2; ++s) {
    wire::DictionarySense sense;
    sense.pos = "名詞";
    sense.definition = "meaning " + std::to_string(s) + " of entry " + std::to_string(n);
    wire::DictionaryTranslationsValue eng;
    eng.glosses.push_back({{}, {}, "gloss " + std::to_string(n * 2 + s)});
    sense.translations.emplace("eng", eng);
    e.senses.push_back(sense);
  }
  return e;
}

// Both pushes succeed at once and touch neither the pool nor the turns, so the grading figure
// holds no network time.
class NoPushes final : public kavren::flash::replicator::Replicator {
 public:
  support::Result<void> push_dirty_cards(const kavren::KavrenPool&, kavren::CardPushTurns&) const override {
    return support::ok();
  }
  support::Result<void> push_reviewed_cards(const kavren::KavrenPool&, kavren::CardPushTurns&) const override {
    return support::ok();
  }
};

// Owns the directory under root. The destructor's body runs before the members are destroyed, so
// the files are unlinked while the pool still has them open, which POSIX allows. A copy would
// share root, and the first one destroyed would delete the files of both.
struct Store {
  ~Store() { fs::remove_all(root); }
  fs::path root;
  kavren::OpenedStore pool;
  Instant now;
  std::vector<std::string> learning_ids;  // graded, not due
};

// Fills the store in the order the rows refer to each other: account, entries, cards, reviews.
// Everything after the account goes into one transaction, since a commit for each of more than
// 550,000 inserts would take far longer than the benchmarks.
Store build() {
  std::string pattern = (fs::temp_directory_path() / "meklo-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, hence the mutable string.
  fs::path root = ::mkdtemp(pattern.data());
  fs::create_directories(root / "meklo");
  auto pool = must(kavren::db::init_device(root / "meklo", 2));
  const Instant now = Instant::from_unix(1'767'225'600 + 10 * 3'600 + 17 * 60);  // 2026-01-01T10:17Z
  must(kavren::account::create_account(pool, {USER, "bench@example.com", "bench", "token"}));

  Store store{root, pool, now, {}};
  auto conn = must(pool.get());
  auto tx = must(conn->begin());
  for (int n = 0; n < ENTRIES; ++n) must(kavren::dict::create_entry_from_cendra_entry(*conn, entry(n)));

  // The placeholders must match CARD_COLUMNS in number; a new column needs one more here.
  auto cards = must(conn->prepare(fmt::format("INSERT INTO cards ({}) VALUES ({})",
                                              kavren::models::card::CARD_COLUMNS,
                                              "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?")));
  for (int n = 0; n < CARDS; ++n) {
    Card c;
    c.id = uuid_of(2, n);
    c.user_id = USER;
    c.entry_id = uuid_of(1, n % ENTRIES);
    // Cards are added ten minutes apart, from 700 days ago for n = 0 to about 353 days ago for n =
    // 49,999, so none lies in the future.
    c.inserted_at = now - std::chrono::seconds(DAY * 700 - n * 600);
    c.updated_at = c.inserted_at;
    c.synced_at = c.updated_at;
    // Comes first, so it also takes cards from the due and never graded ranges. Card 9 becomes
    // Later, card 19 Known, and so on: 2,500 of each, with no review time set here.
    if (n % 10 == 9) {
      c.status = n % 20 == 19 ? CardStatus::Known : CardStatus::Later;
    } else if (n < NEVER_GRADED_DUE) {
      c.next_review_at = now - std::chrono::seconds(n * 60);
    } else {
      // Stability runs from 1 to 400, difficulty from 1 to 9 and the last review from 1 to 90 days
      // back, so the rows differ in a repeatable way.
      c.stability = 1.0 + (n % 400);
      c.difficulty = 1.0 + (n % 9);
      c.last_reviewed_at = now - std::chrono::seconds(DAY * (1 + n % 90));
      const bool due = n < DUE;
      // Due cards lie 97 seconds apart, the oldest about 27 hours back. The rest fall 1 to 300
      // days ahead: card 1,000 comes up in 101 days.
      c.next_review_at = due ? now - std::chrono::seconds(n * 97) : now + std::chrono::seconds(DAY * (1 + n % 300));
      if (!due) store.learning_ids.push_back(c.id);
    }
    must(kavren::models::card::bind_card(cards, 1, c));
    must(cards.run());
    // SQLite takes new bindings only on a statement that has been reset.
    must(cards.reset());
  }

  auto reviews = must(conn->prepare(fmt::format("INSERT INTO reviews ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                                kavren::models::review::REVIEW_COLUMNS)));
  // The division is in whole numbers: 63,072,000 seconds over 500,000 reviews gives steps of 126
  // seconds, the last review 126 seconds before now.
  for (int n = 0; n < REVIEWS; ++n) {
    // Two years back to now, about 700 a day, the latest ones today.
    const Instant at = now - std::chrono::seconds((REVIEWS - n) * (2 * 365 * DAY / REVIEWS));
    // A card's own reviews are 50,000 numbers apart, about 73 days. Every seventh rating is 1, the
    // others 3. Every third review names a session, and reviews 0 to 49 that do name the same one.
    must(reviews.bind_all(uuid_of(3, n), uuid_of(2, n % CARDS), n % 7 == 0 ? 1 : 3,
                          kavren::models::store_text(at), kavren::models::store_text(at),
                          std::optional<int32_t>(2'000 + n % 9'000), std::string(n % 2 ? "flip" : "type"), USER,
                          n % 3 ? std::optional<std::string>() : std::optional<std::string>(uuid_of(4, n / 50))));
    must(reviews.run());
    must(reviews.reset());
  }
  must(tx.commit());
  // Gives the query planner statistics of the filled tables. It follows the commit, so it sees the
  // rows as the benchmarks will.
  must(conn->execute_batch("ANALYZE"));
  return store;
}

// Built by the first benchmark that asks, before its timed loop, and shared by the rest. What the
// grading benchmarks write stays for those after them, so running a subset changes the data the
// later ones read.
Store& store() {
  static Store s = build();
  return s;
}

// Grades a different card in each iteration, seven seconds after the one before. The runtime, the
// replicator and the detached context are made once, outside the timing.
void BM_GradeCard(benchmark::State& state) {
  auto& s = store();
  auto runtime = must(support::Runtime::create());
  NoPushes replicator;
  kavren::flash::Detached detached{*runtime, s.pool.health().card_pushes(), replicator};
  std::size_t i = 0;
  Instant at = s.now;
  for (auto _ : state) {
    kavren::models::card::KavrenCard ref;
    ref.id = s.learning_ids[i++ % s.learning_ids.size()];
    at = at + std::chrono::seconds(7);
    // i has already moved on here, so the 5th, 10th and every further fifth call passes false.
    auto graded = kavren::srs::grade_card_at(s.pool, detached, {}, ref, i % 5 != 0, {}, at);
    if (!graded) {
      state.SkipWithError(graded.error().full().c_str());
      break;
    }
  }
  // Work still running in the background may use the replicator, a local, so it has to end before
  // this function returns.
  runtime->wait_idle();
}

// The floor: the card update and the review insert alone, in one transaction.
void BM_GradeFloor(benchmark::State& state) {
  auto& s = store();
  std::size_t i = 0;
  Instant at = s.now;
  for (auto _ : state) {
    const std::string& id = s.learning_ids[i++ % s.learning_ids.size()];
    at = at + std::chrono::seconds(7);
    // The check-out of the connection is timed too, as it is in the other bare benchmarks.
    auto conn = must(s.pool.get());
    auto tx = must(conn->begin());
    must(conn->execute(
        "UPDATE cards SET status = ?, next_review_at = ?, stability = ?, difficulty = ?, last_reviewed_at = ?, "
        "updated_at = ?, synced_at = NULL WHERE id = ?",
        "learning", kavren::models::store_text(at + std::chrono::hours(48)), 3.5, 5.5,
        kavren::models::store_text(at), kavren::models::store_text(at), id));
    // A random id, since each repetition starts again with the same cards and a derived one would
    // collide.
    must(conn->execute(fmt::format("INSERT INTO reviews ({}) VALUES (?, ?, ?, ?, NULL, NULL, NULL, ?, NULL)",
                                   kavren::models::review::REVIEW_COLUMNS),
                       support::Uuid::v4().to_string(), id, 3, kavren::models::store_text(at), USER));
    must(tx.commit());
  }
}

// Reads at the fixed time of the store, not the real one, so the due list doesn't depend on the
// day of the run. The counter shows the size of the last list, without which the time says little.
void BM_ListCardsForReview(benchmark::State& state) {
  auto& s = store();
  std::size_t due = 0;
  for (auto _ : state) {
    auto cards = kavren::srs::list_cards_for_review(s.pool, s.now);
    if (!cards) {
      state.SkipWithError(cards.error().full().c_str());
      break;
    }
    due = cards->size();
  }
  state.counters["due_cards"] = static_cast<double>(due);
}

// The whole record the page asks for: the due list, the pace from the last
// 500 reviews and the time of the last one.
void BM_ReviewQueue(benchmark::State& state) {
  auto& s = store();
  const support::ManualClock clock(s.now);
  for (auto _ : state) {
    auto queue = kavren::srs::review_queue(s.pool, clock);
    if (!queue) {
      state.SkipWithError(queue.error().full().c_str());
      break;
    }
    benchmark::DoNotOptimize(queue->cards.data());
  }
}

void BM_SelectDueRows(benchmark::State& state) {
  auto& s = store();
  // Takes the cut-off from the library's own function, so the bare query and the real one agree on
  // which cards are due.
  const std::string cut_off = kavren::models::store_text(kavren::srs::due_cut_off(s.now));
  const std::string sql = fmt::format(
      "SELECT {} FROM cards WHERE user_id = ? AND deleted_at IS NULL AND status = ? AND next_review_at IS NOT NULL "
      "AND next_review_at <= ?",
      kavren::models::card::CARD_COLUMNS);
  for (auto _ : state) {
    auto conn = must(s.pool.get());
    auto rows = must(conn->query_all<Card>(sql, USER, "learning", cut_off));
    benchmark::DoNotOptimize(rows.data());
  }
}

void BM_ReviewStatsAndCalendar(benchmark::State& state) {
  auto& s = store();
  for (auto _ : state) {
    // Both calls share one iteration, so the reported time is their sum.
    auto stats = kavren::srs::stats::review_stats(s.pool, support::system_clock());
    auto calendar = kavren::srs::stats::review_calendar(s.pool, support::system_clock());
    if (!stats || !calendar) {
      state.SkipWithError("statistics failed");
      break;
    }
    benchmark::DoNotOptimize(calendar->days.data());
  }
}

// The floor of the statistics: one bare pass over the user's reviews (each
// of the two operations makes at least one, the statistics two).
void BM_ScanReviews(benchmark::State& state) {
  auto& s = store();
  for (auto _ : state) {
    auto conn = must(s.pool.get());
    benchmark::DoNotOptimize(must(conn->query_one<int64_t>("SELECT count(*) FROM reviews WHERE user_id = ?", USER)));
  }
}

// The fixed count bounds the writes: 200 iterations in 5 repetitions make 1,000 grades. With
// 44,100 ids to choose from, no card comes up twice within a repetition.
BENCHMARK(BM_GradeCard)->Unit(benchmark::kMillisecond)->Iterations(200)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_GradeFloor)->Unit(benchmark::kMillisecond)->Iterations(200)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListCardsForReview)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReviewQueue)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SelectDueRows)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReviewStatsAndCalendar)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ScanReviews)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
