/*
 * Empties the event_spool table to the server in rounds, up to a highest id fixed before the first
 * one. A round trims the table, reads a batch, turns it into one encrypted JSON body, uploads it
 * and deletes the rows, until a read finds nothing. One mutex is held over the whole run, and
 * StoreHealth carries over the id of rows that were accepted but could not be deleted. A failed
 * upload ends the run with its rows still spooled.
 */
#include "kavren/track/flush.hpp"

#include <openssl/evp.h>

#include <mutex>

#include "cipher_utils/cipher.hpp"
#include "kavren/account.hpp"
#include "kavren/models/columns.hpp"
#include "kavren/settings.hpp"
#include "kavren/store_health.hpp"
#include "support/json.hpp"
#include "zintral/api/types/installs.hpp"
#include "zintral/endpoints.hpp"

namespace kavren::track {
namespace {

namespace wire = zintral::api::types;

constexpr int32_t CONTEXT_SCHEMA_VERSION = 6;

constexpr std::string_view SELECT_MARK = "SELECT max(id) FROM event_spool";
// Counts back in ids, not rows: with a highest id of 12,000 and 5,000 kept, ids through 7,000 go.
// On an empty table the subquery is NULL, so nothing matches.
constexpr std::string_view TRIM = "DELETE FROM event_spool WHERE id <= (SELECT max(id) FROM event_spool) - ?";
constexpr std::string_view SELECT_BATCH =
    "SELECT id, name, occurred_at, props FROM event_spool WHERE id <= ? ORDER BY id LIMIT ?";
constexpr std::string_view DELETE_THROUGH = "DELETE FROM event_spool WHERE id <= ?";

// One flush at a time in this process.
std::mutex FLUSHING;

struct SpooledEvent {
  int64_t id = 0;
  std::string name;
  support::Instant occurred_at;
  std::string props;
};

support::Result<std::vector<SpooledEvent>> read_batch(sqlite::native::Connection& conn, int64_t mark) {
  auto st = TRY(conn.prepare(SELECT_BATCH));
  TRY(st.bind_all(mark, BATCH_ROWS));
  std::vector<SpooledEvent> rows;
  while (TRY(st.step())) {
    SpooledEvent row;
    row.id = TRY(st.column<int64_t>(0));
    row.name = TRY(st.column<std::string>(1));
    row.occurred_at = TRY(models::read_instant(st, 2));
    row.props = TRY(st.column<std::string>(3));
    rows.push_back(std::move(row));
  }
  return rows;
}

// A name the wire type does not know gives no item. The row still counts as part of its batch and
// is deleted with it, so it cannot block the spool. Props that do not parse, or are not an object,
// are left out and the event is sent without them.
std::optional<wire::IngestParamsEventsItem> item_of(const SpooledEvent& row) {
  auto name = wire::IngestParamsEventsItemName::try_from(row.name);
  if (!name) return std::nullopt;
  wire::IngestParamsEventsItem item{.name = std::move(*name)};
  item.occurred_at = row.occurred_at;
  auto props = nlohmann::json::parse(row.props, nullptr, false);
  if (props.is_object()) item.props = props.get<std::map<std::string, nlohmann::json>>();
  return item;
}

std::string base64(std::span<const uint8_t> bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

support::Result<nlohmann::json> sealed_body(const KavrenPool& pool, const std::vector<SpooledEvent>& rows) {
  wire::IngestParams batch;
  for (const auto& row : rows) {
    if (auto item = item_of(row)) batch.events.push_back(std::move(*item));
  }
  batch.context = context(pool).get<std::map<std::string, nlohmann::json>>();
  const std::string text = support::json::write(batch);
  auto sealed = TRY(cipher_utils::encrypt(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  return nlohmann::json{{"d", base64(sealed)}};
}

// The caller must hold FLUSHING. Without an account the upload still goes out, with no token set.
support::Result<uint64_t> flush_locked(const KavrenPool& pool, StoreHealth& health, int64_t mark,
                                       zintral::HostBreaker* breaker, const support::Clock& clock) {
  auto account = TRY(account::get_account(pool));
  zintral::Caller caller{.breaker = breaker, .clock = &clock};
  if (account) caller.token = account->token;
  uint64_t uploaded = 0;
  for (;;) {
    // The inner block gives the connection back before the body is built and sent: context()
    // borrows from the same pool, and no connection should be held during a request.
    std::vector<SpooledEvent> rows;
    {
      auto conn = TRY(pool.get());
      // Rows the server accepted whose deletion failed go before anything
      // is read again, so that none is sent twice.
      if (const auto accepted = health.spool_accepted_through(); accepted > 0) {
        TRY(conn->execute(DELETE_THROUGH, accepted));
        // Reset only after the deletion succeeded; a failure returns above and leaves the id for
        // the next attempt.
        health.set_spool_accepted_through(0);
      }
      TRY(conn->execute(TRIM, SPOOL_KEEP));
      rows = TRY(read_batch(*conn, mark));
    }
    if (rows.empty()) return uploaded;
    auto body = TRY(sealed_body(pool, rows));
    TRY(zintral::ingest_events(caller, body));
    const int64_t last = rows.back().id;
    // A lambda, so that TRY leaves only it and the accepted id is recorded before the error is
    // returned.
    auto deleted = [&]() -> support::Result<void> {
      auto conn = TRY(pool.get());
      TRY(conn->execute(DELETE_THROUGH, last));
      return support::ok();
    }();
    if (!deleted.has_value()) {
      health.set_spool_accepted_through(last);
      return std::move(deleted).error();
    }
    // Counts rows read, including those without an item. With 1,200 rows the rounds take 500, 500
    // and 200, and a fourth, empty read ends the loop.
    uploaded += rows.size();
  }
}

}  // namespace

// An install id that cannot be read goes out as empty text and a missing version is left out, so
// neither stops an upload.
nlohmann::json context(const KavrenPool& pool) {
  nlohmann::json out = nlohmann::json::object();
  auto id = settings::install_id(pool);
  out["install_id"] = id.has_value() ? *id : std::string();
  out["os"] = "linux";
  out["schema_version"] = CONTEXT_SCHEMA_VERSION;
  if (auto version = settings::get(pool, "client_version"); version.has_value() && *version) {
    out["version"] = **version;
  }
  return out;
}

support::Result<uint64_t> flush(const KavrenPool& pool, StoreHealth& health, zintral::HostBreaker* breaker,
                                const support::Clock& clock) {
  std::lock_guard lock(FLUSHING);
  // Taken under the lock. Events recorded during the upload get ids above it and wait for the next
  // flush, so a busy recorder cannot keep this one running. The maximum of an empty table is NULL,
  // hence the optional.
  std::optional<int64_t> mark;
  {
    auto conn = TRY(pool.get());
    mark = TRY(conn->query_one<std::optional<int64_t>>(SELECT_MARK));
  }
  if (!mark) return 0;
  return flush_locked(pool, health, *mark, breaker, clock);
}

support::Result<uint64_t> flush_through(const KavrenPool& pool, StoreHealth& health, int64_t mark,
                                        zintral::HostBreaker* breaker, const support::Clock& clock) {
  std::lock_guard lock(FLUSHING);
  return flush_locked(pool, health, mark, breaker, clock);
}

}  // namespace kavren::track
