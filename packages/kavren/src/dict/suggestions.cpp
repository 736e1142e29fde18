#include "kavren/dict/suggestions.hpp"

#include <algorithm>
#include <cstdint>

#include "kavren/dict/kana.hpp"
#include "kavren/utils.hpp"

namespace kavren::dict::suggestions {
namespace {

constexpr std::string_view SELECT_HEADWORDS =
    "SELECT headword, frequency_rank FROM dict.entries WHERE lang = ? AND LENGTH(headword) BETWEEN ? AND ?";
constexpr std::string_view SELECT_LENGTHLESS =
    "SELECT DISTINCT lengthless FROM dict.readings WHERE LENGTH(lengthless) BETWEEN ? AND ?";
constexpr std::string_view SELECT_BEST_READING =
    "SELECT readings.reading AS reading, entries.frequency_rank AS frequency_rank "
    "FROM dict.readings JOIN dict.entries ON entries.id = readings.id >> 16 "
    "WHERE readings.lengthless = ? "
    "ORDER BY entries.frequency_rank IS NULL, entries.frequency_rank, readings.reading LIMIT 1";

bool is_kana(std::u32string_view chars) {
  if (chars.empty()) return false;
  return std::all_of(chars.begin(), chars.end(), [](char32_t c) { return c >= 0x3041 && c <= 0x30ff; });
}

void add_all(std::vector<Near>& to, std::vector<Near> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The distance, or a value above `bound` as soon as every alignment is
// known to exceed it: no later row can fall below the least of the last two.
size_t bounded_edits(std::u32string_view a, std::u32string_view b, size_t bound) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  std::vector<size_t> rows(3 * (b.size() + 1));
  size_t* before = rows.data();
  size_t* previous = before + b.size() + 1;
  size_t* current = previous + b.size() + 1;
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  size_t previous_min = 0;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    size_t row_min = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      size_t best = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i >= 2 && j >= 2 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) best = std::min(best, before[j - 2] + 1);
      current[j] = best;
      row_min = std::min(row_min, best);
    }
    if (bound != SIZE_MAX && row_min > bound && previous_min > bound) return bound + 1;
    previous_min = row_min;
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

}  // namespace

Window window(size_t n) { return Window{n - n / 4, n + n / 4, n / 4}; }

size_t edits(std::u32string_view a, std::u32string_view b) { return bounded_edits(a, b, SIZE_MAX); }

support::Result<std::vector<Near>> headwords(sqlite::native::Connection& conn, std::string_view lang,
                                             std::string_view lowered_query) {
  std::u32string query = utils::chars(lowered_query);
  if (query.size() < MIN_WINDOW_CHARS) return std::vector<Near>{};
  Window w = window(query.size());
  auto st = TRY(conn.prepare(SELECT_HEADWORDS).context("failed to prepare the headword suggestions"));
  TRY(st.bind_all(lang, static_cast<int64_t>(w.lowest), static_cast<int64_t>(w.highest)));
  std::vector<Near> out;
  std::u32string lowered;
  while (TRY(st.step().context("failed to read the headword suggestions"))) {
    auto row = TRY(st.row<Headword>());
    utils::chars_into(utils::unicode_lower(row.headword), lowered);
    size_t d = bounded_edits(query, lowered, w.max_distance);
    if (d > w.max_distance) continue;
    out.push_back(Near{std::move(row.headword), d, row.frequency_rank.value_or(UNRANKED)});
  }
  return out;
}

support::Result<std::vector<Near>> readings(sqlite::native::Connection& conn, std::string_view lengthless_key,
                                            WordFrom word_from) {
  std::u32string key = utils::chars(lengthless_key);
  if (key.size() < MIN_WINDOW_CHARS) return std::vector<Near>{};
  Window w = window(key.size());
  std::vector<std::pair<std::string, size_t>> accepted;
  {
    auto st = TRY(conn.prepare(SELECT_LENGTHLESS).context("failed to prepare the reading suggestions"));
    TRY(st.bind_all(static_cast<int64_t>(w.lowest), static_cast<int64_t>(w.highest)));
    std::u32string value;
    while (TRY(st.step().context("failed to read the reading suggestions"))) {
      std::string_view text = st.column_text(0);
      utils::chars_into(text, value);
      size_t d = bounded_edits(key, value, w.max_distance);
      if (d <= w.max_distance) accepted.emplace_back(std::string(text), d);
    }
  }
  std::vector<Near> out;
  auto best = TRY(conn.prepare(SELECT_BEST_READING).context("failed to prepare the best reading"));
  for (auto& [value, d] : accepted) {
    TRY(best.reset());
    TRY(best.bind(1, value));
    if (!TRY(best.step().context("failed to read the best reading"))) continue;
    auto row = TRY(best.row<Reading>());
    std::string word = word_from == WordFrom::Lengthless ? std::move(value) : std::move(row.reading);
    out.push_back(Near{std::move(word), d, row.frequency_rank.value_or(UNRANKED)});
  }
  return out;
}

support::Result<std::vector<std::string>> near(sqlite::native::Connection& conn, std::span<const std::string> langs,
                                               std::string_view query) {
  std::string lowered = utils::unicode_lower(query);
  std::u32string lowered_chars = utils::chars(lowered);
  if (lowered_chars.size() > MAX_QUERY_CHARS) return std::vector<std::string>{};

  std::vector<Near> candidates;
  for (const auto& lang : langs) {
    if (lang == "jpn" && is_kana(lowered_chars)) {
      add_all(candidates, TRY(readings(conn, kana::lengthless(kana::romaji(lowered)), WordFrom::Reading)));
    } else if (lang == "jpn") {
      std::vector<std::string> keys;
      for (const auto& key : kana::romaji_keys(lowered)) {
        std::string l = kana::lengthless(key);
        if (std::find(keys.begin(), keys.end(), l) == keys.end()) keys.push_back(std::move(l));
      }
      if (keys.empty()) {
        add_all(candidates, TRY(headwords(conn, "jpn", lowered)));
      } else {
        for (const auto& key : keys) add_all(candidates, TRY(readings(conn, key, WordFrom::Lengthless)));
      }
    } else {
      add_all(candidates, TRY(headwords(conn, lang, lowered)));
    }
  }

  std::stable_sort(candidates.begin(), candidates.end(), [](const Near& a, const Near& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.word < b.word;  // std::string compares bytes as unsigned
  });
  std::vector<std::string> words;
  for (auto& c : candidates) {
    if (words.size() == 3) break;
    if (std::find(words.begin(), words.end(), c.word) == words.end()) words.push_back(std::move(c.word));
  }
  return words;
}

}  // namespace kavren::dict::suggestions
