/*
 * Turns one dictionary document from the wire types into rows of the attached `dict` database and
 * hands back its entry row. That row goes in first, because the id it receives keys the compressed
 * blob and, shifted left by 16 bits, the rows of the four search tables. The public functions end
 * in the same insert and wrap it in `atomically`, so when one calls another the inner call becomes
 * a savepoint of the outer one. An error from a step leaves through TRY and takes the call's
 * writes with it.
 */
#include "kavren/dict/store.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include "kavren/dict/artifact.hpp"
#include "kavren/dict/blob.hpp"
#include "kavren/dict/device.hpp"
#include "kavren/dict/kana.hpp"

namespace kavren::dict {

namespace {

using sqlite::native::Connection;
namespace wire = zintral::api::types;

constexpr std::string_view INSERT_ENTRY =
    "INSERT INTO dict.entries (uuid, lang, headword, updated_at, frequency_rank) VALUES (?, ?, ?, ?, ?) "
    "RETURNING id, uuid, lang, headword, updated_at, frequency_rank";
constexpr std::string_view INSERT_BLOB = "INSERT INTO dict.entry_blobs (entry_id, blob) VALUES (?, ?)";
constexpr std::string_view INSERT_SPELLING = "INSERT INTO dict.spellings (id, text) VALUES (?, ?)";
constexpr std::string_view INSERT_INFLECTION_TEXT = "INSERT INTO dict.inflection_texts (id, text) VALUES (?, ?)";
constexpr std::string_view INSERT_READING =
    "INSERT INTO dict.readings (id, reading, position, lengthless, romaji) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view INSERT_INFLECTION_READING =
    "INSERT INTO dict.inflection_readings (id, reading, lengthless, romaji) VALUES (?, ?, ?, ?)";
constexpr std::string_view DELETE_ENTRY_BY_UUID = "DELETE FROM dict.entries WHERE uuid = ?";

// Distinct texts, each once at its first occurrence.
class Distinct {
 public:
  void add(const std::string& text) {
    // The order of first occurrence is kept because the index in the list becomes the low 16 bits
    // of the surface id.
    if (seen_.insert(text).second) items_.push_back(text);
  }
  std::vector<std::string> take() && { return std::move(items_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> items_;
};

// Runs `body` so that its writes land together or not at all: a savepoint
// inside the caller's transaction, else a transaction that locks `dict` alone.
template <class F>
auto atomically(Connection& conn, std::string_view name, F&& body) -> decltype(body()) {
  if (!conn.in_transaction()) {
    auto tx = TRY(conn.begin_locking(artifact::DICT_WRITE_LOCK));
    return sqlite::native::settle(tx, body());
  }
  // A savepoint name can't be a bound parameter, so `name` is pasted into the SQL unquoted and
  // must be a plain identifier.
  TRY(conn.execute_batch(fmt::format("SAVEPOINT {}", name)));
  auto result = body();
  if (result) {
    TRY(conn.execute_batch(fmt::format("RELEASE {}", name)));
    return result;
  }
  // Some failures end the whole transaction on their own; then there is
  // nothing left to roll back, and the caller's transaction is gone too.
  if (!conn.in_transaction()) return result;
  // A failed rollback is what the caller needs to hear about.
  TRY(conn.execute_batch(fmt::format("ROLLBACK TO {0}; RELEASE {0}", name)));
  // ROLLBACK TO undoes the writes but keeps the savepoint open, hence the RELEASE after it. The
  // caller's transaction stays open and gets the error of `body`.
  return result;
}

// One prepared statement serves all texts of a table. For row id 3, two texts get the ids 196608
// and 196609 (3 << 16, then | 1); an empty list writes nothing.
support::Result<void> insert_texts(Connection& conn, std::string_view sql, int64_t row_id,
                                   std::vector<std::string> texts) {
  auto rows = TRY(surface_rows(row_id, std::move(texts)));
  auto st = TRY(conn.prepare(sql));
  for (const auto& [id, text] : rows) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    TRY(st.reset());
    TRY(st.bind_all(id, text));
    TRY(st.run());
  }
  return support::ok();
}

support::Result<models::Entry> insert_entry(Connection& conn, const wire::ModifiedDictionaryEntry& entry) {
  models::CreateEntryChangeset changeset{entry.id.to_string(), std::string(support::json::enum_text(entry.lang)),
                                         entry.headword, entry.updated_at.unix_micros(), entry.frequency_rank};
  auto row = TRY(conn.query_one<models::Entry>(INSERT_ENTRY, changeset.uuid, changeset.lang, changeset.headword,
                                                changeset.updated_at, changeset.frequency_rank));
  const int64_t row_id = row.id;
  // Checked before anything else is written: an id this large would make
  // the surface ids overflow into another entry's range.
  if (row_id < 0 || row_id > MAX_ENTRY_ROW_ID) {
    // The entry row is already written here, so it takes the error to make `atomically` undo it.
    // The limit is exact: (2^47 - 1) << 16 with 65535 in the low bits is 2^63 - 1.
    return support::Error(fmt::format("entry row {} is beyond the range of surface ids", row_id));
  }

  auto blob = TRY(blob::compress_unsealed(device::from_cendra_entry(entry)));
  TRY(conn.execute(INSERT_BLOB, row_id, blob));

  Distinct spellings;
  for (const auto& s : entry.spellings) spellings.add(s.text);
  TRY(insert_texts(conn, INSERT_SPELLING, row_id, std::move(spellings).take()));

  // Inflections of the entry and of its spellings share one table and one id range, so they are
  // gathered in one list; a text found in both gets a single row.
  Distinct inflected;
  for (const auto& i : entry.inflections) inflected.add(i.text);
  for (const auto& s : entry.spellings) {
    for (const auto& text : s.inflection_texts) inflected.add(text);
  }
  TRY(insert_texts(conn, INSERT_INFLECTION_TEXT, row_id, std::move(inflected).take()));

  // Readings keep the position of their pronunciation, counting those
  // without a reading too.
  std::vector<std::pair<int64_t, std::string>> readings;
  std::unordered_set<std::string> seen;
  for (std::size_t n = 0; n < entry.pronunciations.size(); ++n) {
    const auto& reading = entry.pronunciations[n].reading;
    // Readings of four pronunciations A, none, B, A give (0, A) and (2, B): the position skips the
    // gap, while the surface ids end in 0 and 1.
    if (reading && seen.insert(*reading).second) readings.emplace_back(static_cast<int64_t>(n), *reading);
  }
  {
    auto rows = TRY(surface_rows(row_id, std::move(readings)));
    auto st = TRY(conn.prepare(INSERT_READING));
    for (const auto& [id, reading] : rows) {
      std::string romaji = kana::romaji(reading.second);
      TRY(st.reset());
      // The pair holds the position first, but the statement takes the reading first. The
      // lengthless key is made from the romaji, not the kana, just as the suggestions make theirs
      // from a kana query; the two must change together or lookups stop matching.
      TRY(st.bind_all(id, reading.second, reading.first, kana::lengthless(romaji), romaji));
      TRY(st.run());
    }
  }

  Distinct inflection_readings;
  for (const auto& i : entry.inflections) {
    for (const auto& p : i.pronunciations) {
      if (p.reading) inflection_readings.add(*p.reading);
    }
  }
  {
    auto rows = TRY(surface_rows(row_id, std::move(inflection_readings).take()));
    auto st = TRY(conn.prepare(INSERT_INFLECTION_READING));
    for (const auto& [id, reading] : rows) {
      std::string romaji = kana::romaji(reading);
      TRY(st.reset());
      TRY(st.bind_all(id, reading, kana::lengthless(romaji), romaji));
      TRY(st.run());
    }
  }
  return row;
}

}  // namespace

support::Result<models::Entry> insert_entry_from_cendra_entry(Connection& conn,
                                                              wire::ModifiedDictionaryEntry entry) {
  return atomically(conn, "insert_entry", [&] { return insert_entry(conn, entry); });
}

support::Result<models::Entry> create_entry_from_cendra_entry(Connection& conn, wire::ModifiedDictionaryEntry entry) {
  // The inner call finds the transaction or savepoint opened here and nests its own in it. `body`
  // runs once on either path, so the entry can be moved out.
  return atomically(conn, "create_entry", [&] { return insert_entry_from_cendra_entry(conn, std::move(entry)); });
}

support::Result<models::Entry> delete_and_create_entry_from_cendra_entry(Connection& conn,
                                                                         wire::ModifiedDictionaryEntry entry) {
  return atomically(conn, "replace_entry", [&]() -> support::Result<models::Entry> {
    // The UUID is read before the entry is moved away below. No row to delete is not an error, and
    // if the insert fails the deletion is undone with it, so the old entry stays.
    TRY(conn.execute(DELETE_ENTRY_BY_UUID, entry.id.to_string()));
    return insert_entry_from_cendra_entry(conn, std::move(entry));
  });
}

}  // namespace kavren::dict
