// Two devices signed in to one account make random changes and sync in random
// order while the development server injects faults; after a fault-free pass
// on each, both stores and the server agree. The second device's clock runs
// up to a quarter of an hour ahead of or behind the first; some passes sign out and in (as another account) or
// edit a card while a feed page is held on its way; the server refuses one
// review for good. No row is written under the wrong account and no card
// loses the latest of its changes. Review sessions are handed between the
// devices, paused, extended and ended on either side with heartbeats in
// between: afterwards each session reads the same everywhere (the largest
// time studied, every graded card, the first end) and so do the day's
// figures. The time is the test's own, the server's included, so a failing
// run's seed and skew (printed) replay it.
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "../server/devserver_process.hpp"
#include "kavren/account.hpp"
#include "kavren/auth.hpp"
#include "kavren/dict/store.hpp"
#include "kavren/flash/cards.hpp"
#include "kavren/flash/replicator/dirty_pushes.hpp"
#include "kavren/models/card.hpp"
#include "kavren/srs/grade.hpp"
#include "kavren/srs/session/exchange.hpp"
#include "kavren/srs/session/life_cycle.hpp"
#include "kavren/srs/stats.hpp"
#include "kavren/sync/pass.hpp"
#include "kavren/user_settings.hpp"
#include "kavren_testing/card_fixture.hpp"
#include "support/json.hpp"
#include "support/uuid.hpp"
#include "zintral/endpoints.hpp"
#include "zintral/host_breaker.hpp"
#include "zintral/send.hpp"
#include "zintral_testing/client_fixture.hpp"

namespace {

using devserver_testing::DevserverProcess;
using kavren::testing::must;
namespace wire = zintral::api::types;
using namespace std::chrono_literals;

constexpr int ENTRIES = 6;

// One run: the seed of its random changes and how far device b's clock is
// off device a's.
struct Run {
  uint32_t seed;
  std::chrono::nanoseconds skew;
};

// Ten minutes, and half a second so that no two devices' instants meet.
constexpr auto SKEW = -(std::chrono::minutes(10) + std::chrono::milliseconds(500));

// Up to a quarter of an hour either way, drawn apart from the changes' own
// stream so that a seed's changes stay what they were.
std::chrono::nanoseconds skew_of(uint32_t seed) {
  std::mt19937 rng(seed ^ 0x9e3779b9u);
  const auto seconds = std::uniform_int_distribution<int64_t>(-15 * 60, 15 * 60 - 1)(rng);
  return std::chrono::seconds(seconds) + std::chrono::milliseconds(500);
}

// The short form under ./dev test, the full one under ./dev stress.
std::vector<Run> runs() {
  if (const char* one = std::getenv("MEKLO_CONVERGENCE_SEED"); one && *one) {
    const auto seed = static_cast<uint32_t>(std::strtoul(one, nullptr, 10));
    const char* skew = std::getenv("MEKLO_CONVERGENCE_SKEW_MS");
    return {{seed, skew && *skew ? std::chrono::milliseconds(std::strtoll(skew, nullptr, 10)) : skew_of(seed)}};
  }
  // Seed 12 hands a session over in the way that once left the devices'
  // copies of it apart; 135, 261, 302 and 331 once lost or moved a
  // session's first end when b's clock ran ten minutes behind.
  std::vector<Run> out;
  for (uint32_t seed : {12u, 135u, 261u, 302u, 331u}) out.push_back({seed, SKEW});
  const bool full = std::getenv("MEKLO_STRESS_FULL") != nullptr;
  for (uint32_t s = 1; s <= (full ? 1000u : 3u); ++s) out.push_back({s, skew_of(s)});
  return out;
}

// A device's own clock: the shared one moved by a fixed offset. Its
// intervals (the requests' silence windows) run on the client fixture's
// accelerated clock, so a silent fault costs no real window.
class SkewedClock final : public support::Clock {
 public:
  SkewedClock(const support::Clock& base, std::chrono::nanoseconds offset, const support::Clock& steady)
      : base_(base), offset_(offset), steady_(steady) {}
  [[nodiscard]] support::Instant now() const override { return base_.now() + offset_; }
  [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override { return steady_.steady_now(); }

 private:
  const support::Clock& base_;
  std::chrono::nanoseconds offset_;
  const support::Clock& steady_;
};

struct Device {
  Device(std::string n, const support::Clock& base, std::chrono::nanoseconds skew, const support::Clock& steady)
      : name(std::move(n)), clock(base, skew, steady) {}
  std::string name;
  SkewedClock clock;
  kavren::testing::TempDir dir{"meklo"};
  kavren::OpenedStore pool = kavren::testing::open_store(dir, 2);
};

class Convergence : public ::testing::Test {
 protected:
  void SetUp() override {
    support::log::replace_for_tests(nullptr, support::log::Filter::at(support::log::Level::Error));
    // The day's figures take today from the database's local time: the
    // devices' dates are UTC ones.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // Signs the device in through the server and adopts the account's settings.
  void sign_in(Device& d) { sign_in_as(d, email); }
  // The other account does not adopt: settings belong to the device, and
  // pushing them to another account is not what this run looks at.
  std::string sign_in_as(Device& d, const std::string& as, bool adopt = true) {
    auto pair = devserver_testing::make_verifier();
    auto session = must(zintral::exchange_login_code({}, devserver_testing::authorize(server, as, pair), pair.verifier));
    must(kavren::account::create_account(d.pool, {session.user.id.to_string(), as, "twins", session.token}));
    if (adopt) must(kavren::user_settings::adopt_account(d.pool, session.token));
    ++sign_ins;
    return session.user.id.to_string();
  }
  // The latest change this test made to a card, on either device: the one
  // every store must end with (last writer wins on `updated_at`).
  void note_change(Device& d, const std::string& id) {
    auto conn = must(d.pool.get());
    auto row = must(conn->query_optional<std::tuple<std::string, std::string>>(
        "SELECT coalesce(notes, '-'), updated_at FROM cards WHERE id = ? AND deleted_at IS NULL", id));
    if (!row) return;
    auto& latest = latest_change[id];
    if (std::get<1>(*row) > latest.second) latest = {std::get<0>(*row), std::get<1>(*row)};
  }
  void setup_device(Device& d) {
    auto conn = must(d.pool.get());
    for (int n = 1; n <= ENTRIES; ++n) {
      must(kavren::dict::create_entry_from_cendra_entry(*conn, kavren::testing::small_entry(n, fmt::format("語{}", n))));
    }
  }
  std::vector<std::string> live_cards(Device& d) {
    auto conn = must(d.pool.get());
    return must(conn->query_all<std::string>("SELECT id FROM cards WHERE deleted_at IS NULL ORDER BY id"));
  }

  void random_change(Device& d, std::mt19937& rng) {
    const support::Clock& clock = d.clock;
    kavren::flash::Detached detached{*runtime, d.pool.health().card_pushes(), replicator};
    const auto cards = live_cards(d);
    auto pick = [&] { return cards[std::uniform_int_distribution<size_t>(0, cards.size() - 1)(rng)]; };
    auto user = must(kavren::account::current_user_id(d.pool));
    switch (std::uniform_int_distribution<int>(0, 7)(rng)) {
      case 0: {
        auto card = kavren::models::card::new_card(clock);
        card.entry_id = kavren::testing::entry_uuid(std::uniform_int_distribution<int>(1, ENTRIES)(rng));
        card.user_id = user;
        {
          auto conn = must(d.pool.get());
          must(kavren::models::card::insert_card(*conn, card));
        }
        note_change(d, card.id);
        break;
      }
      case 1:
        if (!cards.empty()) {
          const auto id = pick();
          (void)kavren::flash::update_card(d.pool, detached, {id, fmt::format("note {}", rng() % 1000)}, clock);
          note_change(d, id);
        }
        break;
      case 2:
        if (!cards.empty()) {
          kavren::models::card::KavrenCard card;
          card.id = pick();
          kavren::srs::GradeContext context;
          context.duration_ms = 1000;
          if (!open_session.empty()) context.session_id = open_session;
          (void)kavren::srs::grade_card_at(d.pool, detached, {}, card, rng() % 2 == 0, context, clock.now());
          note_change(d, card.id);
          if (refused_review.empty()) refuse_first_review(d);
        }
        break;
      case 3:
        if (!cards.empty()) (void)kavren::flash::delete_card(d.pool, detached, pick(), clock);
        break;
      case 4: {
        kavren::srs::session::ReviewSessionStart start;
        start.id = support::Uuid::v4().to_string();
        start.started_at = clock.now();
        start.started_local_date = support::utc_date(clock.now());
        start.planned_cards = 5;
        start.holder = d.name;
        start.updated_at = clock.now();
        if (kavren::srs::session::start(d.pool, {*runtime, nullptr}, start, clock).has_value()) open_session = start.id;
        break;
      }
      case 5:
      case 6:
        session_change(d, rng);
        break;
      default: {
        using kavren::user_settings::SettingKind;
        static const std::pair<SettingKind, const char*> choices[] = {
            {SettingKind::AnswerMode, R"("flip")"}, {SettingKind::AnswerMode, R"("type")"},
            {SettingKind::SessionBudget, "10"},     {SettingKind::SessionBudget, "null"},
            {SettingKind::ReviewReminder, "true"},  {SettingKind::Voices, R"({"jpn":{"a":true}})"}};
        const auto& [kind, json] = choices[rng() % std::size(choices)];
        // The stored form of a page's change, without its detached push:
        // the passes carry it.
        must(kavren::user_settings::upsert(
            d.pool, {std::string(kavren::models::user_setting::kind_text(kind)), json,
                     kavren::user_settings::now(clock), true}));
        break;
      }
    }
    note_ends(d);
    advance(1s);
  }

  // A review engine's change to a session on this device, mostly to the
  // latest (the one handed over): each device counts its own time studied
  // on from what its row holds, as an engine resumed from it does.
  void session_change(Device& d, std::mt19937& rng) {
    namespace session = kavren::srs::session;
    const support::Clock& clock = d.clock;
    const auto ids = rows(d, "SELECT id FROM review_sessions ORDER BY started_at DESC");
    if (ids.empty()) return;
    const std::string id = rng() % 4 ? ids.front() : ids[rng() % ids.size()];
    auto row = [&] {
      auto conn = must(d.pool.get());
      return must(kavren::models::review_session::find_session(*conn, id));
    }();
    if (!row) return;
    auto& mine = studied[{d.name, id}];
    mine = std::max(mine, row->active_ms) + std::uniform_int_distribution<int64_t>(1'000, 30'000)(rng);
    const session::Detached detached = kavren::flash::replicator::session_pushes(*session_runtime, d.clock);
    session::ReviewSessionPatch patch;
    patch.updated_at = clock.now();
    switch (rng() % 6) {
      case 0: patch.active_ms = mine; break;  // paused
      case 1: patch.holder = d.name; break;   // taken over here
      case 2:
        sent_active[id] = std::max(sent_active[id], mine);
        (void)session::heartbeat(d.pool, detached.push_dirty_sessions, id, d.name, mine);
        break;
      case 3:
        patch.extended_minutes = row->extended_minutes + 5;
        patch.active_ms = mine;
        patch.holder = d.name;
        break;
      case 4: {
        // An engine ends the session it runs, open as far as it knows (a
        // second end of a row ended here would replace this row's own end).
        if (!row->is_open()) {
          patch.active_ms = mine;
          break;
        }
        static const kavren::models::review_session::ReviewSessionEndedBy reasons[] = {
            kavren::models::review_session::ReviewSessionEndedBy::Drained,
            kavren::models::review_session::ReviewSessionEndedBy::Timer,
            kavren::models::review_session::ReviewSessionEndedBy::User};
        patch.active_ms = mine;
        patch.ended_by = reasons[rng() % std::size(reasons)];
        break;
      }
      default:  // the review screen's read of the open session
        (void)session::open_session(d.pool, nullptr, support::utc_date(clock.now()), clock);
        break;
    }
    if (patch.active_ms || patch.holder || patch.extended_minutes || patch.ended_by) {
      if (session::update(d.pool, detached, id, patch, clock).has_value() && patch.active_ms) {
        stored_active[id] = std::max(stored_active[id], *patch.active_ms);
        sent_active[id] = std::max(sent_active[id], *patch.active_ms);
      }
    }
    // The detached push of the change, before anything else happens (a
    // pass may be running, held at the server, on the other runtime).
    session_runtime->wait_idle();
  }

  // Every end a device's row has held, with the extensions it was made in.
  void note_ends(Device& d) {
    for (const auto& line : rows(d, "SELECT id || ' ' || extended_minutes || ' ' || ended_at FROM review_sessions "
                                    "WHERE ended_at IS NOT NULL")) {
      const auto first = line.find(' '), second = line.find(' ', first + 1);
      auto& earliest = first_end[{line.substr(0, first), std::stoi(line.substr(first + 1, second - first - 1))}];
      const auto at = line.substr(second + 1);
      if (earliest.empty() || at < earliest) earliest = at;
    }
  }

  // The server refuses the first review graded for good, in any batch.
  void refuse_first_review(Device& d) {
    auto ids = rows(d, "SELECT id FROM reviews ORDER BY reviewed_at LIMIT 1");
    if (ids.empty()) return;
    refused_review = ids.front();
    refused_on = &d;
    add_refusal();
  }
  void add_refusal() {
    if (refused_review.empty()) return;
    nlohmann::json fault = {{"route", "/reviews"}, {"method", "POST"}, {"refuse_containing", refused_review}};
    ASSERT_EQ(server.dev_post("/_dev/faults", fault.dump()), 204);
  }

  void inject_fault(std::mt19937& rng, bool refuse_token) {
    clear_faults();
    // The refusal comes first: a random fault on the same request must not
    // let the refused review reach the server (a dropped answer stores it).
    add_refusal();
    static const char* routes[] = {"/cards*", "/reviews/modifications", "/reviews", "/reviews/sessions*",
                                   "/settings", "/reviews/parameters", "/e"};
    nlohmann::json fault = {{"route", routes[rng() % std::size(routes)]}, {"times", 1}};
    if (refuse_token) {
      fault = {{"route", "/cards/modifications"}, {"times", 1}, {"status", 401}};
    } else {
      switch (rng() % 5) {
        case 0: fault["silent"] = "head"; break;
        case 1: fault["status"] = 429; break;
        case 2: fault["status"] = rng() % 2 ? 500 : 503; break;
        case 3: fault["drop_after"] = 3; break;
        default: fault["status"] = 502; break;
      }
    }
    ASSERT_EQ(server.dev_post("/_dev/faults", fault.dump()), 204);
  }
  void clear_faults() { server.raw().Delete("/_dev/faults"); }
  // Any change of the switches lets a held request go on; this one keeps the
  // refusal in place for the rest of the pass, which pushes the reviews.
  void release_held() {
    if (!refused_review.empty()) {
      add_refusal();
      return;
    }
    ASSERT_EQ(server.dev_post("/_dev/faults", R"({"route":"/nowhere","times":1})"), 204);
  }

  void run_pass(Device& d) {
    zintral::HostBreaker breaker(d.clock);
    kavren::sync::sync_flashcards(d.pool, d.pool.health(), nullptr, kavren::sync::Reporter{*runtime, nullptr}, d.clock,
                                  breaker);
    runtime->wait_idle();
  }
  void pass(Device& d) {
    run_pass(d);
    clear_faults();
    add_refusal();
    // A refused token signed the device out: it signs in again.
    if (!must(kavren::account::get_account(d.pool))) sign_in(d);
  }

  // A pass during which one feed page is held on its way while the device
  // signs out and in as another account, or while a card is edited; then the
  // page arrives.
  void interrupted_pass(Device& d, std::mt19937& rng) {
    static const char* feeds[] = {"/cards/modifications", "/reviews/modifications", "/reviews/sessions/modifications"};
    clear_faults();
    nlohmann::json hold = {{"route", feeds[rng() % std::size(feeds)]}, {"method", "GET"}, {"times", 1}, {"hold", true}};
    ASSERT_EQ(server.dev_post("/_dev/faults", hold.dump()), 204);
    add_refusal();
    const bool switch_account = rng() % 2 == 0;
    std::thread running([&] { run_pass(d); });
    // The switch leaves the list once its request waits at the server.
    const auto held_route = "\"" + hold["route"].get<std::string>() + "\"";
    for (int i = 0; i < 2000; ++i) {
      auto listed = server.raw().Get("/_dev/faults");
      if (listed && listed->body.find(held_route) == std::string::npos) break;
      std::this_thread::sleep_for(5ms);
    }
    std::string other_user;
    if (switch_account) {
      must(kavren::auth::logout(d.pool, *runtime));
      other_user = sign_in_as(d, "other-" + email, false);
    } else {
      random_change(d, rng);
    }
    release_held();
    running.join();
    if (switch_account) {
      // Nothing of the first account, or as a guest's, for the other account.
      EXPECT_EQ(rows(d, "SELECT id FROM cards WHERE user_id IS NULL OR user_id = '" + other_user + "'"
                        " UNION ALL SELECT id FROM reviews WHERE user_id IS NULL OR user_id = '" + other_user + "'"
                        " UNION ALL SELECT id FROM review_sessions WHERE user_id IS NULL OR user_id = '" + other_user + "'"),
                std::vector<std::string>{});
      must(kavren::auth::logout(d.pool, *runtime));
      sign_in(d);
    }
    if (!must(kavren::account::get_account(d.pool))) sign_in(d);
  }

  struct Snapshot {
    std::vector<std::string> cards;  // id, notes, status, updated_at of each live card
    std::vector<std::string> reviews;
    std::vector<std::string> sessions;
    std::vector<std::string> settings;
    bool operator==(const Snapshot&) const = default;
  };
  static std::vector<std::string> rows(Device& d, std::string_view sql) {
    auto conn = must(d.pool.get());
    return must(conn->query_all<std::string>(sql));
  }
  // A session as every copy must read it: its end, time studied,
  // extensions, holder and last change, and the counts of its reviews.
  static std::string session_line(const std::string& id, const std::string& ended_by,
                                  const std::optional<support::Instant>& ended_at, int64_t active_ms,
                                  int32_t extended_minutes, const std::optional<std::string>& holder,
                                  support::Instant updated_at, int32_t answered, int32_t correct, int32_t best_streak,
                                  const std::vector<std::string>& graded) {
    return fmt::format("{} {} {} active {} extended {} holder {} updated {} answered {} correct {} best {} graded {}",
                       id, ended_by, ended_at ? support::to_store_text(*ended_at) : "-", active_ms,
                       extended_minutes, holder.value_or("-"), support::to_store_text(updated_at), answered, correct,
                       best_streak, fmt::join(graded, ","));
  }
  // The day's figures as the home screen reads them.
  static std::string figures(Device& d) {
    auto stats = must(kavren::srs::stats::review_stats(d.pool, d.clock));
    return fmt::format("{} cards, {} ms, accuracy {}, best streak {}, day streak {}, {} days", stats.today.cards,
                       stats.today.active_ms, stats.today.accuracy ? fmt::format("{:.6f}", *stats.today.accuracy) : "-",
                       stats.today.best_streak, stats.day_streak, stats.days_learned);
  }
  Snapshot local(Device& d) {
    Snapshot s;
    s.cards = rows(d, "SELECT id || ' ' || coalesce(notes, '-') || ' ' || status || ' ' || updated_at FROM cards "
                      "WHERE deleted_at IS NULL ORDER BY id");
    s.reviews = rows(d, "SELECT id FROM reviews ORDER BY id");
    {
      auto conn = must(d.pool.get());
      for (const auto& row : must(conn->query_all<kavren::models::review_session::ReviewSession>(
               "SELECT " + std::string(kavren::models::review_session::REVIEW_SESSION_COLUMNS) +
               " FROM review_sessions ORDER BY id"))) {
        auto view = must(kavren::srs::session::compose_local(*conn, row, d.clock.now(), std::nullopt));
        s.sessions.push_back(session_line(
            row.id, row.ended_by ? std::string(kavren::models::review_session::ended_by_text(*row.ended_by)) : "-",
            row.ended_at, row.active_ms, row.extended_minutes, row.holder, row.updated_at, view.answered,
            view.correct, view.best_streak, view.graded_card_ids));
      }
    }
    for (const auto& setting : must(kavren::user_settings::list(d.pool))) {
      s.settings.push_back(fmt::format("{} {}", kavren::models::user_setting::kind_text(setting.kind),
                                       setting.value.text()));
    }
    return s;
  }
  template <class Page, class Each>
  void walk(const std::string& path, const std::string& token, Each&& each) {
    std::optional<std::string> after;
    do {
      auto response = must(zintral::get_card_modifications({token}, must(zintral::feed_url(path, std::nullopt, after))));
      auto page = must(zintral::handle_response<Page>(std::move(response)));
      for (const auto& e : page.entries) each(e);
      after = page.metadata.after;
    } while (after);
  }
  Snapshot on_server(const std::string& token) {
    Snapshot s;
    walk<wire::CardsPage>("cards/modifications", token, [&](const wire::Card& c) {
      if (!c.deleted_at) {
        s.cards.push_back(fmt::format("{} {} {} {}", c.id.to_string(), c.notes.value_or("-"),
                                      support::json::write(c.status).substr(1, support::json::write(c.status).size() - 2),
                                      support::to_store_text(c.updated_at)));
      }
    });
    walk<wire::ReviewsPage>("reviews/modifications", token, [&](const wire::Review& r) { s.reviews.push_back(r.id.to_string()); });
    walk<wire::ReviewSessionsPage>("reviews/sessions/modifications", token, [&](const wire::ReviewSession& r) {
      server_sessions.insert_or_assign(r.id.to_string(), r);
      std::vector<std::string> graded;
      for (const auto& id : r.graded_card_ids) graded.push_back(id.to_string());
      s.sessions.push_back(session_line(
          r.id.to_string(),
          r.ended_by ? support::json::write(*r.ended_by).substr(1, support::json::write(*r.ended_by).size() - 2)
                     : std::string("-"),
          r.ended_at, r.active_ms, r.extended_minutes, r.holder, r.updated_at, r.answered, r.correct, r.best_streak,
          graded));
    });
    for (const auto& setting : must(zintral::get_settings({token})).settings) {
      s.settings.push_back(fmt::format(
          "{} {}", support::json::write(setting.kind).substr(1, support::json::write(setting.kind).size() - 2),
          must(kavren::models::user_setting::SettingValue::from_json(setting.value)).text()));
    }
    for (auto* list : {&s.cards, &s.reviews, &s.sessions, &s.settings}) std::sort(list->begin(), list->end());
    return s;
  }

  // Every run starts at the same noon, whatever the machine's clock says,
  // and the server keeps the same time: a seed replays the same run.
  void start_clock() {
    base_clock.set(START);
    pin_server_clock();
  }
  void advance(std::chrono::nanoseconds d) {
    base_clock.advance(d);
    pin_server_clock();
  }
  void pin_server_clock() {
    const nlohmann::json at = {{"at_unix_micros", base_clock.now().unix_micros()}};
    ASSERT_EQ(server.dev_post("/_dev/clock", at.dump()), 204);
  }

  void run_seed(uint32_t seed, std::chrono::nanoseconds skew) {
    std::mt19937 rng(seed);
    // Each run is an account of its own on the one server (a seed may run
    // at more than one skew).
    email = fmt::format("twins-{}-{}@meklo.test", seed, skew.count());
    open_session.clear();
    refused_review.clear();
    refused_on = nullptr;
    latest_change.clear();
    studied.clear();
    stored_active.clear();
    sent_active.clear();
    first_end.clear();
    server_sessions.clear();
    sign_ins = 0;
    start_clock();
    clear_faults();
    Device a{"a", base_clock, std::chrono::nanoseconds(0), client.clock()}, b{"b", base_clock, skew, client.clock()};
    for (auto* d : {&a, &b}) {
      setup_device(*d);
      sign_in(*d);
    }
    const int steps = 24;
    const int refusal_at = std::uniform_int_distribution<int>(steps / 2, steps - 1)(rng);
    bool refused = false;
    std::set<std::string> made_reviews;
    const auto note_reviews = [&] {
      for (auto* dev : {&a, &b}) {
        for (auto& id : rows(*dev, "SELECT id FROM reviews")) made_reviews.insert(id);
      }
    };
    for (int step = 0; step < steps; ++step) {
      Device& d = rng() % 2 ? a : b;
      if (rng() % 3 != 0) {
        random_change(d, rng);
      } else {
        const int before = sign_ins;
        bool refusing = false;
        if (!refused && step >= refusal_at) {
          inject_fault(rng, true);
          refused = refusing = true;
        } else if (rng() % 4 == 0) {
          interrupted_pass(d, rng);
          note_reviews();
          continue;
        } else if (rng() % 2) {
          inject_fault(rng, false);
        }
        pass(d);
        // The refused token signed that device out and in again.
        if (refusing) {
          EXPECT_EQ(sign_ins, before + 1);
        }
      }
      note_reviews();
    }
    clear_faults();
    add_refusal();
    for (auto* d : {&a, &b, &a, &b}) pass(*d);

    auto sa = local(a), sb = local(b);
    const auto token = must(kavren::account::get_account(a.pool))->token;
    auto ss = on_server(token);
    if (!refused_review.empty()) {
      // Kept where it was made, never on the server or the other device.
      const auto& keeper = refused_on == &a ? sa : sb;
      EXPECT_TRUE(std::binary_search(keeper.reviews.begin(), keeper.reviews.end(), refused_review));
      EXPECT_FALSE(std::binary_search(ss.reviews.begin(), ss.reviews.end(), refused_review));
      for (auto* s : {&sa, &sb}) std::erase(s->reviews, refused_review);
      made_reviews.erase(refused_review);
    }
    // Every card ends with the latest of its changes.
    for (auto* s : {&sa, &sb}) {
      for (const auto& line : s->cards) {
        const auto id = line.substr(0, line.find(' '));
        const auto it = latest_change.find(id);
        ASSERT_NE(it, latest_change.end()) << line;
        EXPECT_TRUE(line.find(" " + it->second.first + " ") != std::string::npos && line.ends_with(it->second.second))
            << line << " lost its latest change " << it->second.first << " at " << it->second.second;
      }
    }
    EXPECT_EQ(sa.cards, sb.cards);
    EXPECT_EQ(sa.reviews, sb.reviews);
    EXPECT_EQ(sa.settings, sb.settings);
    EXPECT_EQ(sa.cards, ss.cards);
    EXPECT_EQ(sa.reviews, ss.reviews);  // the server's feed lists each once
    EXPECT_EQ(sa.settings, ss.settings);
    EXPECT_EQ(std::vector<std::string>(made_reviews.begin(), made_reviews.end()), sa.reviews);
    for (auto* d : {&a, &b}) {
      EXPECT_EQ(rows(*d, "SELECT CAST(count(*) AS TEXT) FROM cards WHERE synced_at IS NULL"), std::vector<std::string>{"0"});
      EXPECT_EQ(rows(*d, "SELECT id FROM review_sessions WHERE synced_at IS NULL"), std::vector<std::string>{});
    }

    // Each session keeps the largest time studied that a change stored (and
    // none larger than any device sent), and the first end made within its
    // latest extension.
    for (const auto& [id, copy] : server_sessions) {
      SCOPED_TRACE("session " + id);
      const auto sent = sent_active.find(id);
      EXPECT_LE(copy.active_ms, sent == sent_active.end() ? 0 : sent->second);
      if (auto it = stored_active.find(id); it != stored_active.end()) {
        EXPECT_GE(copy.active_ms, it->second);
      }
      if (auto it = first_end.find({id, copy.extended_minutes}); it != first_end.end()) {
        ASSERT_TRUE(copy.ended_at) << "lost the end at " << it->second;
        EXPECT_LE(support::to_store_text(*copy.ended_at), it->second);
      }
    }
    // The review the server refused never leaves its device: the sessions'
    // counts and the day's figures are compared without it.
    if (!refused_review.empty()) {
      auto conn = must(refused_on->pool.get());
      must(conn->execute("DELETE FROM reviews WHERE id = ?", refused_review));
    }
    sa.sessions = local(a).sessions;
    sb.sessions = local(b).sessions;
    EXPECT_EQ(sa.sessions, sb.sessions);
    EXPECT_EQ(sa.sessions, ss.sessions);
    // The day's figures read the same on both, and on a third device that
    // only pulled the server's copies.
    Device c{"c", base_clock, std::chrono::nanoseconds(0), client.clock()};
    setup_device(c);
    sign_in(c);
    pass(c);
    EXPECT_EQ(local(c).sessions, ss.sessions);
    EXPECT_EQ(figures(a), figures(b));
    EXPECT_EQ(figures(a), figures(c));
  }

  support_testing::TempDir data{"devserver"};
  DevserverProcess server{data.path()};
  zintral_testing::ClientFixture client{server.port()};
  std::shared_ptr<support::Runtime> runtime = must(support::Runtime::create());
  std::shared_ptr<support::Runtime> session_runtime = must(support::Runtime::create());
  // 2026-01-01 12:00 UTC: no device's clock crosses a day.
  static constexpr int64_t START_UNIX = 1'767'268'800;
  const support::Instant START = support::Instant::from_unix(START_UNIX);
  support::ManualClock base_clock{START};
  kavren::testing::RecordingReplicator replicator;
  std::string email;
  std::string open_session;
  std::string refused_review;
  Device* refused_on = nullptr;
  std::map<std::string, std::pair<std::string, std::string>> latest_change;  // id → (notes, updated_at)
  int sign_ins = 0;
  std::map<std::pair<std::string, std::string>, int64_t> studied;  // (device, session) → its time studied
  std::map<std::string, int64_t> stored_active;  // the largest time a change stored, by session
  std::map<std::string, int64_t> sent_active;    // the largest sent at all, heartbeats included
  std::map<std::pair<std::string, int32_t>, std::string> first_end;  // (session, extensions) → first end held
  std::map<std::string, wire::ReviewSession> server_sessions;
};

// The runs are dealt out to a few shards, each with a server of its own, so
// that the full form runs side by side.
constexpr int SHARDS = 4;

class ConvergenceShard : public Convergence, public ::testing::WithParamInterface<int> {};

TEST_P(ConvergenceShard, TwoDevicesAgreeAfterFaultyRandomSyncs) {
  const auto all = runs();
  for (size_t i = static_cast<size_t>(GetParam()); i < all.size(); i += SHARDS) {
    const auto& run = all[i];
    const auto skew_ms = std::chrono::duration_cast<std::chrono::milliseconds>(run.skew).count();
    SCOPED_TRACE(fmt::format("seed {}, b's clock {} ms off (replay: MEKLO_CONVERGENCE_SEED={} "
                             "MEKLO_CONVERGENCE_SKEW_MS={})",
                             run.seed, skew_ms, run.seed, skew_ms));
    run_seed(run.seed, run.skew);
    if (HasFailure()) {
      std::fprintf(stderr,
                   "convergence failed for seed %u; replay with MEKLO_CONVERGENCE_SEED=%u MEKLO_CONVERGENCE_SKEW_MS=%lld\n",
                   run.seed, run.seed, static_cast<long long>(skew_ms));
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ConvergenceShard, ::testing::Range(0, SHARDS));

// The hand-over as a learner meets it: device b starts a session and answers
// a card; device a resumes it from the server, takes it and finishes it
// while b still studies; b hears of the end at its heartbeat and then pauses.
// Whichever clock runs ahead, both devices and the server end with one copy:
// the largest time studied, both answers, a's end; and the same day's figures.
TEST_F(Convergence, ASessionHandedOverReadsTheSameEverywhere) {
  namespace session = kavren::srs::session;
  for (const auto b_skew : {std::chrono::nanoseconds(std::chrono::seconds(7)), std::chrono::nanoseconds(SKEW)}) {
    SCOPED_TRACE(fmt::format("b's clock {} s off", std::chrono::duration_cast<std::chrono::seconds>(b_skew).count()));
    email = fmt::format("hand-over-{}@meklo.test", b_skew.count());
    start_clock();
    Device a{"a", base_clock, std::chrono::nanoseconds(0), client.clock()},
        b{"b", base_clock, b_skew, client.clock()};
    for (auto* d : {&a, &b}) {
      setup_device(*d);
      sign_in(*d);
    }
    std::vector<std::string> cards;
    for (int n = 1; n <= 2; ++n) {
      auto card = kavren::models::card::new_card(b.clock);
      card.entry_id = kavren::testing::entry_uuid(n);
      card.user_id = must(kavren::account::current_user_id(b.pool));
      auto conn = must(b.pool.get());
      must(kavren::models::card::insert_card(*conn, card));
      cards.push_back(card.id);
    }
    pass(b);
    pass(a);
    const session::Detached detached = kavren::flash::replicator::session_pushes(*session_runtime, client.clock());
    const auto grade = [&](Device& d, const std::string& card_id, const std::string& session_id, int32_t ms) {
      const kavren::flash::Detached grading{*runtime, d.pool.health().card_pushes(), replicator};
      kavren::models::card::KavrenCard card;
      card.id = card_id;
      kavren::srs::GradeContext context{ms, std::nullopt, session_id};
      must(kavren::srs::grade_card_at(d.pool, grading, {}, card, true, context, d.clock.now()));
    };

    session::ReviewSessionStart start;
    start.id = support::Uuid::v4().to_string();
    start.started_at = b.clock.now();
    // The server's today, whatever b's clock says near midnight.
    start.started_local_date = support::utc_date(base_clock.now());
    start.planned_cards = 2;
    start.queue_ids.ids = cards;
    start.holder = "b";
    start.updated_at = b.clock.now();
    must(session::start(b.pool, detached, start, b.clock));
    session_runtime->wait_idle();
    advance(28s);
    grade(b, cards[0], start.id, 28'330);
    pass(b);
    EXPECT_TRUE(std::holds_alternative<session::Held>(must(session::heartbeat(b.pool, detached.push_dirty_sessions,
                                                                               start.id, "b", 28'330))));

    // a's review screen reads the open session, resumes it and takes it.
    advance(5s);
    pass(a);
    auto resumed = must(session::open_session(a.pool, nullptr, support::utc_date(a.clock.now()), a.clock)).session;
    ASSERT_TRUE(resumed && resumed->id == start.id && resumed->answered == 1);
    session::ReviewSessionPatch claim{a.clock.now()};
    claim.holder = "a";
    must(session::update(a.pool, detached, start.id, claim, a.clock));
    session_runtime->wait_idle();
    advance(17s);
    grade(a, cards[1], start.id, 16'930);
    session::ReviewSessionPatch end{a.clock.now()};
    end.active_ms = resumed->active_ms + 16'930;
    end.ended_by = kavren::models::review_session::ReviewSessionEndedBy::Drained;
    must(session::update(a.pool, detached, start.id, end, a.clock));
    session_runtime->wait_idle();
    const auto ended_at = must([&] {
                             auto conn = must(a.pool.get());
                             return kavren::models::review_session::find_session(*conn, start.id);
                           }())->ended_at;

    // b studied on meanwhile: its heartbeat finds the end, then it pauses.
    advance(4s);
    EXPECT_TRUE(std::holds_alternative<session::Ended>(must(session::heartbeat(b.pool, detached.push_dirty_sessions,
                                                                                start.id, "b", 50'000))));
    session::ReviewSessionPatch pause{b.clock.now()};
    pause.active_ms = 51'000;
    must(session::update(b.pool, detached, start.id, pause, b.clock));
    session_runtime->wait_idle();
    for (auto* d : {&a, &b, &a, &b}) pass(*d);

    const auto token = must(kavren::account::get_account(a.pool))->token;
    server_sessions.clear();
    const auto on = on_server(token);
    ASSERT_EQ(server_sessions.size(), 1u);
    const auto& copy = server_sessions.begin()->second;
    EXPECT_EQ(copy.active_ms, 51'000);
    EXPECT_EQ(copy.answered, 2);
    EXPECT_EQ(copy.ended_by, wire::ReviewSessionEndedBy::Drained);
    EXPECT_EQ(copy.ended_at, ended_at);
    EXPECT_EQ(local(a).sessions, on.sessions);
    EXPECT_EQ(local(b).sessions, on.sessions);
    EXPECT_EQ(figures(a), figures(b));
    EXPECT_NE(figures(a).find("2 cards, 51000 ms"), std::string::npos) << figures(a);
  }
}

}  // namespace
