#include "kavren/dict/search.hpp"

#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kavren/dict/artifact.hpp"
#include "kavren/dict/kana.hpp"
#include "kavren/dict/load.hpp"
#include "kavren/dict/suggestions.hpp"
#include "kavren/events.hpp"
#include "kavren/onboarding.hpp"
#include "kavren/track.hpp"
#include "kavren/utils.hpp"
#include "support/log.hpp"

namespace kavren::dict {
namespace {

// {0} the exact text, {1} the FTS query of the exact matches, {2} the phrase.
constexpr std::string_view MATCHED_TEXT_ARMS =
    "SELECT entries.id, 0, 0 FROM dict.entries "
    "WHERE entries.id IN (SELECT rowid FROM dict.entries_fts WHERE entries_fts MATCH {1}) "
    "AND unicode_lower(entries.headword) = {0} "
    "UNION ALL "
    "SELECT spellings.id >> 16, 0, 0 FROM dict.spellings "
    "WHERE spellings.id IN (SELECT rowid FROM dict.spellings_fts WHERE spellings_fts MATCH {1}) "
    "AND unicode_lower(spellings.text) = {0} "
    "UNION ALL "
    "SELECT rowid >> 16, 1, 0 FROM dict.inflections_fts WHERE inflections_fts MATCH {2} "
    "UNION ALL "
    "SELECT readings.id >> 16, 2, readings.position "
    "FROM dict.readings WHERE readings.id IN (SELECT rowid FROM dict.readings_fts WHERE readings_fts MATCH {2}) "
    "UNION ALL "
    "SELECT rowid >> 16, 3, 0 FROM dict.inflection_readings_fts WHERE inflection_readings_fts MATCH {2}";

// {0} the romaji key list, {1} the lengthless key list, {2} the kana-mode condition.
constexpr std::string_view MATCHED_KEY_ARMS =
    " UNION ALL "
    "SELECT id >> 16, CASE WHEN romaji IN ({0}) THEN 2 ELSE 4 END, position "
    "FROM dict.readings WHERE lengthless IN ({1}){2}"
    " UNION ALL "
    "SELECT id >> 16, CASE WHEN romaji IN ({0}) THEN 3 ELSE 5 END, 0 "
    "FROM dict.inflection_readings WHERE lengthless IN ({1}){2}";

// The prefix matches (arm 6) of the headwords and of the spellings, each
// cut to the first entries in the page's order, as many as the page and the
// pages before it hold: an entry past that place has at least as many
// entries before it on the page too. They are not read at all when the other
// arms fill those places. A one-letter prefix matches tens of thousands of
// headwords, and ranking them all took most of the search.
// {0} the prefix phrase, {1} the language condition, {2} the bound, {3}
// whether there is room for them.
constexpr std::string_view MATCHED_PREFIX_ARMS =
    "SELECT * FROM (SELECT entries.id, 6, 0 FROM dict.entries "
    "WHERE entries.id IN (SELECT rowid FROM dict.entries_fts WHERE entries_fts MATCH {0} AND {3}) AND {1} "
    "ORDER BY COALESCE(entries.frequency_rank, 2147483647), entries.headword, entries.id LIMIT {2}) "
    "UNION ALL "
    "SELECT * FROM (SELECT entries.id, 6, 0 FROM dict.entries WHERE entries.id IN "
    "(SELECT spellings.id >> 16 FROM dict.spellings WHERE spellings.id IN "
    "(SELECT rowid FROM dict.spellings_fts WHERE spellings_fts MATCH {0} AND {3})) AND {1} "
    "ORDER BY COALESCE(entries.frequency_rank, 2147483647), entries.headword, entries.id LIMIT {2})";

// Whether the other arms leave room for prefix matches: {0} the language
// condition, {1} the bound. Checked inside the FTS queries, so that a full
// page never reads them.
constexpr std::string_view ROOM_FOR_PREFIXES =
    "(SELECT COUNT(DISTINCT better.entry_id) FROM better CROSS JOIN dict.entries ON entries.id = better.entry_id "
    "WHERE {0}) < {1}";

// {0} the arms 0 to 5, {1} the prefix arms, {2} the language condition,
// {3} the limit, {4} the offset.
constexpr std::string_view SEARCH =
    "WITH better(entry_id, arm, position) AS MATERIALIZED ({0}), "
    "matched(entry_id, arm, position) AS (SELECT entry_id, arm, position FROM better UNION ALL {1}), "
    "ranked AS (SELECT entry_id, arm, position, "
    "ROW_NUMBER() OVER (PARTITION BY entry_id ORDER BY arm, position) AS entry_match FROM matched) "
    "SELECT entries.id AS id, entries.uuid AS uuid, entries.lang AS lang, entries.headword AS headword, "
    "entries.updated_at AS updated_at, entries.frequency_rank AS frequency_rank "
    "FROM dict.entries JOIN ranked ON entries.id = ranked.entry_id AND ranked.entry_match = 1 "
    "WHERE {2} "
    "ORDER BY ranked.arm, ranked.position, COALESCE(entries.frequency_rank, 2147483647), "
    "CASE WHEN ranked.arm < 4 THEN LENGTH(entries.headword) ELSE 0 END DESC, entries.headword, entries.id "
    "LIMIT {3} OFFSET {4}";

// Whether a text lowered equal to `query` that matches the query's prefix
// phrase matches its whole phrase too. It does unless the query holds a
// cased character that the FTS tokenizer takes for a separator while its
// lowercase is a letter (a script newer than the tokenizer's tables); the
// characters below are ones the tokenizer classes as the lowering does.
bool exact_implies_phrase(std::string_view query) {
  for (char32_t c : utils::chars(query)) {
    bool known = c < 0x250 || (c >= 0x3000 && c <= 0x30ff) || (c >= 0x3400 && c <= 0x4dbf) ||
                 (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xf900 && c <= 0xfaff) || (c >= 0xff00 && c <= 0xffef);
    if (!known) return false;
  }
  return true;
}

struct Keys {
  std::vector<std::string> romaji;
  std::vector<std::string> lengthless;
  bool kana_mode = false;
};

bool is_kana(std::string_view query) {
  std::u32string chars = utils::chars(query);
  if (chars.empty()) return false;
  for (char32_t c : chars) {
    if (c < 0x3041 || c > 0x30ff) return false;
  }
  return true;
}

Keys keys_of(std::string_view query) {
  if (is_kana(query)) {
    std::string romaji = kana::romaji(query);
    std::string lengthless = kana::lengthless(romaji);
    return Keys{{std::move(romaji)}, {std::move(lengthless)}, true};
  }
  return Keys{kana::romaji_keys(query), kana::lengthless_keys(query), false};
}

std::vector<std::string> split_lang(std::string_view lang) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dash = lang.find('-', start);
    out.emplace_back(lang.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return out;
}

// "?n, ?n+1, ..." for `count` parameters starting at `next`, which it advances.
std::string placeholders(size_t count, int& next) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("?{}", next++);
  }
  return out;
}

// The limit, the offset and their sum (the bound of the prefix arms) come
// first; the texts follow them.
constexpr int LIMIT_INDEX = 1;
constexpr int OFFSET_INDEX = 2;
constexpr int BOUND_INDEX = 3;
constexpr int FIRST_TEXT_INDEX = 4;

struct Statement {
  std::string sql;
  std::vector<std::string> texts;  // bound from FIRST_TEXT_INDEX on, in order
};

struct Arms {
  std::vector<std::string> better;    // arms 0 to 5
  std::vector<std::string> prefixes;  // arm 6
};

// The text arms of one form of the query, its three texts bound from `next`.
void text_arms(std::string_view query, Statement& s, int& next, std::string_view condition, std::string_view room,
               Arms& out) {
  std::string phrase = utils::fts_phrase(query);
  s.texts.insert(s.texts.end(), {utils::unicode_lower(query), phrase + "*", phrase});
  std::string exact = fmt::format("?{}", next++);
  std::string prefix = fmt::format("?{}", next++);
  std::string whole = fmt::format("?{}", next++);
  // An exact match is a prefix match that equals the query; the whole
  // phrase finds it among far fewer rows.
  const std::string& exact_fts = exact_implies_phrase(query) ? whole : prefix;
  out.better.push_back(fmt::format(MATCHED_TEXT_ARMS, exact, exact_fts, whole));
  out.prefixes.push_back(
      fmt::format(MATCHED_PREFIX_ARMS, prefix, condition, fmt::format("?{}", BOUND_INDEX), room));
}

// `query` is folded; the stored texts are not, so a query typed in another
// width (a headword such as ０型) is matched as typed as well.
Statement search_statement(std::string_view query, std::string_view typed, const Keys& keys,
                           const std::vector<std::string>& langs, std::string_view lang) {
  Statement s;
  int next = FIRST_TEXT_INDEX;
  std::string condition;
  if (langs.size() < 2) {
    condition = fmt::format("entries.lang = ?{}", next++);
    s.texts.emplace_back(lang);
  } else {
    condition = fmt::format("entries.lang IN ({})", placeholders(langs.size(), next));
    s.texts.insert(s.texts.end(), langs.begin(), langs.end());
  }
  const std::string room = fmt::format(ROOM_FOR_PREFIXES, condition, fmt::format("?{}", BOUND_INDEX));
  Arms arms;
  text_arms(query, s, next, condition, room, arms);
  if (typed != query) text_arms(typed, s, next, condition, room, arms);
  if (!keys.romaji.empty()) {
    std::string romaji = placeholders(keys.romaji.size(), next);
    std::string lengthless = placeholders(keys.lengthless.size(), next);
    s.texts.insert(s.texts.end(), keys.romaji.begin(), keys.romaji.end());
    s.texts.insert(s.texts.end(), keys.lengthless.begin(), keys.lengthless.end());
    std::string kana_condition = keys.kana_mode ? fmt::format(" AND romaji IN ({})", romaji) : "";
    arms.better.back() += fmt::format(MATCHED_KEY_ARMS, romaji, lengthless, kana_condition);
  }
  s.sql = fmt::format(SEARCH, fmt::join(arms.better, " UNION ALL "), fmt::join(arms.prefixes, " UNION ALL "),
                      condition, fmt::format("?{}", LIMIT_INDEX), fmt::format("?{}", OFFSET_INDEX));
  return s;
}

struct Found {
  EntryPage page;
  bool first_page_with_results = false;
};

support::Result<Found> search(const KavrenPool& pool, std::string_view lang, std::string_view query,
                              std::optional<int32_t> page_arg, std::optional<int32_t> per_page_arg) {
  int32_t page = page_arg.value_or(1);
  int32_t size = per_page_arg.value_or(DEFAULT_PAGE_SIZE);
  if (page < 1) return support::Error(fmt::format("page must be at least 1 (got {})", page));
  if (size < 1) return support::Error(fmt::format("page size must be at least 1 (got {})", size));
  if (size > MAX_PAGE_SIZE) {
    return support::Error(fmt::format("page size must be at most {} (got {})", MAX_PAGE_SIZE, size));
  }
  const int64_t offset = (static_cast<int64_t>(page) - 1) * size;
  const int64_t limit = static_cast<int64_t>(size) + 1;

  auto conn = TRY(pool.get().context("failed to get a connection for the dictionary search"));
  TRY(utils::register_unicode_lower(*conn));
  std::vector<std::string> langs = split_lang(lang);
  // As users type it: spaces around the words, and the widths of an IME.
  std::string folded = utils::fold_query(query);
  std::string typed = utils::trim_white_space(query);
  Keys keys = keys_of(folded);
  Statement s = search_statement(folded, typed, keys, langs, lang);

  std::vector<models::Entry> rows;
  {
    // Preparing the statement costs about as much as running it; a query's
    // shape (its forms, keys and languages) comes back with the next query.
    auto st = TRY(conn->prepare_cached(s.sql).context("failed to prepare the dictionary search"));
    for (size_t i = 0; i < s.texts.size(); ++i) TRY(st->bind(static_cast<int>(i) + FIRST_TEXT_INDEX, s.texts[i]));
    TRY(st->bind(LIMIT_INDEX, limit));
    TRY(st->bind(OFFSET_INDEX, offset));
    TRY(st->bind(BOUND_INDEX, offset + limit));
    while (TRY(st->step().context("failed to run the dictionary search"))) {
      rows.push_back(TRY(models::read_entry_by_name(*st)));
    }
  }

  Found found;
  if (rows.size() > static_cast<size_t>(size)) {
    rows.pop_back();
    if (page < std::numeric_limits<int32_t>::max()) found.page.next_page = page + 1;
  }
  found.page.entries = TRY(load_kavren_entries(*conn, rows).context("failed to load the found entries"));
  if (page == 1 && found.page.entries.empty()) {
    found.page.suggestions =
        TRY(suggestions::near(*conn, langs, folded).context("failed to compute search suggestions"));
  }
  found.first_page_with_results = page == 1 && !found.page.entries.empty();
  return found;
}

}  // namespace

support::Result<EntryPage> read_entries(const KavrenPool& pool, std::string_view lang, std::string_view query,
                                        std::optional<int32_t> page, std::optional<int32_t> per_page,
                                        const support::Clock& clock) {
  // The connection goes back before the milestone borrows its own.
  Found found = TRY(search(pool, lang, query, page, per_page));
  // The milestone is the user database's and best effort, as its latch is:
  // its failure is no failure of the dictionary read (whoever notes a failed
  // read as the dictionary's damage must not meet it here).
  if (found.first_page_with_results) {
    auto latched = onboarding::latched(pool, onboarding::Milestone::FirstLookup);
    if (!latched) {
      LOG_WARN("kavren::dict::search", "first lookup milestone: {}", latched.error().display());
    } else if (!*latched) {
      onboarding::latch(pool, onboarding::Milestone::FirstLookup, clock);
    }
  }
  return std::move(found.page);
}

support::Result<EntryPage> paginate_entries(const KavrenPool& pool, std::string_view lang, std::string_view query,
                                            std::optional<int32_t> page, std::optional<int32_t> per_page,
                                            const support::Clock& clock) {
  EntryPage result = TRY(read_entries(pool, lang, query, page, per_page, clock));
  if (!page || *page == 1) {
    size_t count = result.entries.size();
    bool record = true;
    if (count == 0) {
      // An unprovisioned dictionary finds nothing; that is no search to count.
      auto version = artifact::file_version(pool);
      if (version.has_value() && *version != artifact::SCHEMA_VERSION) record = false;
    }
    if (record) track::track(pool, events::DictionarySearch{std::string(lang), count != 0, count}, clock);
  }
  return result;
}

}  // namespace kavren::dict
