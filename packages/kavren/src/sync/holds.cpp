/*
 * Keeps the sync_holds table, with one row per kind and id, and builds the push queries that leave
 * held rows out. A refused push is held at once and stops counting when release_due deletes it or
 * the row's version moves on. A feed entry is first counted by fail_entry, is held at the limit,
 * and goes when clear deletes it. For skipped entries, due_entries tells where to walk again and
 * renew_due_entries puts off what that walk did not meet. Age and program version decide together
 * when a hold of either sort is due.
 */
#include "kavren/sync/holds.hpp"

#include <fmt/format.h>

#include "sqlite/failure.hpp"
#include "kavren/models/columns.hpp"
#include "meklo/build_settings.hpp"
#include "support/clock.hpp"
#include "zintral/error.hpp"


namespace kavren::sync::holds {
namespace {

using sqlite::native::Connection;

// A conflict overwrites the whole record, even at an unchanged version: a second refusal starts a
// new wait and is reported again.
constexpr std::string_view REFUSE =
    "INSERT INTO sync_holds (kind, id, version, failures, held, reported, error, held_at, program) "
    "VALUES (?, ?, ?, 1, 1, 0, ?, ?, ?) "
    "ON CONFLICT (kind, id) DO UPDATE SET version = excluded.version, failures = 1, held = 1, reported = 0, "
    "error = excluded.error, held_at = excluded.held_at, program = excluded.program";
// Held pushes only: a skipped feed entry stays skipped.
constexpr std::string_view RELEASE_DUE =
    "DELETE FROM sync_holds WHERE held = 1 AND kind IN ('card', 'review', 'session') "
    "AND (held_at <= ? OR program <> ?)";
// Counts one more failure at the same version, or starts again at a new one.
constexpr std::string_view FAIL_ENTRY =
    "INSERT INTO sync_holds (kind, id, version, failures, held, reported, error) VALUES (?, ?, ?, 1, 0, 0, ?) "
    "ON CONFLICT (kind, id) DO UPDATE SET "
    "failures = CASE WHEN version = excluded.version THEN failures + 1 ELSE 1 END, "
    "reported = CASE WHEN version = excluded.version THEN reported ELSE 0 END, "
    "held = CASE WHEN version = excluded.version THEN held ELSE 0 END, "
    "version = excluded.version, error = excluded.error "
    "RETURNING failures";
// Leaves `reported` alone. FAIL_ENTRY set it to 0 at the version's first failure, so a new hold
// gets reported, while a retry that fails at the same version renews the wait without a second
// report.
constexpr std::string_view HOLD_ENTRY =
    "UPDATE sync_holds SET held = 1, held_at = ?, program = ? WHERE kind = ? AND id = ?";
// min() over no rows still yields one row, holding NULL, which is why due_entries reads an
// optional. Times are compared as text here, so this relies on store_text writing them in a form
// that sorts by time.
constexpr std::string_view DUE_ENTRIES =
    "SELECT min(version) FROM sync_holds WHERE kind = ? AND held = 1 AND (held_at <= ? OR program <> ?)";
// The condition must stay the same as in DUE_ENTRIES, so that the holds put off are those that
// sent the walk back. An entry that failed again during the walk already has a fresh time and the
// current program, and no longer matches.
constexpr std::string_view RENEW_DUE_ENTRIES =
    "UPDATE sync_holds SET held_at = ?, program = ? WHERE kind = ? AND held = 1 AND (held_at <= ? OR program <> ?)";
// Does not ask for held = 1: entries that failed once or twice are listed too, so a success can
// wipe their count.
constexpr std::string_view FAILING = "SELECT id FROM sync_holds WHERE kind = ?";
constexpr std::string_view CLEAR = "DELETE FROM sync_holds WHERE kind = ? AND id = ?";
// A row held back at its current version: cards by updated_at and
// deleted_at, reviews (which never change) by id, sessions by updated_at.
constexpr std::string_view CARD_HELD =
    "EXISTS (SELECT 1 FROM sync_holds h WHERE h.kind = 'card' AND h.id = cards.id AND h.held = 1 "
    "AND h.version = cards.updated_at || '/' || coalesce(cards.deleted_at, ''))";
constexpr std::string_view REVIEW_HELD =
    "EXISTS (SELECT 1 FROM sync_holds h WHERE h.kind = 'review' AND h.id = reviews.id AND h.held = 1)";
constexpr std::string_view SESSION_HELD =
    "EXISTS (SELECT 1 FROM sync_holds h WHERE h.kind = 'session' AND h.id = review_sessions.id AND h.held = 1 "
    "AND h.version = review_sessions.updated_at)";
// The rows of a table to push, of the user whose token is bound first.
std::string to_push(std::string_view columns, std::string_view table, std::string_view held) {
  // With no account for the token the subquery is NULL, the comparison is never true and no row
  // comes back. The table gets no alias, because the held conditions name it in full, as in
  // cards.id.
  return fmt::format("SELECT {} FROM {} WHERE user_id = (SELECT user_id FROM accounts WHERE token = ?) "
                     "AND synced_at IS NULL AND NOT {}",
                     columns, table, held);
}
const std::string CARDS_TO_PUSH = to_push(models::card::CARD_COLUMNS, "cards", CARD_HELD);
const std::string REVIEWS_TO_PUSH = to_push(models::review::REVIEW_COLUMNS, "reviews", REVIEW_HELD);
// The order is added here and not in to_push, because cards_to_push appends another AND to its own
// query, which could not follow an ORDER BY.
const std::string SESSIONS_TO_PUSH =
    to_push(models::review_session::REVIEW_SESSION_COLUMNS, "review_sessions", SESSION_HELD) + " ORDER BY started_at";
// Uses the same conditions as the three push queries; if they drift apart, the count includes rows
// that are not pushed or misses some that are. The numbered ?1 lets one bound user id serve all
// three counts.
const std::string COUNT_TO_PUSH = fmt::format(
    "SELECT (SELECT count(*) FROM cards WHERE user_id = ?1 AND synced_at IS NULL AND NOT {}) + "
    "(SELECT count(*) FROM reviews WHERE user_id = ?1 AND synced_at IS NULL AND NOT {}) + "
    "(SELECT count(*) FROM review_sessions WHERE user_id = ?1 AND synced_at IS NULL AND NOT {})",
    CARD_HELD, REVIEW_HELD, SESSION_HELD);
// Marking and reading are one statement, so two callers cannot both take the same hold. Once
// taken, it is not offered again, even if the caller fails to report it.
constexpr std::string_view TAKE_UNREPORTED =
    "UPDATE sync_holds SET reported = 1 WHERE held = 1 AND reported = 0 RETURNING kind, id, error";

// Holds stored at this time or before are due.
std::string held_before(support::Instant now) { return models::store_text(now - *HOLD_BACKOFF.delay(0)); }

}  // namespace

// Must build the same text as CARD_HELD does in SQL, or a hold would never match and the refused
// card would be pushed again. With updated_at T1 it gives "T1/" for a live card and "T1/T2" for
// one deleted at T2.
std::string card_version(const std::string& updated_at, const std::optional<std::string>& deleted_at) {
  return updated_at + "/" + deleted_at.value_or("");
}

support::Result<void> refuse(const KavrenPool& pool, std::string_view kind, const std::string& id,
                             const std::string& version, const std::string& error) {
  auto conn = TRY(pool.get());
  TRY(conn->execute(REFUSE, std::string(kind), id, version, error, models::store_text(support::system_clock().now()),
                    std::string(meklo::build_settings::VERSION)));
  return support::ok();
}

support::Result<void> release_due(const KavrenPool& pool, support::Instant now, std::string_view program) {
  auto conn = TRY(pool.get());
  // Deleting the hold is enough, since the push queries then see the row again; call this before
  // them. With `now` at 10:00, a hold stored at 10:00 the day before goes, and one stored at 10:01
  // stays unless another program wrote it.
  TRY(conn->execute(RELEASE_DUE, held_before(now), std::string(program)));
  return support::ok();
}

support::Result<bool> fail_entry(Connection& conn, std::string_view kind, const std::string& id,
                                 const std::string& version, const std::string& error) {
  // Counting and holding share one transaction, so no other connection sees the limit reached
  // without the hold. The first two failures at a version return false; the third gives 3, which
  // is not below FEED_FAILURES, so the entry is held. Failures after that renew the hold and
  // return true again.
  return conn.transaction([&](Connection& tx) -> support::Result<bool> {
    const auto failures = TRY(tx.query_one<int64_t>(FAIL_ENTRY, std::string(kind), id, version, error));
    if (failures < FEED_FAILURES) return false;
    TRY(tx.execute(HOLD_ENTRY, models::store_text(support::system_clock().now()),
                   std::string(meklo::build_settings::VERSION), std::string(kind), id));
    return true;
  });
}

// An error that is neither damage nor a database error with a passing code gives false, and so
// counts against the entry.
bool passing_failure(const support::Error& error) {
  // A damaged store is no fault of the entry either: the pass stops at it.
  return sqlite::failure::is_damage(error) || sqlite::native::has_db_error(error, [](const sqlite::native::DbError& e) {
           return sqlite::failure::is_passing_code(e.code());
         });
}

support::Result<std::optional<support::Instant>> due_entries(Connection& conn, std::string_view kind,
                                                             support::Instant now, std::string_view program) {
  auto earliest = TRY(conn.query_one<std::optional<std::string>>(DUE_ENTRIES, std::string(kind),
                                                                 held_before(now),
                                                                 std::string(program)));
  if (!earliest) return std::optional<support::Instant>();
  // A version that does not read back is read from the feed's start.
  auto at = support::parse_store_text(*earliest);
  return std::optional<support::Instant>(at ? *at : support::Instant::from_unix(0));
}

support::Result<void> renew_due_entries(Connection& conn, std::string_view kind, support::Instant now,
                                        std::string_view program) {
  // The program is bound twice: first as the new value, then for the comparison with the stored
  // one.
  TRY(conn.execute(RENEW_DUE_ENTRIES, models::store_text(now), std::string(program), std::string(kind),
                   held_before(now), std::string(program)));
  return support::ok();
}

support::Result<std::set<std::string>> failing(Connection& conn, std::string_view kind) {
  auto ids = TRY(conn.query_all<std::string>(FAILING, std::string(kind)));
  return std::set<std::string>(ids.begin(), ids.end());
}

// Deletes the failure count along with the hold, so a later failure starts at one. An id without a
// record is no error.
support::Result<void> clear(Connection& conn, std::string_view kind, const std::string& id) {
  TRY(conn.execute(CLEAR, std::string(kind), id));
  return support::ok();
}

support::Result<std::vector<models::card::Card>> cards_to_push(const KavrenPool& pool, std::string_view token,
                                                              std::span<const models::card::Card> among) {
  auto conn = TRY(pool.get());
  // An empty `among` means every card to push, not none, so a caller with an empty batch must not
  // rely on getting nothing back.
  if (among.empty()) return conn->query_all<models::card::Card>(CARDS_TO_PUSH, std::string(token));
  std::string marks;
  for (size_t i = 0; i < among.size(); ++i) marks += i == 0 ? "?" : ", ?";
  auto st = TRY(conn->prepare(fmt::format("{} AND id IN ({})", CARDS_TO_PUSH, marks)));
  TRY(st.bind(1, std::string(token)));
  // Parameter 1 is the token, so the ids start at 2: three cards fill 2, 3 and 4. SQLite limits
  // the parameters of one statement, which bounds the batch size.
  for (size_t i = 0; i < among.size(); ++i) TRY(st.bind(static_cast<int>(i + 2), among[i].id));
  std::vector<models::card::Card> out;
  while (TRY(st.step())) out.push_back(TRY(st.row<models::card::Card>()));
  // Only the ids of `among` are used; the cards returned are freshly read. One that was confirmed
  // or held in the meantime is absent, and the order need not match the batch.
  return out;
}

support::Result<std::vector<models::review::Review>> reviews_to_push(const KavrenPool& pool, std::string_view token) {
  auto conn = TRY(pool.get());
  return conn->query_all<models::review::Review>(REVIEWS_TO_PUSH, std::string(token));
}

support::Result<std::vector<models::review_session::ReviewSession>> sessions_to_push(const KavrenPool& pool,
                                                                                     std::string_view token) {
  auto conn = TRY(pool.get());
  return conn->query_all<models::review_session::ReviewSession>(SESSIONS_TO_PUSH, std::string(token));
}

support::Result<int64_t> count_to_push(Connection& conn, const std::string& user_id) {
  return conn.query_one<int64_t>(COUNT_TO_PUSH, user_id);
}

support::Result<std::vector<Held>> take_unreported(const KavrenPool& pool) {
  auto conn = TRY(pool.get());
  std::vector<Held> out;
  for (auto& [kind, id, error] :
       TRY(conn->query_all<std::tuple<std::string, std::string, std::string>>(TAKE_UNREPORTED))) {
    out.push_back({std::move(kind), std::move(id), std::move(error)});
  }
  return out;
}

bool refused_for_good(const support::Error& error) {
  const auto cls = zintral::error::classify(error);
  // Without an HTTP status the server gave no verdict on the row, so a transport failure never
  // leads to a hold.
  if (cls.kind != zintral::error::FailureKind::Http || !cls.status) return false;
  const auto status = *cls.status;
  // For example, 404 and 422 give true, while 503 gives false because a server fault says nothing
  // lasting about the row.
  return status >= 400 && status < 500 && status != 401 && status != 408 && status != 429;
}

}  // namespace kavren::sync::holds
