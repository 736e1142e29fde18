/*
 * Checks how the dictionary database gets its schema, how an installed dictionary is told from an
 * empty one, and how damaged full-text triggers are found and rebuilt. Most cases open a store in
 * a temporary directory, which makes the dictionary reachable as `dict`, alter it through SQL, and
 * then either call the function under test or open the store again. Opening is itself under test,
 * since it creates the empty schema in a new file and resets a file it does not recognise. The
 * empty state is user_version 0 with application_id 6; an installed dictionary has user_version 6.
 */
#include "kavren/dict/artifact.hpp"

#include <gtest/gtest.h>

#include "kavren_testing/store_fixture.hpp"

namespace kavren::dict::artifact {
namespace {

using kavren::testing::must;
using kavren::testing::TempDir;
using sqlite::native::Connection;

// Seven ordinary tables and the five full-text tables over them. The order here is free, as both
// sides are sorted before they are compared.
const std::vector<std::string> TABLES{"entries",          "entry_blobs",         "spellings",
                                      "inflection_texts", "readings",            "inflection_readings",
                                      "languages",        "entries_fts",         "spellings_fts",
                                      "inflections_fts",  "readings_fts",        "inflection_readings_fts"};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

int64_t trigger_count(Connection& conn) {
  return must(conn.query_one<int64_t>("SELECT count(*) FROM dict.sqlite_master WHERE type = 'trigger'"));
}

// The expected state of a dictionary that has its tables but no content installed. It is shared by
// the fresh-file and reset tests, so a reset must end in the same schema as a new file.
void expect_grace_schema(Connection& conn) {
  // FTS5 keeps its data in extra tables such as entries_fts_data. The escaped underscore makes the
  // pattern match a literal `fts_`, which drops those and keeps entries_fts itself.
  auto tables = must(conn.query_all<std::string>(
      "SELECT name FROM dict.sqlite_master WHERE type = 'table' AND name NOT LIKE '%fts\\_%' ESCAPE '\\'"));
  EXPECT_EQ(sorted(tables), sorted(TABLES));
  EXPECT_EQ(must(conn.query_one<int64_t>("PRAGMA dict.user_version")), 0);
  EXPECT_EQ(must(conn.query_one<int64_t>("PRAGMA dict.application_id")), 6);
  EXPECT_EQ(trigger_count(conn), 16);
  // Indexes that SQLite creates for UNIQUE or PRIMARY KEY constraints have no SQL text, so this
  // condition leaves just the ones the schema declares.
  EXPECT_EQ(must(conn.query_all<std::string>(
                "SELECT name FROM dict.sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name")),
            (std::vector<std::string>{"inflection_readings_lengthless_idx", "readings_lengthless_idx"}));
}

TEST(DictionarySchema, ObjectStartOfALine) {
  struct Case {
    std::string_view line;
    std::optional<size_t> start;
  };
  const Case cases[] = {
      {"CREATE TABLE entries (", 13},
      {"create table entries (", 13},
      {"CREATE VIRTUAL TABLE entries_fts USING fts5(", 21},
      {"CREATE INDEX readings_lengthless_idx ON readings (lengthless);", 13},
      {"    create trigger insert_entries_fts AFTER INSERT ON entries BEGIN", 19},
      {"\tPRAGMA user_version = 6;", 8},
      {"pragma", std::nullopt},
      {"  pragma", std::nullopt},
      {"CREATE UNIQUE INDEX x ON y (z);", std::nullopt},
      {"  INSERT INTO entries_fts(rowid, headword) VALUES (new.id, new.headword);", std::nullopt},
      {"END;", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(schema_object_start(c.line), c.start);
  }
}

TEST(DictionarySchema, QualifiedScriptNamesOnlyTheCreatedObjects) {
  // Only the name being created takes the prefix. SQLite does not accept a schema name on the
  // table after ON in an index, nor on the target of an INSERT inside a trigger, so those must
  // stay bare.
  std::string sql = qualified_schema_sql("dict");
  EXPECT_TRUE(sql.starts_with("PRAGMA dict.user_version = 6;\nCREATE TABLE dict.entries (\n"));
  EXPECT_NE(sql.find("CREATE INDEX dict.readings_lengthless_idx ON readings (lengthless);"), std::string::npos);
  EXPECT_NE(sql.find("CREATE VIRTUAL TABLE dict.entries_fts USING fts5(headword, content='entries'"),
            std::string::npos);
  EXPECT_NE(sql.find("CREATE TRIGGER dict.insert_entries_fts AFTER INSERT ON entries BEGIN\n"
                     "  INSERT INTO entries_fts(rowid, headword) VALUES (new.id, new.headword);\nEND;"),
            std::string::npos);
  EXPECT_FALSE(sql.ends_with("\n"));
  // Unqualified, the script is the same text.
  EXPECT_EQ(std::count(sql.begin(), sql.end(), '\n'),
            std::count(DICTIONARY_SCHEMA.begin(), DICTIONARY_SCHEMA.end(), '\n'));

  // The script runs unqualified on a connection of its own (the install path).
  auto conn = must(Connection::open(":memory:"));
  must(conn.execute_batch(DICTIONARY_SCHEMA));
  EXPECT_EQ(must(conn.query_one<int64_t>("PRAGMA user_version")), 6);
  EXPECT_EQ(must(conn.query_one<int64_t>("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'")), 16);
}

TEST(DictionarySchema, FreshFileGetsTheGraceSchema) {
  TempDir dir;
  auto store = kavren::testing::open_store(dir);
  auto conn = must(store.get());
  expect_grace_schema(*conn);
  EXPECT_EQ(must(user_version(store, store.health())), 0);
  EXPECT_FALSE(must(is_provisioned(store, store.health())));
  EXPECT_EQ(must(dictionary_path(store, store.health())), dir.file("dictionary.db"));
  // A MATCH query on an empty index returns zero only if the full-text table really works; a
  // broken one would give an error.
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM dict.entries_fts WHERE entries_fts MATCH 'x'")), 0);
}

TEST(DictionarySchema, ProvisionedFileIsLeftAlone) {
  TempDir dir;
  {
    // The inner scope releases the connection and then the store, so the second opening starts
    // from what is on disk.
    auto store = kavren::testing::open_store(dir);
    auto conn = must(store.get());
    // Raising user_version to 6 is all that turns the empty schema into a provisioned one here;
    // the row shows whether reopening wiped the file.
    must(conn->execute_batch("PRAGMA dict.user_version = 6; "
                             "INSERT INTO dict.entries (uuid, lang, headword, updated_at) VALUES ('u', 'ja', 'x', 1)"));
  }
  auto store = kavren::testing::open_store(dir);
  EXPECT_TRUE(must(is_provisioned(store, store.health())));
  auto conn = must(store.get());
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM dict.entries")), 1);
}

TEST(DictionarySchema, OtherVersionsAreResetToTheGraceSchema) {
  struct Case {
    const char* name;
    const char* setup;
    const char* info_line;
  };
  // Each case breaks one half of what marks an acceptable file: an unknown version with the marker
  // in place, or version 0 without the marker.
  const Case cases[] = {
      {"version 5 with tables", "PRAGMA dict.user_version = 5; PRAGMA dict.application_id = 6;",
       "INFO kavren::dict::artifact dictionary file at schema version 5 (this binary: 6); resetting to the grace "
       "schema"},
      {"version 0 without the marker", "PRAGMA dict.application_id = 0;",
       "INFO kavren::dict::artifact dictionary file at schema version 0 (this binary: 6); resetting to the grace "
       "schema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto store = kavren::testing::open_store(dir);
      auto conn = must(store.get());
      // The reset has to remove objects the schema does not know, not just its own tables. In the
      // third name the doubled quote stands for one, giving `odd"; DROP TABLE main.settings; --`.
      // A drop statement that failed to double it again would end the name early and run the rest
      // as SQL.
      must(conn->execute_batch(
          "INSERT INTO dict.entries (uuid, lang, headword, updated_at) VALUES ('u', 'ja', 'x', 1);"
          "CREATE TABLE dict.leftover (v INTEGER);"
          "CREATE TABLE dict.\"odd\"\"; DROP TABLE main.settings; --\" (v INTEGER);"
          "CREATE TRIGGER dict.stray AFTER INSERT ON leftover BEGIN SELECT 1; END;"));
      must(conn->execute_batch(c.setup));
    }
    // The capture must be in place before the store opens, because the reset and its log line
    // happen during opening.
    auto log = kavren::testing::LogCapture::install();
    auto store = kavren::testing::open_store(dir);
    auto lines = log->lines();
    // The lines have been copied by now, so the capture can be replaced before any check fails,
    // and later tests do not log into it.
    support::log::replace_for_tests(nullptr, support::log::Filter::at(support::log::Level::Info));
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.info_line), lines.end());
    auto conn = must(store.get());
    expect_grace_schema(*conn);
    // The entries table exists again after the reset, so a zero here means that it was rebuilt and
    // not kept with its row.
    EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM dict.entries")), 0);
    // The hostile name was dropped as a name, nothing else ran.
    EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM main.sqlite_master WHERE name = 'settings'")), 1);
  }
}

TEST(DictionarySchema, WipeDropsEverything) {
  auto conn = must(Connection::open(":memory:"));
  must(conn.execute_batch(DICTIONARY_SCHEMA));
  must(conn.execute_batch("INSERT INTO entries (uuid, lang, headword, updated_at) VALUES ('u', 'ja', 'x', 1);"
                          "INSERT INTO entry_blobs VALUES (1, x'00');"));
  // The rows are there so that the wipe runs on tables and indexes with content. An empty
  // sqlite_master afterwards covers the triggers, the indexes and the full-text tables' own
  // storage as well.
  must(wipe_schema(conn, "main"));
  EXPECT_EQ(must(conn.query_one<int64_t>("SELECT count(*) FROM sqlite_master")), 0);
}

TEST(DictionarySchema, TriggerCheckRebuildsUnlessNamesAndTextsMatch) {
  struct Case {
    const char* name;
    const char* change;
    bool rebuilt;
  };
  // The result says whether a rebuild took place. Counting is not enough, and neither are names:
  // the last case keeps all sixteen names and changes only what one trigger does.
  const Case cases[] = {
      {"all sixteen", "", false},
      {"one missing", "DROP TRIGGER dict.insert_spellings_fts;", true},
      {"one extra", "CREATE TRIGGER dict.extra AFTER INSERT ON languages BEGIN SELECT 1; END;", true},
      // The count stays sixteen: only the names tell.
      {"one missing beside a stray one",
       "DROP TRIGGER dict.insert_spellings_fts;"
       "CREATE TRIGGER dict.extra AFTER INSERT ON languages BEGIN SELECT 1; END;",
       true},
      {"one of the right name doing something else",
       "DROP TRIGGER dict.insert_spellings_fts;"
       "CREATE TRIGGER dict.insert_spellings_fts AFTER INSERT ON spellings BEGIN SELECT 1; END;",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = kavren::testing::open_store(dir);
    auto conn = must(store.get());
    must(conn->execute_batch(c.change));
    EXPECT_EQ(must(ensure_schema_triggers(*conn, "dict")), c.rebuilt);
    // These checks hold for every case, rebuilt or not: the full set is present and the stray
    // trigger is gone.
    EXPECT_EQ(trigger_count(*conn), 16);
    EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM dict.sqlite_master WHERE name = 'extra'")), 0);
    // What the rebuild left is what the check expects.
    EXPECT_FALSE(must(ensure_schema_triggers(*conn, "dict")));
  }
}

TEST(DictionarySchema, RepairRebuildsTheFullTextIndexes) {
  TempDir dir;
  auto store = kavren::testing::open_store(dir);
  {
    auto conn = must(store.get());
    // Rows written while the triggers were missing are not in the indexes.
    must(conn->execute_batch(
        "DROP TRIGGER dict.insert_entries_fts; DROP TRIGGER dict.insert_spellings_fts;"
        "INSERT INTO dict.entries (id, uuid, lang, headword, updated_at) VALUES (1, 'u', 'ja', 'neko', 1);"
        "INSERT INTO dict.spellings (id, text) VALUES (65536, 'cat');"));
    // Confirms the starting point: without its trigger the row never reached the index, so a later
    // match can only come from the repair.
    EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM dict.entries_fts WHERE entries_fts MATCH 'neko'")),
              0);
  }
  auto log = kavren::testing::LogCapture::install();
  // Restoring the triggers alone would index future rows only. The repair also refills the
  // indexes, which is why rows 1 and 65536 are found below.
  must(repair_schema_triggers(store));
  auto lines = log->lines();
  support::log::replace_for_tests(nullptr, support::log::Filter::at(support::log::Level::Info));
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "INFO kavren::dict::artifact dictionary triggers were missing; rebuilding the FTS surfaces"),
            lines.end());

  auto conn = must(store.get());
  EXPECT_EQ(trigger_count(*conn), 16);
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT rowid FROM dict.entries_fts WHERE entries_fts MATCH 'neko'")), 1);
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT rowid FROM dict.spellings_fts WHERE spellings_fts MATCH 'cat'")),
            65536);
  // The rebuilt triggers work: deleting the entry removes its surfaces.
  must(conn->execute("DELETE FROM dict.entries WHERE id = 1"));
  // The spelling was inserted with an id and a text and nothing else, yet it must go with entry 1,
  // and its index row must go too.
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM dict.spellings")), 0);
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM dict.spellings_fts WHERE spellings_fts MATCH 'cat'")),
            0);

  // A second repair finds nothing to do.
  must(repair_schema_triggers(store));
}

TEST(DictionarySchema, ArtifactVersionCheck) {
  // The check asks for equality, so a newer schema is refused just as an older one is.
  EXPECT_TRUE(check_artifact_schema(6).has_value());
  auto refused = check_artifact_schema(7);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().full(), "artifact carries device schema 7; this build installs schema 6");
}

}  // namespace
}  // namespace kavren::dict::artifact
