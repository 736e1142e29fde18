/*
 * Downloads, checks and installs the dictionary database. Chunks are decrypted and decompressed
 * into an artifact file as they arrive; an install attaches that file and copies its tables into
 * the dictionary in one transaction, then rebuilds the full-text indexes. A dictionary too damaged
 * for this is rebuilt in a file of its own and written over, or, where even that fails, replaced
 * as a whole by a ready file that waits beside it. Before the first install the same tables exist
 * empty at version 0, the grace schema, so a dictionary counts as provisioned by its version and
 * not by its tables.
 */
#include "kavren/dict/artifact.hpp"

#include <zstd.h>

#include <array>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cipher_utils/cipher.hpp"
#include "kavren/dict/kept_body.hpp"
#include "kavren/dict/leftovers.hpp"
#include "kavren/store_health.hpp"
#include "kavren/track.hpp"
#include "sqlite/native.hpp"
#include "support/log.hpp"
#include "zintral/error.hpp"

namespace kavren::dict::artifact {
namespace {

constexpr const char* TARGET = "kavren::dict::artifact";
// The schema name under which the pool's connections have the dictionary attached. An install
// opens the file on a connection of its own, where the same tables are in main.
constexpr std::string_view DICT = "dict";

// Layout rules the qualifier relies on: every statement that creates an
// object (or sets a pragma) starts a line with its keyword followed at once
// by the object's name; every trigger ends on a line of its own "END;".
constexpr std::string_view SCHEMA = R"sql(PRAGMA user_version = 6;
CREATE TABLE entries (
  id INTEGER PRIMARY KEY,
  uuid TEXT NOT NULL UNIQUE,
  lang TEXT NOT NULL,
  headword TEXT NOT NULL,
  updated_at BIGINT NOT NULL,
  frequency_rank INTEGER
);
CREATE TABLE entry_blobs (
  entry_id INTEGER PRIMARY KEY REFERENCES entries(id) ON DELETE CASCADE,
  blob BLOB NOT NULL
);
CREATE TABLE spellings (
  id INTEGER PRIMARY KEY,
  text TEXT NOT NULL
);
CREATE TABLE inflection_texts (
  id INTEGER PRIMARY KEY,
  text TEXT NOT NULL
);
CREATE TABLE readings (
  id INTEGER PRIMARY KEY,
  reading TEXT NOT NULL,
  position INTEGER NOT NULL,
  romaji TEXT NOT NULL,
  lengthless TEXT NOT NULL
);
CREATE INDEX readings_lengthless_idx ON readings (lengthless);
CREATE TABLE inflection_readings (
  id INTEGER PRIMARY KEY,
  reading TEXT NOT NULL,
  romaji TEXT NOT NULL,
  lengthless TEXT NOT NULL
);
CREATE INDEX inflection_readings_lengthless_idx ON inflection_readings (lengthless);
CREATE TABLE languages (
  name TEXT PRIMARY KEY,
  synced_at BIGINT,
  synced_id TEXT
) WITHOUT ROWID;
CREATE VIRTUAL TABLE entries_fts USING fts5(headword, content='entries', content_rowid='id', columnsize=0);
CREATE TRIGGER insert_entries_fts AFTER INSERT ON entries BEGIN
  INSERT INTO entries_fts(rowid, headword) VALUES (new.id, new.headword);
END;
CREATE TRIGGER update_entries_fts AFTER UPDATE ON entries BEGIN
  INSERT INTO entries_fts(entries_fts, rowid, headword) VALUES ('delete', old.id, old.headword);
  INSERT INTO entries_fts(rowid, headword) VALUES (new.id, new.headword);
END;
CREATE TRIGGER delete_entries_fts AFTER DELETE ON entries BEGIN
  INSERT INTO entries_fts(entries_fts, rowid, headword) VALUES ('delete', old.id, old.headword);
END;
CREATE TRIGGER delete_entry_surfaces AFTER DELETE ON entries BEGIN
  DELETE FROM spellings WHERE id BETWEEN old.id << 16 AND (old.id << 16) | 65535;
  DELETE FROM inflection_texts WHERE id BETWEEN old.id << 16 AND (old.id << 16) | 65535;
  DELETE FROM readings WHERE id BETWEEN old.id << 16 AND (old.id << 16) | 65535;
  DELETE FROM inflection_readings WHERE id BETWEEN old.id << 16 AND (old.id << 16) | 65535;
END;
CREATE VIRTUAL TABLE spellings_fts USING fts5(text, content='spellings', content_rowid='id', columnsize=0);
CREATE TRIGGER insert_spellings_fts AFTER INSERT ON spellings BEGIN
  INSERT INTO spellings_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER update_spellings_fts AFTER UPDATE ON spellings BEGIN
  INSERT INTO spellings_fts(spellings_fts, rowid, text) VALUES ('delete', old.id, old.text);
  INSERT INTO spellings_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER delete_spellings_fts AFTER DELETE ON spellings BEGIN
  INSERT INTO spellings_fts(spellings_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE VIRTUAL TABLE inflections_fts USING fts5(text, content='inflection_texts', content_rowid='id', columnsize=0);
CREATE TRIGGER insert_inflections_fts AFTER INSERT ON inflection_texts BEGIN
  INSERT INTO inflections_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER update_inflections_fts AFTER UPDATE ON inflection_texts BEGIN
  INSERT INTO inflections_fts(inflections_fts, rowid, text) VALUES ('delete', old.id, old.text);
  INSERT INTO inflections_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER delete_inflections_fts AFTER DELETE ON inflection_texts BEGIN
  INSERT INTO inflections_fts(inflections_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE VIRTUAL TABLE readings_fts USING fts5(reading, content='readings', content_rowid='id', columnsize=0);
CREATE TRIGGER insert_readings_fts AFTER INSERT ON readings BEGIN
  INSERT INTO readings_fts(rowid, reading) VALUES (new.id, new.reading);
END;
CREATE TRIGGER update_readings_fts AFTER UPDATE ON readings BEGIN
  INSERT INTO readings_fts(readings_fts, rowid, reading) VALUES ('delete', old.id, old.reading);
  INSERT INTO readings_fts(rowid, reading) VALUES (new.id, new.reading);
END;
CREATE TRIGGER delete_readings_fts AFTER DELETE ON readings BEGIN
  INSERT INTO readings_fts(readings_fts, rowid, reading) VALUES ('delete', old.id, old.reading);
END;
CREATE VIRTUAL TABLE inflection_readings_fts USING fts5(reading, content='inflection_readings', content_rowid='id', columnsize=0);
CREATE TRIGGER insert_inflection_readings_fts AFTER INSERT ON inflection_readings BEGIN
  INSERT INTO inflection_readings_fts(rowid, reading) VALUES (new.id, new.reading);
END;
CREATE TRIGGER update_inflection_readings_fts AFTER UPDATE ON inflection_readings BEGIN
  INSERT INTO inflection_readings_fts(inflection_readings_fts, rowid, reading) VALUES ('delete', old.id, old.reading);
  INSERT INTO inflection_readings_fts(rowid, reading) VALUES (new.id, new.reading);
END;
CREATE TRIGGER delete_inflection_readings_fts AFTER DELETE ON inflection_readings BEGIN
  INSERT INTO inflection_readings_fts(inflection_readings_fts, rowid, reading) VALUES ('delete', old.id, old.reading);
END;)sql";

// These indexes take their text from content tables, so a rebuild can always read it again. An
// index added to SCHEMA has to be listed here too: the install copies rows while the triggers are
// dropped, and an unlisted index would stay empty.
constexpr std::array FTS_INDEXES{"entries_fts", "spellings_fts", "inflections_fts", "readings_fts",
                                 "inflection_readings_fts"};

// SQL parameters cannot stand for schema or object names, so these patterns are formatted, with
// names put in by quote_identifier.
constexpr const char* COUNT_TABLES = "SELECT count(*) AS count FROM {}.sqlite_master WHERE type = 'table'";
constexpr const char* READ_USER_VERSION = "PRAGMA {}.user_version";
constexpr const char* READ_APPLICATION_ID = "PRAGMA {}.application_id";
constexpr const char* WRITE_USER_VERSION = "PRAGMA {}.user_version = {}";
constexpr const char* WRITE_APPLICATION_ID = "PRAGMA {}.application_id = {}";
constexpr const char* TRIGGER_NAMES = "SELECT name AS value FROM {}.sqlite_master WHERE type = 'trigger'";
constexpr const char* TRIGGER_ROWS = "SELECT name, sql FROM {}.sqlite_master WHERE type = 'trigger'";
// sqlite_master lists virtual and ordinary tables under the same type 'table'; only the stored
// CREATE text tells them apart.
constexpr const char* VIRTUAL_TABLE_NAMES =
    "SELECT name AS value FROM {}.sqlite_master WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL TABLE%'";
// Names that begin with sqlite_ belong to SQLite itself, which refuses to drop them.
constexpr const char* TABLE_NAMES =
    "SELECT name AS value FROM {}.sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'";
constexpr const char* DROP_TRIGGER = "DROP TRIGGER {}.{}";
constexpr const char* DROP_TABLE = "DROP TABLE {}.{}";
// FTS5 takes a command as an insert into the column named like the index. With dict, entries_fts
// and rebuild this gives INSERT INTO "dict".entries_fts(entries_fts) VALUES('rebuild').
constexpr const char* FTS_COMMAND = "INSERT INTO {0}.{1}({1}) VALUES('{2}')";
constexpr const char* DATABASE_LIST = "SELECT name, file FROM pragma_database_list";

// The order in which the install copies the artifact's tables.
constexpr std::array COPIED_TABLES{"entries",      "entry_blobs", "spellings", "inflection_texts",
                                   "readings",     "inflection_readings", "languages"};
// The schema name of the attached artifact during an install. Several statements below spell it
// out as src, so the two have to change together.
constexpr const char* SRC = "src";
// A feed walk in the other process holds the dictionary's write lock for a
// chunk at a time: waiting beats failing a whole download on it.
constexpr int INSTALL_BUSY_TIMEOUT_MS = 10'000;
// OFF would let an OS crash after the checkpoint leave a corrupt dictionary.
constexpr const char* INSTALL_PRAGMAS = "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = OFF;";
constexpr const char* ARTIFACT_USER_VERSION = "PRAGMA src.user_version";
constexpr const char* TRIGGERS = "SELECT name, sql FROM sqlite_master WHERE type = 'trigger'";
// SELECT * matches columns by position, so the artifact's tables need the same columns in the same
// order; the version check in open_for_install stands for that. The target has no schema name and
// resolves to main before src.
constexpr const char* COPY_TABLE = "INSERT INTO {0} SELECT * FROM src.{0}";
constexpr const char* PAGES =
    "SELECT freelist_count AS free, page_count AS total\n"
    "         FROM pragma_freelist_count, pragma_page_count";
constexpr const char* CHECKPOINT_TRUNCATE = "PRAGMA wal_checkpoint(TRUNCATE)";

constexpr uint64_t MIB = 1024 * 1024;
// Large writes: the decompressed database is several times the body.
constexpr size_t DECOMPRESSED_PIECE = 1 << 20;

// Names that reach SQL text (schema names, names read from sqlite_master)
// are quoted, so a hostile file cannot turn a name into a statement.
std::string quote_identifier(std::string_view name) {
  // A quote inside the name is doubled, which is how SQL writes it: a"b becomes "a""b".
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// For patterns whose one placeholder is the schema. fmt::runtime is needed because the pattern is
// an argument and cannot be checked at compile time.
std::string sql_for(const char* pattern, std::string_view schema) {
  return fmt::format(fmt::runtime(pattern), quote_identifier(schema));
}

// ASCII letters only and independent of the locale; other bytes, those of UTF-8 text included,
// come back unchanged.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text is folded, so the prefix has to be given in lower case: "create table " matches
// "CREATE TABLE entries", while a prefix in capitals would match nothing.
bool starts_with_folded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (fold(text[i]) != prefix[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The views point into `text`, which has to outlive them. Empty text gives one empty line, and a
// final line feed gives an empty last line, so joining the lines with line feeds restores the text
// apart from carriage returns.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The trigger statements of a script, each line with a line feed.
std::vector<std::string> trigger_statements(std::string_view script) {
  // Semicolons cannot mark the end here, because the statements inside a trigger have their own. A
  // trigger therefore runs from its "create trigger " line to a line that is exactly "END;", and
  // one that never reaches such a line is left out.
  std::vector<std::string> statements;
  std::optional<std::string> current;
  for (std::string_view line : split_lines(script)) {
    std::string_view t = trim(line);
    if (!current && starts_with_folded(t, "create trigger ")) current.emplace();
    if (!current) continue;
    current->append(line);
    current->push_back('\n');
    if (t.size() == 4 && starts_with_folded(t, "end;")) {
      statements.push_back(std::move(*current));
      current.reset();
    }
  }
  return statements;
}

// The triggers of the qualified script, to be created in `schema`.
std::vector<std::string> expected_triggers(std::string_view schema) {
  return trigger_statements(qualified_schema_sql(schema));
}

// Each trigger's name and text as the database keeps it: unqualified and
// without the final semicolon.
std::map<std::string, std::string> kept_triggers() {
  // The texts are later compared byte for byte with those in sqlite_master. Changing even the
  // spacing of a trigger in SCHEMA therefore makes ensure_schema_triggers create all triggers anew
  // on dictionaries that exist already.
  std::map<std::string, std::string> kept;
  for (std::string_view statement : trigger_statements(SCHEMA)) {
    statement = trim(statement);
    if (statement.ends_with(';')) statement.remove_suffix(1);
    // What follows the keywords up to the next space is the name: "CREATE TRIGGER
    // insert_entries_fts AFTER INSERT ..." is kept under insert_entries_fts.
    std::string_view rest = statement.substr(std::string_view("CREATE TRIGGER ").size());
    kept.emplace(std::string(rest.substr(0, rest.find(' '))), std::string(statement));
  }
  return kept;
}

// The whole list is read before it is returned, so no query on sqlite_master is still running when
// the caller drops the objects it names.
support::Result<std::vector<std::string>> names(sqlite::native::Connection& conn, const char* pattern,
                                                std::string_view schema) {
  return conn.query_all<std::string>(sql_for(pattern, schema));
}

// Stops at the first object that cannot be dropped, with the earlier ones gone; the callers'
// transaction is what undoes them.
support::Result<void> drop_each(sqlite::native::Connection& conn, const char* drop, std::string_view schema,
                                const std::vector<std::string>& objects) {
  for (const auto& name : objects) {
    TRY(conn.execute(fmt::format(fmt::runtime(drop), quote_identifier(schema), quote_identifier(name))));
  }
  return support::ok();
}

support::Result<int32_t> user_version_on(sqlite::native::Connection& conn, std::string_view schema) {
  auto row = TRY(conn.query_one<UserVersionRow>(sql_for(READ_USER_VERSION, schema)));
  return row.user_version;
}

// The script's first line sets the version to 6, so it is put back to 0 afterwards: the tables are
// there to query, but is_provisioned stays false. The application id marks this empty layout as
// the program's own, apart from some other file at version 0.
support::Result<void> lay_grace_schema(sqlite::native::Connection& conn) {
  TRY(conn.execute_batch(qualified_schema_sql(DICT)));
  TRY(conn.execute(fmt::format(WRITE_USER_VERSION, quote_identifier(DICT), 0)));
  TRY(conn.execute(fmt::format(WRITE_APPLICATION_ID, quote_identifier(DICT), GRACE_APPLICATION_ID)));
  return support::ok();
}

// None leaves a usable schema alone, Lay fills a file without tables, and Reset first drops the
// tables of another layout.
enum class SchemaAction { None, Lay, Reset };

// What the start-up check must do to the dictionary schema.
support::Result<SchemaAction> schema_action(sqlite::native::Connection& conn) {
  // The order of the tests matters. A file without tables is laid whatever its version, and the
  // current version is accepted whatever its application id. The id counts only at version 0,
  // where it tells the grace schema from an unmarked file. Tables at version 5, for example, lead
  // to Reset.
  auto tables = TRY(conn.query_one<CountRow>(sql_for(COUNT_TABLES, DICT)));
  if (tables.count < 1) return SchemaAction::Lay;
  int32_t version = TRY(user_version_on(conn, DICT));
  if (version == SCHEMA_VERSION) return SchemaAction::None;
  auto app = TRY(conn.query_one<ApplicationIdRow>(sql_for(READ_APPLICATION_ID, DICT)));
  if (version == 0 && app.application_id == GRACE_APPLICATION_ID) return SchemaAction::None;
  return SchemaAction::Reset;
}

// The zstd decoder in write mode, owning the file it writes.
class Decompressor {
 public:
  // A factory, because a constructor could not return the error. The object owns the stream before
  // it is initialised, so a failed initialisation frees it on the way out.
  static support::Result<std::unique_ptr<Decompressor>> create(platform::native::ArtifactSink sink) {
    ZSTD_DStream* stream = ZSTD_createDStream();
    if (!stream) return support::Error("zstd: cannot create a decompression stream");
    auto d = std::unique_ptr<Decompressor>(new Decompressor(std::move(sink), stream));
    size_t r = ZSTD_initDStream(stream);
    if (ZSTD_isError(r)) return support::Error(fmt::format("zstd: {}", ZSTD_getErrorName(r)));
    return d;
  }
  ~Decompressor() { ZSTD_freeDStream(stream_); }
  // A copy would free the same stream a second time.
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // One input chunk can give far more output than the buffer holds, so the loop decodes a buffer
  // at a time and writes it out until the chunk is used up. Output the decoder still holds then
  // comes with the next chunk or with flush.
  support::Result<void> write(std::span<const uint8_t> plain) {
    ZSTD_inBuffer in{plain.data(), plain.size(), 0};
    if (!plain.empty()) seen_input_ = true;
    while (in.pos < in.size) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      size_t r = ZSTD_decompressStream(stream_, &out, &in);
      if (ZSTD_isError(r)) return support::Error(fmt::format("zstd: {}", ZSTD_getErrorName(r)));
      // zstd returns 0 when a frame is complete and fully written out, and otherwise a hint of how
      // much input it wants next. The last value tells flush whether the body ended between
      // frames.
      hint_ = r;
      TRY(sink_.write_all(std::span(out_.data(), out.pos)));
    }
    return support::ok();
  }

  // Writes what the decoder still holds. A stream that stops inside a frame
  // is refused: the tag only vouches for the bytes sent, not for their end.
  support::Result<void> flush() {
    // A hint of 0: the last frame ended and all its output is written.
    while (hint_ != 0) {
      // With no input the decoder can only hand over what it has buffered.
      ZSTD_inBuffer in{nullptr, 0, 0};
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      size_t r = ZSTD_decompressStream(stream_, &out, &in);
      if (ZSTD_isError(r)) return support::Error(fmt::format("zstd: {}", ZSTD_getErrorName(r)));
      TRY(sink_.write_all(std::span(out_.data(), out.pos)));
      // No output from an empty input means that waiting longer brings nothing: the rest of the
      // frame is missing. Without this test the loop would not end for a body cut short.
      const bool stuck = out.pos == 0;
      // Stored before the break, so a last step that writes nothing but completes the frame still
      // counts as complete.
      hint_ = r;
      if (stuck) break;
    }
    if (seen_input_ && hint_ != 0) return support::Error("truncated final frame");
    return support::ok();
  }

 private:
  Decompressor(platform::native::ArtifactSink sink, ZSTD_DStream* stream)
      : sink_(std::move(sink)), stream_(stream), out_(DECOMPRESSED_PIECE) {}
  platform::native::ArtifactSink sink_;
  ZSTD_DStream* stream_;
  std::vector<uint8_t> out_;
  // 0 before the first input as well as after a whole frame, so flush has nothing to do for an
  // empty body.
  size_t hint_ = 0;
  bool seen_input_ = false;
};

// 1.5 MiB gives 2, exactly 2 MiB gives 2, and 0 gives 0. The remainder is tested instead of adding
// MIB - 1 first, which could overflow for a very large length.
uint64_t ceil_mib(uint64_t bytes) { return bytes / MIB + (bytes % MIB != 0 ? 1 : 0); }

// Clamps to the largest int64_t, since a plain cast would turn a larger value into a negative
// count.
int64_t as_count(uint64_t value) {
  return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                             : static_cast<int64_t>(value);
}

// Runs inside the caller's transaction, with the dictionary as main and the artifact as src. The
// schema script also sets the version, so other connections see the new version and the new rows
// together at the commit, and a failure part-way leaves the old dictionary as it was.
support::Result<void> copy_in(sqlite::native::Connection& conn) {
  TRY(wipe_schema(conn, "main"));
  TRY(conn.execute_batch(DICTIONARY_SCHEMA));
  // With the triggers in place each copied row would be indexed one at a time, and the rebuild
  // below indexes them all anyway. Their texts are read back from the new schema, dropped for the
  // copy, and run again once the rows are in.
  auto triggers = TRY(conn.query_all<std::tuple<std::string, std::string>>(TRIGGERS));
  for (const auto& [name, sql] : triggers) {
    TRY(conn.execute(fmt::format("DROP TRIGGER {}", quote_identifier(name))));
  }
  for (const char* table : COPIED_TABLES) {
    TRY(conn.execute(fmt::format(fmt::runtime(COPY_TABLE), table)).context(fmt::format("copy {}", table)));
  }
  for (const auto& [name, sql] : triggers) TRY(conn.execute_batch(sql));
  return rebuild_fts_into_one_segment(conn, "main");
}

}  // namespace

const std::string_view DICTIONARY_SCHEMA = SCHEMA;

// Returns the offset, counted from the start of the line, at which the object's name begins: 13
// for "CREATE TABLE entries (". Column definitions and the statements inside triggers match no
// prefix and give none.
std::optional<size_t> schema_object_start(std::string_view line) {
  size_t skipped = 0;
  while (skipped < line.size() &&
         (line[skipped] == ' ' || line[skipped] == '\t' || line[skipped] == '\r' || line[skipped] == '\f' ||
          line[skipped] == '\v' || line[skipped] == '\n')) {
    ++skipped;
  }
  std::string_view statement = line.substr(skipped);
  for (std::string_view prefix :
       {"create table ", "create virtual table ", "create index ", "create trigger ", "pragma "}) {
    if (starts_with_folded(statement, prefix)) return skipped + prefix.size();
  }
  return std::nullopt;
}

std::string qualified_schema_sql(std::string_view schema) {
  std::string out;
  bool first = true;
  for (std::string_view line : split_lines(DICTIONARY_SCHEMA)) {
    if (!first) out += '\n';
    first = false;
    if (auto at = schema_object_start(line)) {
      out.append(line.substr(0, *at));
      out.append(schema);
      out += '.';
      out.append(line.substr(*at));
    } else {
      out.append(line);
    }
  }
  return out;
}

// Makes the dictionary queryable, not filled. Entries of another schema version are dropped, not
// migrated, and the version 0 left behind keeps is_provisioned false until an artifact is
// installed.
support::Result<void> ensure_schema(const KavrenPool& pool) {
  auto conn = TRY(pool.get());
  // Reading needs no lock: a dictionary install in another process may hold
  // the dictionary's write lock for minutes, and a usable schema is left alone.
  if (TRY(schema_action(*conn)) == SchemaAction::None) return support::ok();
  // Two processes starting together would both find an empty file: the
  // check runs again under the lock, and only one lays the schema.
  return conn->transaction(
      [](sqlite::native::Connection& c) -> support::Result<void> {
        switch (TRY(schema_action(c))) {
          case SchemaAction::None: return support::ok();
          case SchemaAction::Lay: return lay_grace_schema(c);
          case SchemaAction::Reset: break;
        }
        LOG_INFO(TARGET, "dictionary file at schema version {} (this binary: {}); resetting to the grace schema",
                 TRY(user_version_on(c, DICT)), SCHEMA_VERSION);
        // The old tables have to go first: the script's CREATE statements would fail on names that
        // are still taken.
        TRY(wipe_schema(c, DICT));
        return lay_grace_schema(c);
      },
      sqlite::native::TransactionKind::ImmediateAll);
}

// Tests and records in one call. True means the error was damage and the dictionary is now marked,
// so the caller may carry on without it; false leaves the marks alone, and the error is still the
// caller's to handle.
bool note_damage(StoreHealth& health, const support::Error& error) {
  const bool damaged = sqlite::native::has_db_error(error, [](const sqlite::native::DbError& e) {
    // A damaged full-text index fails as a plain error with words of its own.
    const auto text = e.message();
    // Wider than is_damage further down, which goes by the error codes alone.
    return e.is_corrupt() || e.is_not_a_database() || text.find("malformed") != std::string::npos ||
           text.starts_with("vtable constructor failed");
  });
  if (damaged) mark_damaged(health, error);
  return damaged;
}

void mark_damaged(StoreHealth& health, const support::Error& finding) {
  if (health.mark_dictionary_damaged()) {
    LOG_ERROR(TARGET, "dictionary file is damaged; it is provisioned again at the next pass: {}", finding.full());
  }
}

// Reads the attached file's own number, whatever the damage mark says.
support::Result<int32_t> file_version(const KavrenPool& pool) {
  auto conn = TRY(pool.get());
  return user_version_on(*conn, DICT);
}

// A dictionary marked damaged counts as version 0 without being read, so is_provisioned is false
// even when its header still says 6.
support::Result<int32_t> user_version(const KavrenPool& pool, const StoreHealth& health) {
  if (health.dictionary_damaged()) return 0;
  return file_version(pool);
}

support::Result<bool> is_provisioned(const KavrenPool& pool, const StoreHealth& health) {
  return TRY(user_version(pool, health)) == SCHEMA_VERSION;
}

support::Result<std::string> dictionary_path(const KavrenPool& pool, const StoreHealth& health) {
  // Not the stand-in that may be attached: provisioning replaces the store's own file.
  if (const auto& home = health.dictionary_home(); !home.empty()) return home;
  auto conn = TRY(pool.get());
  auto rows = TRY(conn->query_all<std::tuple<std::string, std::optional<std::string>>>(DATABASE_LIST));
  for (const auto& [name, file] : rows) {
    if (name != DICT) continue;
    // SQLite reports no file name for an in-memory or temporary database; the search ends there
    // and the error below is returned.
    if (!file || file->empty()) break;
    return *file;
  }
  return support::Error("dictionary database has no file path (in-memory attachment)");
}

// An older and a newer artifact are both refused: the copy goes by column position and fits
// exactly one layout.
support::Result<void> check_artifact_schema(int32_t version) {
  if (version == SCHEMA_VERSION) return support::ok();
  return support::Error(
      fmt::format("artifact carries device schema {}; this build installs schema {}", version, SCHEMA_VERSION));
}

// True means the triggers were replaced. Rows may then have changed while no right trigger kept
// the indexes in step, so the caller has to rebuild them, in the same transaction.
support::Result<bool> ensure_schema_triggers(sqlite::native::Connection& conn, std::string_view schema) {
  static const auto kept = kept_triggers();
  auto rows = TRY(conn.query_all<std::tuple<std::string, std::optional<std::string>>>(sql_for(TRIGGER_ROWS, schema)));
  std::map<std::string, std::string> found;
  std::vector<std::string> existing;
  for (auto& [name, sql] : rows) {
    // The name is copied here before the next line moves it into the map.
    existing.push_back(name);
    // A trigger without text is entered as an empty one, which equals no kept text and so counts
    // as a difference.
    found.emplace(std::move(name), sql.value_or(""));
  }
  // Names and texts: a missing trigger beside a stray one keeps the count.
  if (found == kept) return false;
  // All existing triggers go, not just the differing ones: strays disappear too, and the batch
  // below meets no name that is taken.
  TRY(drop_each(conn, DROP_TRIGGER, schema, existing));
  auto expected = expected_triggers(schema);
  std::string batch;
  for (const auto& statement : expected) batch += statement;
  TRY(conn.execute_batch(batch));
  return true;
}

// The check, the new triggers and the rebuilt indexes share one transaction, so no other
// connection sees the triggers back in place over indexes that are still out of date.
support::Result<void> repair_schema_triggers(const KavrenPool& pool) {
  auto conn = TRY(pool.get());
  return conn->transaction_locking(DICT_WRITE_LOCK, [](sqlite::native::Connection& c) -> support::Result<void> {
    if (!TRY(ensure_schema_triggers(c, DICT))) return support::ok();
    LOG_INFO(TARGET, "dictionary triggers were missing; rebuilding the FTS surfaces");
    return rebuild_fts_into_one_segment(c, DICT);
  });
}

// Virtual tables go before ordinary ones because FTS5 keeps its data in shadow tables that are
// listed as ordinary; dropping those first would leave an index without its storage. Plain indexes
// go with their tables. The version and application id are not touched, so whoever lays the next
// schema has to set them.
support::Result<void> wipe_schema(sqlite::native::Connection& conn, std::string_view schema) {
  TRY(drop_each(conn, DROP_TRIGGER, schema, TRY(names(conn, TRIGGER_NAMES, schema))));
  TRY(drop_each(conn, DROP_TABLE, schema, TRY(names(conn, VIRTUAL_TABLE_NAMES, schema))));
  // Read again: dropping a virtual table drops its shadow tables with it.
  TRY(drop_each(conn, DROP_TABLE, schema, TRY(names(conn, TABLE_NAMES, schema))));
  return support::ok();
}

// Needs the content tables filled already. "rebuild" discards an index and reads its content table
// again, so it does not matter what the index held; "optimize" then merges the result into one
// segment, which leaves a search less to read.
support::Result<void> rebuild_fts_into_one_segment(sqlite::native::Connection& conn, std::string_view schema) {
  for (const char* index : FTS_INDEXES) {
    for (const char* command : {"rebuild", "optimize"}) {
      TRY(conn.execute(fmt::format(FTS_COMMAND, quote_identifier(schema), index, command)));
    }
  }
  return support::ok();
}

// Runs after the install's commit, since VACUUM is refused inside a transaction. The checkpoint
// comes last because in write-ahead mode VACUUM writes its pages to the log, which TRUNCATE then
// empties into the database.
support::Result<void> give_back_the_disk(sqlite::native::Connection& conn) {
  auto pages = TRY(conn.query_one<Pages>(PAGES));
  // VACUUM rewrites the whole file, so it is worth its cost only when more than a quarter of the
  // pages are free: of 100 pages, 25 free ones are left (100 > 100 is false) and 26 are not (104 >
  // 100).
  if (pages.free * 4 > pages.total) TRY(conn.execute_batch("VACUUM"));
  TRY(conn.execute_batch(CHECKPOINT_TRUNCATE));
  return support::ok();
}

namespace {

// Decides between failures that writing a new file over the old one can cure and those it cannot,
// such as a lock or a full disk.
bool is_damage(const support::Error& error) {
  return sqlite::native::has_db_error(error, [](const sqlite::native::DbError& e) {
    return e.is_corrupt() || e.is_not_a_database();
  });
}

// The busy timeout is set first, so that the statements after it wait for a lock instead of
// failing at once. The artifact's version is checked before anything is copied: one that does not
// fit is refused with the dictionary's tables unchanged.
support::Result<sqlite::native::Connection> open_for_install(const std::string& path,
                                                            const std::string& artifact_path) {
  auto conn = TRY(sqlite::native::establish_encrypted(path));
  TRY(conn.execute_batch(fmt::format("PRAGMA busy_timeout = {}", INSTALL_BUSY_TIMEOUT_MS)));
  // Set before the transaction begins, as SQLite ignores a change of foreign_keys inside one. With
  // foreign keys on, dropping a table would first delete its rows and follow their references.
  TRY(conn.execute_batch(INSTALL_PRAGMAS));
  TRY(sqlite::native::attach(conn, artifact_path, SRC, false));
  auto version = TRY(conn.query_one<UserVersionRow>(ARTIFACT_USER_VERSION));
  TRY(check_artifact_schema(version.user_version));
  return conn;
}

// A damaged dictionary cannot be trusted to drop its own tables: the new one
// is built in a file of its own and written over the old one page by page.
// A first page that does not read cannot be written over: the new file then
// stays, as the ready file, to take the old one's place.
support::Result<void> install_over_damage(const std::string& dictionary_path, const std::string& artifact_path) {
  const std::string fresh = leftovers::rebuild_path(dictionary_path);
  const auto files = leftovers::rebuild_files(dictionary_path);
  // What an interrupted rebuild left would otherwise be opened as the start of this one.
  for (const auto& file : files) platform::native::ArtifactSink::remove(file);
  // A lambda, so that every early return still passes the removal of the working files below.
  auto built = [&]() -> support::Result<void> {
    {
      // The enclosing block closes this connection before the file is renamed; still open, it
      // would go on using a log under the old name.
      auto conn = TRY(open_for_install(fresh, artifact_path));
      TRY(conn.transaction([](sqlite::native::Connection& c) { return copy_in(c); },
                           sqlite::native::TransactionKind::ImmediateAll));
      TRY(conn.execute_batch("DETACH DATABASE src"));
      auto replaced = sqlite::native::replace_encrypted(conn, dictionary_path);
      // Success ends here, and so does a failure other than damage, after which the rebuilt file
      // is removed. Only a damaged target goes on to keep the new file beside it.
      if (replaced || !is_damage(replaced.error())) return replaced;
      LOG_WARN(TARGET, "the dictionary file cannot be written over ({}); the new one waits beside it",
               replaced.error().full());
    }
    // Recorded before the rename: a stop between the two leaves a record without a file, which
    // ready_waits answers with false, rather than a file that nothing records.
    leftovers::change_record(dictionary_path, [](leftovers::Record& r) { r.ready = true; });
    std::error_code ec;
    std::filesystem::rename(fresh, leftovers::ready_path(dictionary_path), ec);
    if (ec) return support::Error(fmt::format("keep the new dictionary beside the damaged one: {}", ec.message()));
    // An error although the new dictionary is complete: the caller has to know that the old file
    // is still in place and that the ready one waits.
    return support::Error::from(DictionaryUnwritable());
  }();
  for (const auto& file : files) platform::native::ArtifactSink::remove(file);
  return built;
}

// A path that cannot be examined counts as absent, because the error code is dropped.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

support::Result<void> install_artifact(const std::string& dictionary_path, const std::string& artifact_path,
                                       bool damaged) {
  if (damaged) return install_over_damage(dictionary_path, artifact_path);
  // The lambda closes the connection before the damaged file may be written over below.
  auto installed = [&]() -> support::Result<void> {
    auto conn = TRY(open_for_install(dictionary_path, artifact_path));
    // BEGIN IMMEDIATE: the write lock is taken (waiting out the busy
    // timeout) before the first read, not found taken halfway through.
    TRY(conn.transaction([](sqlite::native::Connection& c) { return copy_in(c); },
                         sqlite::native::TransactionKind::ImmediateAll));
    // The copy is committed by now, so a failure here costs disk space and does not fail the
    // install.
    if (auto gave = give_back_the_disk(conn); !gave) {
      LOG_WARN(TARGET, "the install left free pages or a write-ahead log behind: {}", gave.error());
    }
    return support::ok();
  }();
  // Damage can show only once the old tables are read or dropped. Should it lie in the artifact
  // instead, the second attempt fails while building its own file, before the dictionary is
  // written to.
  if (installed || !is_damage(installed.error())) return installed;
  LOG_WARN(TARGET, "the dictionary file is damaged; writing the artifact over it: {}", installed.error().full());
  return install_over_damage(dictionary_path, artifact_path);
}

namespace {

// What the file itself says against it, as against a failure to read it.
struct NotSound final : support::Cause {
  std::string why;
  explicit NotSound(std::string w) : why(std::move(w)) {}
  [[nodiscard]] std::string message() const override { return why; }
};

}  // namespace

support::Result<void> check_dictionary_file(const std::string& path) {
  // Opening would create a missing file, as install_over_damage relies on, and a check must not
  // leave an empty database behind.
  if (!file_exists(path)) return support::Error(fmt::format("{} is not there", path));
  auto conn = TRY(sqlite::native::establish_encrypted(path));
  const auto version = TRY(conn.query_one<UserVersionRow>("PRAGMA user_version")).user_version;
  // The version comes first because it is one small read, while quick_check goes through the whole
  // file.
  if (auto schema = check_artifact_schema(version); !schema) {
    return support::Error::from(NotSound(schema.error().full()));
  }
  auto findings = TRY(conn.query_all<std::string>("PRAGMA quick_check"));
  // SQLite answers a sound database with the single row "ok" and otherwise lists what it found, so
  // anything else, an empty answer included, is a refusal.
  if (findings != std::vector<std::string>{"ok"}) {
    return support::Error::from(NotSound(fmt::format("{}", fmt::join(findings, "; "))));
  }
  return support::ok();
}

// Not a plain question: a ready file that fails the check is removed on the way, so true means one
// that was sound just now. A file kept by a build with another schema version fails too and is
// downloaded again.
support::Result<bool> ready_waits(const std::string& dictionary_path) {
  const auto ready = leftovers::ready_path(dictionary_path);
  if (!file_exists(ready)) return false;
  auto sound = check_dictionary_file(ready);
  if (sound) return true;
  if (is_damage(sound.error()) || sound.error().find<NotSound>()) {
    LOG_WARN(TARGET, "the dictionary kept to replace a damaged one is not sound and is removed: {}",
             sound.error().full());
  } else {
    // Kept, a file that does not open (another user's after a run as root,
    // a directory) would block every later pass: a new download costs less.
    LOG_WARN(TARGET, "the dictionary kept to replace a damaged one cannot be read; it is discarded and downloaded "
             "again: {}", sound.error().full());
  }
  remove_ready(dictionary_path);
  return false;
}

void remove_ready(const std::string& dictionary_path) {
  const auto ready = leftovers::ready_path(dictionary_path);
  // The database goes before its logs and the record is cleared last, so a stop part-way leaves a
  // record that still speaks of a ready file.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) leftovers::discard(ready + suffix);
  leftovers::change_record(dictionary_path, [](leftovers::Record& r) { r.ready = false; });
}

support::Result<void> set_aside(const std::string& dictionary_path) {
  const auto aside = leftovers::set_aside_path(dictionary_path);
  // Written before the first move, so that a stop part-way leaves a note that files may lie aside.
  leftovers::change_record(dictionary_path, [](leftovers::Record& r) { r.set_aside = true; });
  // The logs first: one left beside a new file (after a kill between the
  // steps) would be read as its own.
  for (const char* suffix : {"-wal", "-shm", ""}) {
    const std::string from = dictionary_path + suffix;
    // A missing file is no error, which lets a repeated call finish a move that stopped after some
    // of the files.
    if (!file_exists(from)) continue;
    std::error_code ec;
    std::filesystem::rename(from, aside + suffix, ec);
    if (ec) return support::Error(fmt::format("move the damaged dictionary {} aside: {}", from, ec.message()));
  }
  return support::ok();
}

// A process that has the old file open would go on using it under its new name, so nothing is
// moved while there is one and the ready file keeps waiting.
support::Result<void> install_ready(const std::string& dictionary_path) {
  if (platform::native::open_in_another_process(dictionary_path)) return support::Error::from(ReadyWaits());
  // The old database and its logs have to be gone from this path before the rename, or the new
  // file would come to lie beside a log that is not its own.
  TRY(set_aside(dictionary_path));
  std::error_code ec;
  std::filesystem::rename(leftovers::ready_path(dictionary_path), dictionary_path, ec);
  if (ec) return support::Error(fmt::format("put the new dictionary in place of the damaged one: {}", ec.message()));
  leftovers::change_record(dictionary_path, [](leftovers::Record& r) { r.ready = false; });
  LOG_INFO(TARGET, "the damaged dictionary is replaced by the new one as a whole file");
  // Last, once the new file is in place: if the rename fails, the old file still exists aside.
  leftovers::remove_set_aside(dictionary_path);
  return support::ok();
}

namespace {

// The server's chunks, with what a kept body asks of it and where the body starts.
using ResumableSource = std::function<support::Result<zintral::ArtifactResponse>(
    const zintral::ChunkHandler& on_chunk, const std::optional<zintral::ArtifactPart>& kept,
    const zintral::StartHandler& on_start)>;

// The pipeline of one download; with `body`, the sealed bytes are kept as
// they arrive, kept bytes the server continues are replayed first, and the
// kept body stays after a failure of the transfer (only) for the next pass.
support::Result<zintral::ArtifactResponse> download(const ResumableSource& source,
                                                    platform::native::ArtifactSink sink,
                                                    const sync::ProgressCallback& progress,
                                                    const DownloadGuard& guard, KeptBody* body) {
  auto decompressor = TRY(Decompressor::create(std::move(sink)));
  cipher_utils::Decryptor decryptor;
  // A value no count reaches, so that the first chunk reports even a count of 0.
  uint64_t last_reported = std::numeric_limits<uint64_t>::max();
  bool started = false;
  // The bytes went wrong here (they do not decrypt or decompress, or the
  // kept body cannot be written): they are not kept for another try.
  bool unsound = false;
  // Plain bytes reach the file before decryptor.finish has accepted the whole body, so the written
  // file counts only once download returns without an error.
  const cipher_utils::UnverifiedSink plain = [&](std::span<const uint8_t> bytes) {
    return decompressor->write(bytes);
  };
  // Replayed and newly received bytes both pass through here, so the decryptor sees one unbroken
  // stream. A stop request leaves `unsound` false, and the kept body stays for the next pass.
  auto decrypt = [&](std::span<const uint8_t> bytes) -> support::Result<void> {
    if (guard.stop.stop_requested()) return support::Error("the download was stopped");
    auto done = decryptor.update(bytes, plain);
    if (!done) unsound = true;
    return done;
  };
  const zintral::StartHandler on_start = [&](const zintral::ArtifactStart& at) -> support::Result<void> {
    started = true;
    // The announced size can end the download here, before a byte of it is decrypted.
    if (at.total && guard.announced) TRY(guard.announced(*at.total));
    if (!body) return support::ok();
    if (auto kept = body->start(at); !kept) {
      unsound = true;
      return kept;
    }
    // If the server continues at byte 5000, the 5000 kept bytes go through the decryptor first and
    // the next chunk follows on. At offset 0 it sends the whole body and nothing is replayed.
    return at.offset > 0 ? body->replay(decrypt) : support::ok();
  };
  auto response = source(
      [&](std::span<const uint8_t> chunk, uint64_t received,
          std::optional<uint64_t> content_length) -> support::Result<void> {
        // A source that does not tell where its body starts starts it at 0.
        if (!started) TRY(on_start(zintral::ArtifactStart{0, std::nullopt, content_length}));
        // Decrypted before it is kept, so a chunk that fails is not added to the body.
        TRY(decrypt(chunk));
        if (body) {
          if (auto kept = body->append(chunk); !kept) {
            unsound = true;
            return kept;
          }
        }
        if (content_length) {
          // The count rounds down and the total up: 1.5 MiB of a 2.5 MiB body is reported as 1 of
          // 3. Chunks within the same MiB report nothing new.
          uint64_t count = received / MIB;
          if (count != last_reported) {
            last_reported = count;
            if (progress) {
              progress(sync::DictProgress{"all", sync::SyncType::Snapshot, as_count(count),
                                          as_count(ceil_mib(*content_length))});
            }
          }
        }
        return support::ok();
      },
      body ? body->part() : std::nullopt, on_start);
  if (!response) {
    // Kept after such a failure, the same bytes would be replayed and fail again at the next pass.
    if (body && unsound) body->drop();
    return std::move(response).error();
  }
  // Whatever the outcome now, the kept body has served: complete, or not
  // the artifact's.
  if (body) body->drop();
  // Comes before the flush, so a body that fails as a whole is reported as that and not as a
  // truncated frame.
  if (auto finished = decryptor.finish(); !finished) {
    return std::move(finished).error().context(fmt::format("artifact body was {}", *response));
  }
  TRY(decompressor->flush());
  return response;
}

// The time is captured by value, so the source does not depend on the caller's object. The version
// asked for is the one check_artifact_schema accepts.
ResumableSource from_server(const zintral::ArtifactTime& time) {
  return [time](const zintral::ChunkHandler& on_chunk, const std::optional<zintral::ArtifactPart>& kept,
                const zintral::StartHandler& on_start) {
    return zintral::get_dictionary_artifact(SCHEMA_VERSION, time, on_chunk, kept, on_start);
  };
}

}  // namespace

support::Result<zintral::ArtifactResponse> download_artifact_from(const ArtifactSource& source,
                                                                 platform::native::ArtifactSink sink,
                                                                 const sync::ProgressCallback& progress,
                                                                 const DownloadGuard& guard) {
  // Such a source knows nothing of kept bytes or of a start, so both are ignored, and the first
  // chunk stands for a start at 0.
  return download([&](const zintral::ChunkHandler& on_chunk, const auto&, const auto&) { return source(on_chunk); },
                  std::move(sink), progress, guard, nullptr);
}

support::Result<zintral::ArtifactResponse> download_artifact(const zintral::ArtifactTime& time,
                                                            platform::native::ArtifactSink sink,
                                                            const sync::ProgressCallback& progress,
                                                            const DownloadGuard& guard) {
  return download(from_server(time), std::move(sink), progress, guard, nullptr);
}

support::Result<zintral::ArtifactResponse> provision(const std::string& path, const zintral::ArtifactTime& time,
                                                     const sync::ProgressCallback& progress,
                                                     const ArtifactSource& source, const DownloadGuard& guard) {
  // A given source replaces the server and keeps no body. Otherwise the kept body belongs to this
  // path and schema version, and it lives in this function because download holds only a pointer
  // to it.
  auto sink = TRY(platform::native::ArtifactSink::create(path));
  if (source) return download_artifact_from(source, std::move(sink), progress, guard);
  auto body = KeptBody::at(path, SCHEMA_VERSION);
  return download(from_server(time), std::move(sink), progress, guard, &body);
}

// True tells the caller to start over; other errors give false and are not logged here.
bool replaced(const support::Error& error) {
  if (!zintral::error::artifact_replaced(error)) return false;
  LOG_WARN(TARGET, "{}; starting the download over on the current artifact", error.full());
  return true;
}

void recovered(const KavrenPool& pool, events::Fallback fallback) {
  track::track(pool, events::SyncRecover{events::Subsystem::Dictionaries, fallback});
}

// The three are independent, so one download can report several of them.
void recovered_on_the_way(const KavrenPool& pool, const zintral::ArtifactResponse& response, bool restarted) {
  if (restarted) recovered(pool, events::Fallback::Restart);
  if (response.via_api) {
    LOG_WARN(TARGET, "dictionary artifact downloaded through the API after storage failed");
    recovered(pool, events::Fallback::Api);
  }
  // Resumes count the breaks, not the pieces: 2 resumes make 3 pieces.
  if (response.resumes > 0) {
    LOG_WARN(TARGET, "dictionary artifact downloaded in {} pieces after its stream dropped or went silent",
             static_cast<uint64_t>(response.resumes) + 1);
    recovered(pool, events::Fallback::Resume);
  }
}

}  // namespace kavren::dict::artifact
