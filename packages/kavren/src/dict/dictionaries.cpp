/*
 * Reads and edits the enabled language pairs in `dictionaries` and joins them with sync times from
 * `dict.languages`. The calls that return pairs take a pooled connection, fetch or insert plain
 * rows, then hand them to enhance_dictionaries on that same connection, which builds the keys and
 * looks up both languages. disable_dictionary returns no row; it checks and deletes inside one
 * transaction. Errors leave through TRY at the step that failed.
 */
#include "kavren/dict/dictionaries.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

namespace kavren::dict {

namespace {

using sqlite::native::Connection;

// Without ORDER BY, SQLite promises no order for the listed pairs.
constexpr std::string_view SELECT_DICTIONARIES = "SELECT id, lang_alpha, lang_beta FROM dictionaries";
constexpr std::string_view SELECT_DICTIONARY =
    "SELECT id, lang_alpha, lang_beta FROM dictionaries WHERE lang_alpha = ? AND lang_beta = ? LIMIT 1";
// RETURNING gives no row when ON CONFLICT skips the insert, so an empty result means the pair was
// not added.
constexpr std::string_view INSERT_DICTIONARY =
    "INSERT INTO dictionaries (lang_alpha, lang_beta) VALUES (?, ?) ON CONFLICT DO NOTHING "
    "RETURNING id, lang_alpha, lang_beta";
// Counts the pairs other than the given one: the OR negates a match on both columns. With eng-jpn
// and eng-deu stored, asking about eng-jpn counts 1, because eng-deu differs in lang_beta.
constexpr std::string_view COUNT_REMAINING =
    "SELECT count(*) FROM dictionaries WHERE lang_alpha <> ? OR lang_beta <> ?";
constexpr std::string_view DELETE_DICTIONARY = "DELETE FROM dictionaries WHERE lang_alpha = ? AND lang_beta = ?";
constexpr std::string_view SELECT_LANGUAGES = "SELECT name, synced_at, synced_id FROM dict.languages WHERE name IN ({})";

// Instants whose text form has a four-digit year; others show as never synced.
std::optional<support::Instant> synced_instant(const std::optional<int64_t>& micros) {
  constexpr int64_t FIRST_SECOND = -62'167'219'200;  // 0000-01-01T00:00:00Z
  if (!micros) return std::nullopt;
  // Checked in whole seconds before the Instant is built, so a value far below year 0 does not
  // reach from_unix_micros.
  if (*micros / 1'000'000 < FIRST_SECOND) return std::nullopt;
  auto instant = support::Instant::from_unix_micros(*micros);
  if (instant > support::Instant::max_storable()) return std::nullopt;
  return instant;
}

support::Result<KavrenDictionary> enhance_one(Connection& conn, Dictionary dictionary) {
  // enhance_dictionaries gives one result per input, so a list of one has a front to move out.
  auto enhanced = TRY(enhance_dictionaries(conn, {std::move(dictionary)}));
  return std::move(enhanced.front());
}

}  // namespace

support::Result<std::vector<KavrenDictionary>> enhance_dictionaries(Connection& conn,
                                                                    const std::vector<Dictionary>& dictionaries) {
  std::vector<KavrenDictionary> out;
  if (dictionaries.empty()) return out;
  // A set, so a language shared by several pairs is bound once: eng-jpn and eng-deu give three
  // codes and the placeholders ?,?,?.
  std::set<std::string> codes;
  for (const auto& d : dictionaries) {
    codes.insert(d.lang_alpha);
    codes.insert(d.lang_beta);
  }
  auto st = TRY(conn.prepare(fmt::format(SELECT_LANGUAGES, [&] {
    std::string p;
    for (std::size_t i = 0; i < codes.size(); ++i) p += i ? ",?" : "?";
    return p;
  }())));
  int index = 0;
  // SQLite numbers parameters from 1, hence the increment before use. The set has not changed
  // since the placeholders were counted, so the two agree.
  for (const auto& code : codes) TRY(st.bind(++index, code));
  std::map<std::string, Language> languages;
  while (TRY(st.step())) {
    auto language = TRY(st.row<Language>());
    languages.insert_or_assign(language.name, std::move(language));
  }
  auto synced = [&](const std::string& name) -> std::optional<support::Instant> {
    auto it = languages.find(name);
    return it == languages.end() ? std::nullopt : synced_instant(it->second.synced_at);
  };
  out.reserve(dictionaries.size());
  for (const auto& d : dictionaries) {
    std::string key = d.lang_alpha == d.lang_beta ? d.lang_alpha : d.lang_alpha + "-" + d.lang_beta;
    out.push_back({d.id, std::move(key), d.lang_alpha, d.lang_beta, synced(d.lang_alpha), synced(d.lang_beta)});
  }
  return out;
}

support::Result<std::vector<KavrenDictionary>> list_dictionaries(const KavrenPool& pool) {
  auto conn = TRY(pool.get());
  auto rows = TRY(conn->query_all<Dictionary>(SELECT_DICTIONARIES));
  return enhance_dictionaries(*conn, rows);
}

support::Result<KavrenDictionary> get_dictionary(const KavrenPool& pool, std::string_view lang_alpha,
                                                 std::string_view lang_beta) {
  auto conn = TRY(pool.get());
  auto row = TRY(conn->query_one<Dictionary>(SELECT_DICTIONARY, lang_alpha, lang_beta));
  return enhance_one(*conn, std::move(row));
}

support::Result<KavrenDictionary> enable_dictionary(const KavrenPool& pool, std::string_view lang_alpha,
                                                    std::string_view lang_beta) {
  auto conn = TRY(pool.get());
  auto inserted = TRY(conn->query_optional<Dictionary>(INSERT_DICTIONARY, lang_alpha, lang_beta));
  // The pair was already there, so its existing row is read; enabling it twice gives the same id.
  if (!inserted) inserted = TRY(conn->query_one<Dictionary>(SELECT_DICTIONARY, lang_alpha, lang_beta));
  return enhance_one(*conn, std::move(*inserted));
}

support::Result<void> disable_dictionary(const KavrenPool& pool, std::string_view lang_alpha,
                                         std::string_view lang_beta) {
  auto conn = TRY(pool.get());
  // The write lock comes first, so the count and the delete see no change between them.
  return conn->transaction([&](Connection& c) -> support::Result<void> {
    auto remaining = TRY(c.query_one<int64_t>(COUNT_REMAINING, lang_alpha, lang_beta));
    // Nothing has been written yet when the last pair is refused. A pair that is not enabled
    // passes this test if another exists, and the delete then removes no row.
    if (remaining < 1) return support::Error(std::string(LAST_DICTIONARY_MESSAGE));
    TRY(c.execute(DELETE_DICTIONARY, lang_alpha, lang_beta));
    return support::ok();
  });
}

}  // namespace kavren::dict
