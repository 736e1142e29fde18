/*
 * Keeps one row per setting kind in user_settings and reconciles the rows with the server. A local
 * change is stored as pending first and then pushed; the pending flag marks what the server has
 * yet to take and decides whether a server value may replace the row. sync, adopt_account and the
 * detached push all run through sync_with, which lists the pending rows, sends them or fetches,
 * and merges the answer. A change can arrive from another thread or process during an exchange, so
 * flags are cleared only on rows that still match what was sent.
 */
#include "kavren/user_settings.hpp"

#include "kavren/account.hpp"
#include "kavren/models/columns.hpp"
#include "support/log.hpp"
#include "zintral/endpoints.hpp"

namespace kavren::user_settings {
namespace {

namespace wire = zintral::api::types;
using models::user_setting::accepts;
using models::user_setting::kind_text;

constexpr const char* TARGET = "kavren::user_settings";

constexpr std::string_view SELECT_ALL =
    "SELECT kind, value, updated_at, pending FROM user_settings ORDER BY kind ASC";
constexpr std::string_view SELECT_PENDING =
    "SELECT kind, value, updated_at, pending FROM user_settings WHERE pending = ?";
constexpr std::string_view SELECT_KIND =
    "SELECT kind, value, updated_at, pending FROM user_settings WHERE kind = ? LIMIT 1";
// Replaces the row whatever it holds; deciding whether it may be replaced is the caller's part.
constexpr std::string_view UPSERT =
    "INSERT INTO user_settings (kind, value, updated_at, pending) VALUES (?, ?, ?, ?) "
    "ON CONFLICT (kind) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at, "
    "pending = excluded.pending";
// The value too: two changes within one microsecond share an `updated_at`.
constexpr std::string_view CLEAR_PENDING =
    "UPDATE user_settings SET pending = ? WHERE kind = ? AND updated_at = ? AND value = ?";

// Expects the column order kind, value, updated_at, pending, which the SELECTs above share. One
// column that fails to read fails the whole list.
support::Result<std::vector<UserSetting>> read_rows(sqlite::native::Statement& st) {
  std::vector<UserSetting> rows;
  while (TRY(st.step())) {
    UserSetting row;
    row.kind = TRY(st.column<std::string>(0));
    row.value = TRY(st.column<std::string>(1));
    row.updated_at = TRY(models::read_instant(st, 2));
    row.pending = TRY(st.column<bool>(3));
    rows.push_back(std::move(row));
  }
  return rows;
}

support::Result<void> upsert_on(sqlite::native::Connection& conn, const UserSetting& row) {
  TRY(conn.execute(UPSERT, row.kind, row.value, models::store_text(row.updated_at), row.pending));
  return support::ok();
}

// The background push after a change; its failure stays pending.
void push_detached(const KavrenPool& pool, support::Runtime& runtime, std::string token) {
  // The task may run after the caller has returned, so it holds its own copies of the pool and the
  // token.
  runtime.spawn_blocking_detached([pool, token = std::move(token)] {
    if (auto pushed = sync_with(pool, {token}, false); !pushed.has_value()) {
      LOG_WARN(TARGET, "settings push: {:#}", pushed.error());
    }
  });
}

}  // namespace

support::Result<std::vector<KavrenSetting>> list(const KavrenPool& pool) {
  auto conn = TRY(pool.get());
  auto st = TRY(conn->prepare(SELECT_ALL));
  std::vector<KavrenSetting> out;
  for (const auto& row : TRY(read_rows(st))) {
    // One unreadable row must not hide the others from the page.
    auto setting = KavrenSetting::try_from(row);
    if (!setting.has_value()) {
      LOG_WARN(TARGET, "settings list: {} skipped: {}", row.kind, setting.error().display());
      continue;
    }
    out.push_back(std::move(*setting));
  }
  return out;
}

// Returns raw rows without parsing their values, so that sync_with can deal with an unreadable one
// by itself.
support::Result<std::vector<UserSetting>> list_pending(const KavrenPool& pool) {
  auto conn = TRY(pool.get());
  auto st = TRY(conn->prepare(SELECT_PENDING));
  TRY(st.bind_all(true));
  return read_rows(st);
}

support::Result<void> upsert(const KavrenPool& pool, const UserSetting& row) {
  auto conn = TRY(pool.get());
  return upsert_on(*conn, row);
}

support::Result<void> clear_pending(const KavrenPool& pool, const std::vector<UserSetting>& rows) {
  auto conn = TRY(pool.get());
  for (const auto& row : rows) {
    // The time must be written by the same store_text as in upsert_on, since the match is on
    // equality. A row changed meanwhile matches nothing, which is no error.
    TRY(conn->execute(CLEAR_PENDING, false, row.kind, models::store_text(row.updated_at), row.value));
  }
  return support::ok();
}

support::Instant now(const support::Clock& clock) {
  // The cut goes down: 123,456,789 nanoseconds become 123,456,000, never later than the clock.
  const auto t = clock.now();
  return support::Instant::from_unix(t.unix_seconds(), t.subsec_nanos() - t.subsec_nanos() % 1000);
}

support::Result<wire::UserSetting> entry_from_row(const UserSetting& row) {
  auto setting = TRY(KavrenSetting::try_from(row));
  return wire::UserSetting{models::user_setting::wire_kind(setting.kind), row.updated_at, setting.value.to_json()};
}

support::Result<void> merge(const KavrenPool& pool, std::vector<wire::UserSetting> settings, bool force,
                            const std::function<void()>& after_read) {
  auto conn = TRY(pool.get());
  // Each read and its write under one write lock: a change the other
  // process makes in between would otherwise be overwritten.
  return conn->transaction([&](sqlite::native::Connection& tx) -> support::Result<void> {
    for (auto& setting : settings) {
      const auto kind = models::user_setting::from_wire_kind(setting.kind);
      auto value = SettingValue::from_json(setting.value);
      // Checked before the row is looked up, so a refused value leaves the local row as it is,
      // even under `force`.
      if (!value.has_value() || !accepts(kind, *value)) {
        LOG_WARN(TARGET, "settings pull: {} has {} — skipped", kind_text(kind),
                 setting.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        continue;
      }
      auto st = TRY(tx.prepare(SELECT_KIND));
      TRY(st.bind_all(std::string(kind_text(kind))));
      auto local = TRY(read_rows(st));
      if (after_read) after_read();
      // Only a pending change is kept against the server's: a settled row
      // that looks later comes from a clock that runs ahead.
      const bool apply =
          local.empty() || force || !local.front().pending || local.front().updated_at < setting.updated_at;
      // A pending change from 10:05 stays against a server value from 10:03 or from 10:05 exactly,
      // and gives way to one from 10:06. A settled row from 10:05 takes even the 10:03 value.
      if (!apply) continue;
      // Stored with the server's time and not pending, so a merged value is not pushed back.
      TRY(upsert_on(tx, UserSetting{std::string(kind_text(kind)), value->text(), setting.updated_at, false}));
    }
    return support::ok();
  });
}

support::Result<void> sync_with(const KavrenPool& pool, const zintral::Caller& caller, bool adopt) {
  // The forced merge also settles pending rows of the kinds the account has. Since the pending
  // list is read afterwards, only kinds the account did not supply, or whose value was refused,
  // are still pushed.
  if (adopt) {
    auto theirs = TRY(zintral::get_settings(caller));
    TRY(merge(pool, std::move(theirs.settings), true));
  }
  auto pending = TRY(list_pending(pool));
  // A row that cannot be read is set aside (its flag cleared, the row kept)
  // and its error returned once the others have synced: reported once, it
  // does not fail every later exchange.
  std::vector<UserSetting> unreadable;
  wire::UpdateUserSettingsParams params;
  std::optional<support::Error> first_unreadable;
  // Does two jobs in one pass: fills `params` and drops the unreadable rows. Afterwards `pending`
  // holds exactly the rows in `params`, which the clearing after the push relies on.
  std::erase_if(pending, [&](const UserSetting& row) {
    auto entry = entry_from_row(row);
    if (entry.has_value()) {
      params.settings.push_back(std::move(*entry));
      return false;
    }
    LOG_WARN(TARGET, "settings push: {} cannot be read: {}", row.kind, entry.error().display());
    if (!first_unreadable) first_unreadable = std::move(entry).error().context(fmt::format("setting {}", row.kind));
    unreadable.push_back(row);
    return true;
  });
  // Done before any request, so that the rows are set aside even when the server cannot be
  // reached.
  if (!unreadable.empty()) TRY(clear_pending(pool, unreadable));
  // Also the path when every pending row was unreadable: there is nothing to push, but the
  // server's values are still wanted.
  if (pending.empty()) {
    auto theirs = TRY(zintral::get_settings(caller));
    TRY(merge(pool, std::move(theirs.settings), false));
  } else {
    auto answer = TRY(zintral::update_settings(caller, params));
    // Must come before the merge. The pushed rows are then settled and take the server's answer
    // even if its time is no later; a setting changed during the request keeps its flag and is
    // compared by time.
    TRY(clear_pending(pool, pending));
    TRY(merge(pool, std::move(answer.settings), false));
  }
  if (first_unreadable) return std::move(*first_unreadable);
  return support::ok();
}

support::Result<void> sync(const KavrenPool& pool) {
  auto account = TRY(account::get_account(pool));
  if (!account) return support::ok();
  return sync_with(pool, {account->token}, false);
}

support::Result<void> adopt_account(const KavrenPool& pool, std::string_view token) {
  return sync_with(pool, {token}, true);
}

// A value the kind does not accept is refused before anything is written. The result reports the
// local store alone; the push's outcome does not reach the caller.
support::Result<KavrenSetting> set(const KavrenPool& pool, SettingKind kind, SettingValue value,
                                   support::Runtime& runtime, const support::Clock& clock) {
  if (!accepts(kind, value)) {
    return support::Error(fmt::format("{} does not take {}", kind_text(kind), value.debug()));
  }
  const UserSetting row{std::string(kind_text(kind)), value.text(), now(clock), true};
  TRY(upsert(pool, row));
  // Parsed back from the row, so the caller gets the setting in the form that list would return.
  auto setting = TRY(KavrenSetting::try_from(row));
  auto account = TRY(account::get_account(pool));
  // Without an account the row simply stays pending until a later exchange pushes it.
  if (account) push_detached(pool, runtime, account->token);
  return setting;
}

}  // namespace kavren::user_settings
