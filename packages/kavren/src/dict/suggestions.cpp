#include "kavren/dict/suggestions.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "kavren/dict/kana.hpp"
#include "kavren/utils.hpp"

namespace kavren::dict::suggestions {
namespace {

constexpr std::string_view SELECT_HEADWORDS =
    "SELECT headword, frequency_rank FROM dict.entries WHERE lang = ? AND LENGTH(headword) BETWEEN ? AND ?";
// From a lower bound on, in index order, so that a run of values sharing a
// prefix that no extension can bring within the distance can be skipped by
// raising the bound past it; the empty text bounds nothing.
constexpr std::string_view SELECT_LENGTHLESS =
    "SELECT DISTINCT lengthless FROM dict.readings WHERE lengthless >= ?1 AND LENGTH(lengthless) BETWEEN ?2 AND ?3 "
    "ORDER BY lengthless";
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
// `scratch` only saves an allocation per call.
size_t bounded_edits(std::u32string_view a, std::u32string_view b, size_t bound, std::vector<size_t>& scratch) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  scratch.resize(3 * (b.size() + 1));
  size_t* before = scratch.data();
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

// The same distances as `bounded_edits(key, value, bound)`, for values that
// come in sorted order: the matrix is kept with one row per character of the
// value (the distance is symmetric), so the rows of the prefix a value shares
// with the one before are reused. Once a prefix puts every later row beyond
// the bound, the value is out of reach, and so is every value with that prefix.
class SortedEdits {
 public:
  SortedEdits(std::u32string_view key, size_t bound) : key_(key), bound_(bound) {
    rows_.resize(key_.size() + 1);
    for (size_t j = 0; j <= key_.size(); ++j) rows_[j] = j;
  }

  struct Outcome {
    // Within the bound: the distance; else beyond it.
    std::optional<size_t> distance;
    // When beyond, the number of leading characters that already put every
    // value starting with them beyond the bound; 0 when none do.
    size_t dead_prefix = 0;
  };

  Outcome next(std::u32string_view value) {
    size_t common = 0;
    size_t reusable = std::min(value.size(), computed_);
    while (common < reusable && value[common] == value_[common]) ++common;
    value_.assign(value);
    if (dead_ != 0 && dead_ <= common) {
      computed_ = dead_;
      return {std::nullopt, dead_};
    }
    dead_ = 0;
    size_t width = key_.size() + 1;
    rows_.resize((value.size() + 1) * width);
    for (size_t i = common + 1; i <= value.size(); ++i) {
      size_t* current = &rows_[i * width];
      const size_t* previous = current - width;
      const size_t* before = i >= 2 ? previous - width : nullptr;
      current[0] = i;
      size_t row_min = i;
      for (size_t j = 1; j <= key_.size(); ++j) {
        size_t cost = value[i - 1] == key_[j - 1] ? 0 : 1;
        size_t best = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
        if (before != nullptr && j >= 2 && value[i - 1] == key_[j - 2] && value[i - 2] == key_[j - 1]) {
          best = std::min(best, before[j - 2] + 1);
        }
        current[j] = best;
        row_min = std::min(row_min, best);
      }
      // Row i + 1 could only come back within the bound by a transposition
      // from row i - 1, which would have put row i within it already.
      if (row_min > bound_) {
        computed_ = i;
        dead_ = i;
        return {std::nullopt, i};
      }
    }
    computed_ = value.size();
    size_t d = rows_[value.size() * width + key_.size()];
    if (d > bound_) return {std::nullopt, 0};
    return {d, 0};
  }

  // Where the walk goes on after the value just given died at `dead`
  // characters: the first later character at that place that keeps the
  // prefix within reach, worked out here instead of by a seek per dead
  // sibling. Past every such ASCII character only other characters can
  // follow (the 0x80 byte sorts above them). Nothing when the prefix is
  // not ASCII, where bytes and characters part.
  std::optional<std::string> next_live(std::string_view text, size_t dead) {
    if (dead == 0 || dead > text.size() || dead > computed_) return std::nullopt;
    for (size_t i = 0; i < dead; ++i) {
      if (static_cast<unsigned char>(text[i]) >= 0x80) return std::nullopt;
    }
    std::string target(text.substr(0, dead));
    for (unsigned char c = static_cast<unsigned char>(text[dead - 1]) + 1; c < 0x80; ++c) {
      if (within_reach(dead, c)) {
        target.back() = static_cast<char>(c);
        return target;
      }
    }
    target.back() = static_cast<char>(0x80);
    return target;
  }

 private:
  // Whether the value's first `i - 1` characters followed by `c` can still
  // reach the bound: row i of that prefix, from the rows before it.
  bool within_reach(size_t i, char32_t c) {
    const size_t width = key_.size() + 1;
    const size_t* previous = &rows_[(i - 1) * width];
    const size_t* before = i >= 2 ? previous - width : nullptr;
    probe_.resize(width);
    probe_[0] = i;
    size_t row_min = i;
    for (size_t j = 1; j <= key_.size(); ++j) {
      size_t cost = c == key_[j - 1] ? 0 : 1;
      size_t best = std::min({previous[j] + 1, probe_[j - 1] + 1, previous[j - 1] + cost});
      if (before != nullptr && j >= 2 && c == key_[j - 2] && value_[i - 2] == key_[j - 1]) {
        best = std::min(best, before[j - 2] + 1);
      }
      probe_[j] = best;
      row_min = std::min(row_min, best);
    }
    return row_min <= bound_;
  }

  std::u32string key_;
  size_t bound_;
  std::vector<size_t> probe_;
  std::vector<size_t> rows_;  // row i: the value's first i characters against the key
  std::u32string value_;      // the value before
  size_t computed_ = 0;       // rows of `value_` that are filled in
  size_t dead_ = 0;           // the dead prefix length of `value_`, or 0
};

}  // namespace

Window window(size_t n) { return Window{n - n / 4, n + n / 4, n / 4}; }

size_t edits(std::u32string_view a, std::u32string_view b) {
  std::vector<size_t> scratch;
  return bounded_edits(a, b, SIZE_MAX, scratch);
}

support::Result<std::vector<Near>> headwords(sqlite::native::Connection& conn, std::string_view lang,
                                             std::string_view lowered_query) {
  std::u32string query = utils::chars(lowered_query);
  if (query.size() < MIN_WINDOW_CHARS) return std::vector<Near>{};
  Window w = window(query.size());
  auto st = TRY(conn.prepare(SELECT_HEADWORDS).context("failed to prepare the headword suggestions"));
  TRY(st.bind_all(lang, static_cast<int64_t>(w.lowest), static_cast<int64_t>(w.highest)));
  std::vector<Near> out;
  std::u32string lowered;
  std::vector<size_t> scratch;
  while (TRY(st.step().context("failed to read the headword suggestions"))) {
    auto row = TRY(st.row<Headword>());
    utils::chars_into(utils::unicode_lower(row.headword), lowered);
    size_t d = bounded_edits(query, lowered, w.max_distance, scratch);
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
  // One read transaction for the whole walk: every jump restarts the
  // statement, and outside a transaction each restart would begin a new one.
  std::optional<sqlite::native::Transaction> snapshot;
  if (!conn.in_transaction()) snapshot.emplace(TRY(conn.begin(sqlite::native::TransactionKind::Deferred)));
  std::vector<std::pair<std::string, size_t>> accepted;
  {
    auto st = TRY(conn.prepare(SELECT_LENGTHLESS).context("failed to prepare the reading suggestions"));
    TRY(st.bind_all(std::string_view(), static_cast<int64_t>(w.lowest), static_cast<int64_t>(w.highest)));
    SortedEdits distances(key, w.max_distance);
    std::u32string value;
    while (TRY(st.step().context("failed to read the reading suggestions"))) {
      // The type before reading the text: reading it as text retypes a blob.
      bool is_text = st.column_type(0) == sqlite::native::ColumnType::Text;
      std::string_view text = st.column_text(0);
      utils::chars_into(text, value);
      auto outcome = distances.next(value);
      if (outcome.distance) {
        accepted.emplace_back(std::string(text), *outcome.distance);
        continue;
      }
      // Jump over the rest of a dead run of text values; blobs sort after
      // every text, so a text bound cannot move past one: they are all read.
      if (outcome.dead_prefix == 0 || !is_text) continue;
      auto bound = distances.next_live(text, outcome.dead_prefix);
      if (!bound) continue;
      TRY(st.reset());
      TRY(st.bind(1, *bound));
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
