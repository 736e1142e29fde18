// The sync workers against the development server on loopback: the three
// pulls of 10,000 cards, 50,000 reviews and 2,000 sessions into an empty
// encrypted store, beside their floor (the same pages fetched with plain
// libcurl and the same rows written by bare INSERT transactions), and the
// pushes of 1,000 dirty cards and 10,000 dirty reviews. The pull's figure
// is printed beside its floor with their ratio, and split by feed; the
// review pull's time in the store's syncs (its durable commits) is told
// apart from the rest.
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "devserver_process.hpp"
#include "kavren/account.hpp"
#include "kavren/db.hpp"
#include "kavren/flash/pull_worker.hpp"
#include "kavren/flash/push_worker.hpp"
#include "kavren/flash/replicator.hpp"
#include "kavren/flash/review_pull_worker.hpp"
#include "kavren/flash/review_push_worker.hpp"
#include "kavren/flash/session_pull_worker.hpp"
#include "kavren/flash/session_push_worker.hpp"
#include "kavren/models/card.hpp"
#include "kavren/models/columns.hpp"
#include "kavren/models/review.hpp"
#include "kavren/models/review_session.hpp"
#include "kavren_testing/test_pass.hpp"
#include "percentile.hpp"
#include "support/clock.hpp"
#include "support/uuid.hpp"
#include "support_testing/temp_dir.hpp"
#include "verdict.hpp"
#include "zintral/endpoints.hpp"
#include "zintral_testing/client_fixture.hpp"
#include "zintral_testing/fake_server.hpp"

// Every sync the store makes (the database library's only one is
// fdatasync): time and count, for the split of a pull.
namespace {
// Running totals for the whole process, never reset: a reader takes the difference of two
// readings. They are atomic because a sync may come from more than one thread.
std::atomic<int64_t> synced_ns{0};
std::atomic<int64_t> syncs{0};
}  // namespace

// Takes the place of the C library's function for the dynamically linked callers in this process,
// the database library among them. It passes the descriptor and the result through unchanged and
// only adds to the two totals.
extern "C" int fdatasync(int fd) {
  using Real = int (*)(int);
  // RTLD_NEXT finds the next definition after this one; a call by plain name would come back here
  // without end. The static is looked up once, even when threads arrive together.
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fdatasync"));
  const auto start = std::chrono::steady_clock::now();
  const int rc = real(fd);
  synced_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  ++syncs;
  return rc;
}

namespace {

namespace card = kavren::models::card;
namespace review = kavren::models::review;
namespace review_session = kavren::models::review_session;

constexpr int CARDS = 10'000;
constexpr int REVIEWS = 50'000;
constexpr int SESSIONS = 2'000;
constexpr int PUSHED_CARDS = 1'000;
constexpr int PUSHED_REVIEWS = 10'000;

// Ends the process at once, so a failed step can't lead to printed figures.
void fail(const support::Error& e) {
  fmt::print(stderr, "{}\n", e.full());
  std::abort();
}
// Gives the value of a result or ends the process. Taking the result by value lets the value be
// moved out, which also serves types that can't be copied.
template <class T>
T must(support::Result<T> r) {
  if (!r) fail(r.error());
  return std::move(*r);
}
// A result without a value has nothing to dereference, so it needs its own overload; being no
// template, it wins over the one above.
inline void must(support::Result<void> r) {
  if (!r) fail(r.error());
}

// What a store needs to act as a signed-in user: the token and address from the sign-in, and the
// id the server gives for that token.
struct Account {
  std::string token;
  std::string user_id;
  std::string email;
};

// A store of the account's with `cards` dirty cards, `reviews` dirty reviews
// spread over them and `sessions` dirty sessions.
kavren::OpenedStore dirty_store(const support_testing::TempDir& dir, const Account& a, int cards, int reviews,
                                int sessions) {
  auto pool = must(kavren::db::init_device(dir.path(), 2));
  must(kavren::account::create_account(pool, {a.user_id, a.email, "bench", a.token}));
  auto conn = must(pool.get());
  const support::Instant t0 = support::system_clock().now();
  // One transaction for the whole fill: the largest, 62,000 rows, would otherwise need a commit
  // for each. A failed insert leaves the lambda through TRY and ends the run in must.
  must(conn->transaction([&](sqlite::native::Connection& tx) -> support::Result<void> {
    std::vector<std::string> card_ids;
    for (int i = 0; i < cards; ++i) {
      // Nothing sets synced_at on the rows made here; that is what keeps them dirty for the push
      // workers.
      card::Card c = card::new_card(support::ManualClock(t0));
      c.user_id = a.user_id;
      c.entry_id = support::Uuid::v4().to_string();
      c.accepted_answers = card::AcceptedAnswers{{"neko", "cat"}};
      c.notes = "a note long enough to look like one a reader writes";
      c.original_sentence = "猫が好きです。";
      c.stability = 3.25;
      c.difficulty = 5.5;
      c.last_reviewed_at = t0;
      TRY(card::insert_card(tx, c));
      card_ids.push_back(c.id);
    }
    std::vector<std::string> session_ids;
    for (int i = 0; i < sessions; ++i) {
      review_session::ReviewSession s;
      s.id = support::Uuid::v4().to_string();
      s.user_id = a.user_id;
      // Sessions follow each other a minute apart and last a minute. With 2,000 of them the first
      // starts 2,000 minutes before t0 and the last ends at t0, so none reaches into the future as
      // long as sessions is at most SESSIONS.
      s.started_at = t0 - std::chrono::minutes(SESSIONS - i);
      s.started_local_date = support::Date{2025, 6, 1};
      s.planned_cards = 20;
      s.updated_at = s.started_at;
      s.ended_at = s.started_at + std::chrono::minutes(1);
      s.ended_by = review_session::ReviewSessionEndedBy::Drained;
      TRY(review_session::insert_session(tx, s));
      session_ids.push_back(s.id);
    }
    for (int i = 0; i < reviews; ++i) {
      // Each review is a second older than the one before, so 50,000 of them span about 14 hours
      // and no two share a time.
      review::Review r = review::new_review(support::ManualClock(t0 - std::chrono::seconds(i)));
      // The reviews go round the cards: 50,000 over 10,000 cards gives five each. Without cards
      // the remainder would divide by zero, so a random id is used.
      r.card_id = card_ids.empty() ? support::Uuid::v4().to_string() : card_ids[static_cast<size_t>(i) % card_ids.size()];
      r.rating = 1 + i % 4;
      r.user_id = a.user_id;
      r.duration_ms = 1200;
      r.mode = "type";
      // With 2,000 sessions each gets 25 of the 50,000 reviews; with none the field stays unset.
      if (!session_ids.empty()) r.session_id = session_ids[static_cast<size_t>(i) % session_ids.size()];
      TRY(review::insert_review(tx, r));
    }
    return support::ok();
  }));
  return pool;
}

// The members are built in the order they need each other: the directory, the server in it, the
// client on the server's port. They are destroyed in reverse, so the server is gone before its
// directory is. Keep that order when adding members.
struct Running {
  support_testing::TempDir data{"bench-sync-server"};
  devserver_testing::DevserverProcess server{data.path()};
  zintral_testing::ClientFixture client{server.port(), 1.0};
  Account pulled;  // whose feeds hold the pulled rows
  Account pushing;

  // get_account takes no client, so it goes through the one the fixture has set up; this can run
  // only after the client member exists.
  Account sign_in(const std::string& email) {
    Account a;
    a.email = email;
    a.token = devserver_testing::sign_in(server, email);
    a.user_id = must(zintral::get_account({a.token})).id.to_string();
    return a;
  }

  // Signs in two accounts, so that what the push benchmarks send never lands in the feeds the
  // pulls read and count.
  Running() {
    pulled = sign_in(fmt::format("bench-pull-{}@meklo.test", ::getpid()));
    pushing = sign_in(fmt::format("bench-push-{}@meklo.test", ::getpid()));
    // The feeds are filled by the push workers themselves.
    support_testing::TempDir seed{"bench-sync-seed"};
    // Holds exactly the rows the pulls later expect; the checks against CARDS, REVIEWS and
    // SESSIONS depend on these counts. The seed store goes away with the constructor, as only the
    // server's copy is needed.
    auto pool = dirty_store(seed, pulled, CARDS, REVIEWS, SESSIONS);
    must(kavren::flash::push_worker::run(kavren::testing::TestPass(pool, kavren::testing::TestPass::as(pool, pulled.token), support::system_clock())));
    must(kavren::flash::review_push_worker::run(kavren::testing::TestPass(pool, kavren::testing::TestPass::as(pool, pulled.token), support::system_clock())));
    must(kavren::flash::session_push_worker::run(kavren::testing::TestPass(pool, kavren::testing::TestPass::as(pool, pulled.token), support::system_clock())));
  }
};

// Started and filled by the first benchmark that calls it. The callers do so before their loops,
// which keeps the long fill out of the figures.
Running& running() {
  static Running r;
  return r;
}

// An empty encrypted store of the account, opened outside the timing.
struct EmptyStore {
  // Declared before the pool, which opens its files in it; the pool is thus closed before the
  // directory is removed.
  support_testing::TempDir dir{"bench-sync-store"};
  kavren::OpenedStore pool;
  kavren::models::account::Account account;
  explicit EmptyStore(const Account& a) : pool(must(kavren::db::init_device(dir.path(), 2))) {
    account = must(kavren::account::create_account(pool, {a.user_id, a.email, "bench", a.token}));
  }
};

// A table name can't be bound as a parameter, so it is put into the text; the callers pass fixed
// names.
int64_t rows_of(const kavren::KavrenPool& pool, std::string_view table) {
  auto conn = must(pool.get());
  return must(conn->query_one<int64_t>(fmt::format("SELECT count(*) FROM {}", table)));
}

// Milliseconds of each iteration, by name, for the medians printed at the end.
std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> by_name;
  return by_name;
}

// A name without samples gives 0. With three iterations the index is 0.5 * 2 + 0.5 = 1.5, cut to
// 1: the middle one after sorting.
double median_of(const std::string& name) { return percentile(samples()[name], 0.5); }

// Runs the three pull workers one after another, each on a store that holds nothing but the
// account. The timestamps between them give the split by feed, and the first and last give the
// whole.
void PullIntoEmptyStore(benchmark::State& state) {
  auto& r = running();
  using ms = std::chrono::duration<double, std::milli>;
  for (auto _ : state) {
    // Opening the encrypted store derives its keys, which is no part of a pull, so it happens
    // while the timer stands.
    state.PauseTiming();
    auto store = std::make_unique<EmptyStore>(r.pulled);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    must(kavren::flash::pull_worker::run(kavren::testing::TestPass(store->pool, store->account, support::system_clock()), std::nullopt));
    const auto t1 = std::chrono::steady_clock::now();
    // Read right before the review pull, so the differences taken after it count the syncs made
    // during that pull and not those of the cards.
    const int64_t synced_before = synced_ns, syncs_before = syncs;
    must(kavren::flash::review_pull_worker::run(kavren::testing::TestPass(store->pool, store->account, support::system_clock()), std::nullopt));
    const auto review_syncs = syncs - syncs_before;
    const auto review_synced = ms(std::chrono::nanoseconds(synced_ns - synced_before)).count();
    const auto t2 = std::chrono::steady_clock::now();
    must(kavren::flash::session_pull_worker::run(kavren::testing::TestPass(store->pool, store->account, support::system_clock()), std::nullopt));
    const auto t3 = std::chrono::steady_clock::now();
    state.PauseTiming();
    // A pull that stopped early would look fast, so a wrong count fails the benchmark before its
    // time is stored.
    if (rows_of(store->pool, "cards") != CARDS || rows_of(store->pool, "reviews") != REVIEWS ||
        rows_of(store->pool, "review_sessions") != SESSIONS) {
      state.SkipWithError("the store did not receive every row");
      break;
    }
    // Samples gather over all iterations for the medians, while each counter below is overwritten
    // and ends up with the last iteration's value.
    samples()["pull"].push_back(ms(t3 - t0).count());
    samples()["cards"].push_back(ms(t1 - t0).count());
    samples()["reviews"].push_back(ms(t2 - t1).count());
    samples()["reviews_synced"].push_back(review_synced);
    // What is left of the wall time once the syncs are taken off: a pull of 900 ms with 600 ms in
    // syncs would give 300.
    samples()["reviews_rest"].push_back(ms(t2 - t1).count() - review_synced);
    samples()["sessions"].push_back(ms(t3 - t2).count());
    state.counters["cards_ms"] = ms(t1 - t0).count();
    state.counters["reviews_ms"] = ms(t2 - t1).count();
    state.counters["reviews_sync_ms"] = review_synced;
    state.counters["reviews_syncs"] = static_cast<double>(review_syncs);
    state.counters["sessions_ms"] = ms(t3 - t2).count();
    // Closed and deleted while the timer still stands.
    store.reset();
    state.ResumeTiming();
  }
}

// The floor: the same pages over plain libcurl, parsed into a DOM, and their
// rows written with one prepared INSERT per table in one transaction a page.
size_t to_string(char* data, size_t size, size_t count, void* out) {
  // libcurl may hand over a body in several pieces, so each is added to the end.
  static_cast<std::string*>(out)->append(data, size * count);
  // Any number other than the bytes given makes libcurl fail the transfer.
  return size * count;
}

template <class Write>
void walk_raw(CURL* curl, const std::string& base, const std::string& path, const std::string& token,
              Write&& write) {
  // Walks one feed from its first page to its last. Each page's entries go to write before the
  // next page is asked for, so the store and the network take turns.
  const std::string auth = "Authorization: Bearer " + token;
  // libcurl keeps a pointer to the list, not a copy, so it is freed only after the last request.
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  std::string after;
  // The first request has no cursor. Each answer's metadata.after becomes the next one's, and an
  // absent or null value ends the walk, so at least one page is always fetched.
  do {
    std::string body;
    const std::string url = base + "/" + path + (after.empty() ? "" : "?after=" + after);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, to_string);
    // body is new for each page, so its address has to be set again each time.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl) != CURLE_OK) std::abort();
    auto page = nlohmann::json::parse(body);
    write(page["entries"]);
    auto next = page["metadata"].find("after");
    after = next == page["metadata"].end() || next->is_null() ? "" : next->get<std::string>();
  } while (!after.empty());
  curl_slist_free_all(headers);
}

// Turns a field into what is bound: nothing for an absent or null one, the bare characters for a
// string, JSON text for the rest. A stability of 3.25 becomes the text 3.25, which SQLite turns
// back into a number in a numeric column, and a list keeps its JSON form.
std::optional<std::string> text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A null key binds the owner's user id.
void insert_page(sqlite::native::Connection& conn, std::string_view sql, const nlohmann::json& entries,
                 const std::vector<const char*>& keys, const std::string& user_id) {
  // One transaction and one prepared statement for the page, run once per entry; an empty page
  // writes nothing.
  must(conn.transaction([&](sqlite::native::Connection& tx) -> support::Result<void> {
    auto st = TRY(tx.prepare(sql));
    for (const auto& e : entries) {
      for (size_t i = 0; i < keys.size(); ++i) {
        // SQLite counts parameters from 1. The keys must stand in the order of the statement's
        // placeholders, because only the position ties the two together.
        TRY(st.bind(static_cast<int>(i + 1), keys[i] ? text(e, keys[i]) : std::optional<std::string>(user_id)));
      }
      TRY(st.run());
      TRY(st.reset());
    }
    return support::ok();
  }));
}

void PullFloorPlainCurlAndInserts(benchmark::State& state) {
  auto& r = running();
  const std::string base = r.client.api_base();
  // One handle serves all pages and feeds, so libcurl can reuse its connection.
  CURL* curl = curl_easy_init();
  // The API host resolves to loopback as for the client.
  curl_slist* resolve =
      curl_slist_append(nullptr, fmt::format("{}:{}:127.0.0.1", zintral_testing::API_HOST, r.server.port()).c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<EmptyStore>(r.pulled);
    // Checked out before the timing and kept for all three feeds. The optional allows it to be
    // given back before the rows are counted and the store is closed.
    std::optional<sqlite::native::PooledConnection> held(must(store->pool.get()));
    auto& conn = *held;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    // updated_at is listed twice on purpose: the second one fills synced_at, so the pulled cards
    // don't count as dirty.
    walk_raw(curl, base, "cards/modifications", r.pulled.token, [&](const nlohmann::json& entries) {
      insert_page(*conn,
                  "INSERT INTO cards (id, entry_id, target_lang, next_review_at, inserted_at, updated_at, "
                  "synced_at, notes, original_url, original_page_title, original_sentence, stability, difficulty, "
                  "last_reviewed_at, status, accepted_answers, user_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                  "?, ?, ?, ?, ?)",
                  entries,
                  {"id", "entry_id", "target_lang", "next_review_at", "inserted_at", "updated_at", "updated_at",
                   "notes", "original_url", "original_page_title", "original_sentence", "stability", "difficulty",
                   "last_reviewed_at", "status", "accepted_answers", nullptr},
                  r.pulled.user_id);
    });
    // An id that comes up again in the feed is passed over instead of failing the page.
    walk_raw(curl, base, "reviews/modifications", r.pulled.token, [&](const nlohmann::json& entries) {
      insert_page(*conn,
                  "INSERT INTO reviews (id, card_id, rating, reviewed_at, synced_at, duration_ms, mode, user_id, "
                  "session_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING",
                  entries,
                  {"id", "card_id", "rating", "reviewed_at", "updated_at", "duration_ms", "mode", nullptr,
                   "session_id"},
                  r.pulled.user_id);
    });
    // An explicit NULL would bypass a column's default, so COALESCE puts in 0 or an empty list
    // where the feed has no value. Here synced_at comes from server_updated_at, a field of its
    // own.
    walk_raw(curl, base, "reviews/sessions/modifications", r.pulled.token, [&](const nlohmann::json& entries) {
      insert_page(*conn,
                  "INSERT INTO review_sessions (id, user_id, started_at, started_local_date, utc_offset_minutes, "
                  "surface, budget_minutes, extended_minutes, planned_cards, queue_ids, holder, holder_seen_at, "
                  "active_ms, ended_at, ended_by, updated_at, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, "
                  "COALESCE(?, 0), ?, COALESCE(?, '[]'), ?, ?, COALESCE(?, 0), ?, ?, ?, ?)",
                  entries,
                  {"id", nullptr, "started_at", "started_local_date", "utc_offset_minutes", "surface",
                   "budget_minutes", "extended_minutes", "planned_cards", "queue_ids", "holder", "holder_seen_at",
                   "active_ms", "ended_at", "ended_by", "updated_at", "server_updated_at"},
                  r.pulled.user_id);
    });
    const auto end = std::chrono::steady_clock::now();
    state.PauseTiming();
    // Gives the connection back first: rows_of checks out its own, and the store is closed further
    // down.
    held.reset();
    if (rows_of(store->pool, "cards") != CARDS || rows_of(store->pool, "reviews") != REVIEWS ||
        rows_of(store->pool, "review_sessions") != SESSIONS) {
      state.SkipWithError("the floor did not write every row");
      break;
    }
    samples()["floor"].push_back(std::chrono::duration<double, std::milli>(end - start).count());
    store.reset();
    state.ResumeTiming();
  }
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
}

// One store serves all iterations. After each push the cards are made dirty again outside the
// timing, so every iteration sends the same 1,000.
void PushDirtyCards(benchmark::State& state) {
  auto& r = running();
  support_testing::TempDir dir{"bench-sync-push-cards"};
  auto pool = dirty_store(dir, r.pushing, PUSHED_CARDS, 0, 0);
  for (auto _ : state) {
    must(kavren::flash::push_worker::run(kavren::testing::TestPass(pool, kavren::testing::TestPass::as(pool, r.pushing.token), support::system_clock())));
    state.PauseTiming();
    const auto left = must(kavren::flash::push_worker::list_cards_to_push(pool, r.pushing.token)).size();
    // Both must hold: all cards are still in the store, and none is left waiting for the server's
    // confirmation.
    if (rows_of(pool, "cards") != PUSHED_CARDS || left != 0) {
      state.SkipWithError(fmt::format("{} cards were not confirmed", left).c_str());
      break;
    }
    // Dirty again, with a later change time so that the server takes it.
    auto conn = must(pool.get());
    must(conn->execute("UPDATE cards SET synced_at = NULL, updated_at = ?",
                       kavren::models::store_text(support::system_clock().now())));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * PUSHED_CARDS);
}

// The reviews spread over 100 cards, 100 to each. From the second iteration on the server is sent
// reviews it already has, since only synced_at is cleared between them.
void PushDirtyReviews(benchmark::State& state) {
  auto& r = running();
  support_testing::TempDir dir{"bench-sync-push-reviews"};
  auto pool = dirty_store(dir, r.pushing, 100, PUSHED_REVIEWS, 0);
  {
    // The cards come out of dirty_store dirty as well; marking them synced leaves only reviews to
    // push. The block returns the connection to the pool before the loop.
    auto conn = must(pool.get());
    must(conn->execute_batch("UPDATE cards SET synced_at = updated_at"));
  }
  for (auto _ : state) {
    must(kavren::flash::review_push_worker::run(kavren::testing::TestPass(pool, kavren::testing::TestPass::as(pool, r.pushing.token), support::system_clock())));
    state.PauseTiming();
    if (!must(kavren::flash::review_push_worker::list_reviews_to_push(pool, r.pushing.token)).empty()) {
      state.SkipWithError("a review was not confirmed");
      break;
    }
    auto conn = must(pool.get());
    must(conn->execute_batch("UPDATE reviews SET synced_at = NULL"));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * PUSHED_REVIEWS);
}

// A change of 3,000 cards with the server 50 ms away: how long the pass's
// card push holds back the pull of the other devices' changes, beside the
// same requests sent straight through the client one at a time and a few at
// once. Runs last: its client fixtures leave the process's client
// pointing nowhere.
constexpr int BULK_CARDS = 3'000;
// Slept once per request, so it stands for the whole round trip and not for one direction.
constexpr auto LATENCY = std::chrono::milliseconds(50);

// Stands between the client and the development server: waits, forwards the request and hands back
// the status and body. The relay comes before the client, which needs its port.
struct DelayingRelay {
  zintral_testing::FakeServer relay;
  zintral_testing::ClientFixture client{relay.port(), 1.0};

  // The handler keeps a reference to the server, which therefore has to outlive this object.
  explicit DelayingRelay(const devserver_testing::DevserverProcess& server) {
    relay.set_default([&server](const zintral_testing::RecordedRequest& r) {
      std::this_thread::sleep_for(LATENCY);
      httplib::Headers headers;
      for (const auto& [name, value] : r.headers) {
        // Only the authorization goes along, in either spelling; the forwarding client makes the
        // other headers for its own connection.
        if (name == "Authorization" || name == "authorization") headers.emplace(name, value);
      }
      auto raw = server.raw();
      httplib::Result res = r.method == "PUT"      ? raw.Put(r.target, headers, r.body, "application/json")
                            : r.method == "DELETE" ? raw.Delete(r.target, headers)
                            : r.method == "GET"    ? raw.Get(r.target, headers)
                                                   : raw.Post(r.target, headers, r.body, "application/json");
      // No answer from the server becomes a 502, so the client sees a failed request and not a
      // dropped connection.
      if (!res) return zintral_testing::Answer::json(502, "{}");
      return zintral_testing::Answer::json(static_cast<uint16_t>(res->status), res->body);
    });
  }
};

// Only the first push is in the timed loop. The push beside another one and the bare requests are
// timed by hand and reported as counters, so all figures come from the same cards and the same
// delay.
void BulkChangeAtLatency(benchmark::State& state) {
  // A server of its own: the pulls' fill of the shared one is not needed.
  support_testing::TempDir data{"bench-sync-bulk-server"};
  devserver_testing::DevserverProcess server{data.path()};
  Account a;
  {
    // Signs in without the delay. The block ends this fixture before the relay's own takes over
    // the process's client.
    zintral_testing::ClientFixture direct{server.port(), 1.0};
    a.email = fmt::format("bench-bulk-{}@meklo.test", ::getpid());
    a.token = devserver_testing::sign_in(server, a.email);
    a.user_id = must(zintral::get_account({a.token})).id.to_string();
  }
  DelayingRelay relay(server);
  support_testing::TempDir dir{"bench-sync-bulk"};
  auto pool = dirty_store(dir, a, BULK_CARDS, 0, 0);
  // Taken before the push empties the list, as the bare requests send these cards again.
  const auto cards = must(kavren::flash::push_worker::list_cards_to_push(pool, a.token));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    must(kavren::flash::push_worker::run(kavren::testing::TestPass(pool, kavren::testing::TestPass::as(pool, a.token), support::system_clock())));
    const auto t1 = std::chrono::steady_clock::now();
    state.counters["pull_starts_after_s"] = std::chrono::duration<double>(t1 - t0).count();
  }
  const auto left = must(kavren::flash::push_worker::list_cards_to_push(pool, a.token)).size();
  if (left != 0) state.SkipWithError(fmt::format("{} cards were not confirmed", left).c_str());
  // The same change pushed after it was made (the window's push) when the
  // pass begins: the pass leaves those cards to it and goes on to its pull.
  {
    auto conn = must(pool.get());
    must(conn->execute_batch("UPDATE cards SET synced_at = NULL"));
  }
  // Plays the window's push, on a thread of its own and through the same pool.
  std::thread beside([&] { must(kavren::flash::push_worker::run(kavren::testing::TestPass(pool, kavren::testing::TestPass::as(pool, a.token), support::system_clock()))); });
  // A head start, so that the other push has its cards in hand when the pass looks for unclaimed
  // ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto p0 = std::chrono::steady_clock::now();
  must(kavren::flash::push_worker::run(kavren::testing::TestPass(pool, kavren::testing::TestPass::as(pool, a.token), support::system_clock()), kavren::flash::push_worker::Cards::Unclaimed));
  state.counters["pull_beside_a_change_push_starts_after_s"] =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();
  // Waits for the other push to end, so its requests don't slow the bare ones; the thread also
  // uses locals of this function.
  beside.join();
  // The floor: the same requests and nothing else.
  const auto bare = [&](size_t at_once) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t t = 0; t < at_once; ++t) {
      threads.emplace_back([&, t] {
        // Thread t takes cards t, t + at_once and so on, so the threads share no counter and no
        // card. Four threads get 750 of the 3,000 each.
        for (size_t i = t; i < cards.size(); i += at_once) {
          must(zintral::update_card({a.token}, kavren::flash::replicator::card_params(cards[i])));
        }
      });
    }
    for (auto& t : threads) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  // The delay alone sets a lower bound: 3,000 requests of 50 ms take 150 seconds one at a time,
  // and 37.5 seconds with four at once.
  state.counters["bare_one_at_a_time_s"] = bare(1);
  state.counters["bare_four_at_once_s"] = bare(4);
}

// Real time, because most of a sync is spent waiting for the server or the disk, which CPU time
// leaves out. The benchmarks run in the order they are registered here.
BENCHMARK(PullIntoEmptyStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(PullFloorPlainCurlAndInserts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(PushDirtyCards)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(PushDirtyReviews)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// A single iteration: nothing makes the cards dirty again within the loop, so a second one would
// find none to push.
BENCHMARK(BulkChangeAtLatency)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

// A main of its own, since the verdicts compare two benchmarks and can be made only when both have
// run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Empty when a filter left the pull out, or when it failed before its first sample; there is
  // then nothing to compare.
  if (!samples()["pull"].empty()) {
    // Each row of the pull is its own durable commit, the floor's a page's
    // rows in one: the ratio stays well above 1 by design.
    verdict("first pull on a new device p50 ms", median_of("pull"), "curl + a transaction a page p50",
            median_of("floor"));
    // Each median is taken on its own, so the parts needn't add up exactly to the whole.
    put_verdict("first pull split",
                fmt::format("  split p50 ms: cards {:.0f}, reviews {:.0f} (in syncs {:.0f}, the rest {:.0f}), "
                            "sessions {:.0f}",
                            median_of("cards"), median_of("reviews"), median_of("reviews_synced"),
                            median_of("reviews_rest"), median_of("sessions")));
  }
  print_verdicts();
  return 0;
}
