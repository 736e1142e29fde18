#include "kavren/dict/suggestions.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <sqlcipher/sqlite3.h>

#include "kavren/dict/kana.hpp"
#include "kavren/utils.hpp"

namespace kavren::dict::suggestions {
namespace {

constexpr std::string_view SELECT_HEADWORDS =
    "SELECT headword, frequency_rank, LENGTH(headword) FROM dict.entries WHERE lang = ?";
constexpr std::string_view SELECT_LENGTHLESS = "SELECT DISTINCT lengthless, LENGTH(lengthless) FROM dict.readings";
constexpr std::string_view SELECT_BEST_READING =
    "SELECT readings.reading AS reading, entries.frequency_rank AS frequency_rank "
    "FROM dict.readings JOIN dict.entries ON entries.id = readings.id >> 16 "
    "WHERE readings.lengthless = ? "
    "ORDER BY entries.frequency_rank IS NULL, entries.frequency_rank, readings.reading LIMIT 1";
constexpr std::string_view DATA_VERSION = "PRAGMA dict.data_version";
constexpr const char* CANDIDATES_KEY = "kavren.suggestions.candidates";

// The letters a to z each have a bit, other characters share the rest.
uint64_t char_mask(std::u32string_view text) {
  uint64_t mask = 0;
  for (char32_t c : text) mask |= c >= U'a' && c <= U'z' ? uint64_t{1} << (c - U'a') : uint64_t{1} << (26 + c % 38);
  return mask;
}

// An edit adds or removes one character of each side at most, so every kind
// of character that one text has and the other lacks costs an edit.
bool beyond_by_characters(uint64_t a, uint64_t b, size_t bound) {
  return static_cast<size_t>(std::popcount(a & ~b)) > bound || static_cast<size_t>(std::popcount(b & ~a)) > bound;
}

// The headwords of one language with their lowered forms, grouped by their
// length in characters. Lowering every headword of a window on each query
// took most of a search that found nothing.
struct HeadwordList {
  struct Item {
    uint32_t offset = 0;        // of the headword in `text`
    uint32_t size = 0;          // its bytes
    uint32_t lowered_size = 0;  // bytes of the lowered form right after it; 0: the headword itself
    int32_t rank = UNRANKED;
    uint64_t mask = 0;  // of the lowered form
  };
  std::string text;
  std::vector<Item> items;     // by length
  std::vector<size_t> starts;  // items of length n: [starts[n], starts[n + 1])

  [[nodiscard]] std::string_view headword(const Item& item) const { return {text.data() + item.offset, item.size}; }
  [[nodiscard]] std::string_view lowered(const Item& item) const {
    if (item.lowered_size == 0) return headword(item);
    return {text.data() + item.offset + item.size, item.lowered_size};
  }
};

// The distinct lengthless keys of the readings in byte order, as the index
// holds them.
struct LengthlessList {
  struct Item {
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t chars = 0;
    uint64_t mask = 0;
  };
  std::string text;
  std::vector<Item> items;

  [[nodiscard]] std::string_view value(const Item& item) const { return {text.data() + item.offset, item.size}; }
};

// One per connection, built on first use. A write to the dictionary from
// another connection moves its data version; one from this connection goes
// through the update hook. Either drops the lists.
struct Candidates {
  bool stale = false;
  int64_t data_version = -1;
  std::map<std::string, HeadwordList, std::less<>> headwords;
  std::optional<LengthlessList> lengthless;
};

void on_update(void* candidates, int, const char* database, const char* table, sqlite3_int64) {
  if (std::strcmp(database, "dict") == 0 && (std::strcmp(table, "entries") == 0 || std::strcmp(table, "readings") == 0)) {
    static_cast<Candidates*>(candidates)->stale = true;
  }
}

// The lists of this connection, emptied when the dictionary has changed.
support::Result<Candidates*> candidates_of(sqlite::native::Connection& conn) {
  sqlite3* db = conn.handle();
  auto* candidates = static_cast<Candidates*>(sqlite3_get_clientdata(db, CANDIDATES_KEY));
  if (candidates == nullptr) {
    candidates = new Candidates();
    sqlite3_set_clientdata(db, CANDIDATES_KEY, candidates, [](void* p) { delete static_cast<Candidates*>(p); });
    sqlite3_update_hook(db, &on_update, candidates);
  }
  auto version = TRY(conn.query_one<int64_t>(DATA_VERSION).context("failed to read the dictionary's data version"));
  if (candidates->stale || version != candidates->data_version) {
    candidates->headwords.clear();
    candidates->lengthless.reset();
    candidates->stale = false;
    candidates->data_version = version;
  }
  return candidates;
}

support::Result<HeadwordList> read_headwords(sqlite::native::Connection& conn, std::string_view lang) {
  struct Row {
    std::string headword;
    std::string lowered;
    int32_t rank;
    size_t length;
  };
  std::vector<Row> rows;
  auto st = TRY(conn.prepare(SELECT_HEADWORDS).context("failed to prepare the headword suggestions"));
  TRY(st.bind_all(lang));
  while (TRY(st.step().context("failed to read the headword suggestions"))) {
    auto row = TRY(st.row<Headword>());
    auto length = static_cast<size_t>(std::max<int64_t>(0, st.column_int64(2)));
    std::string lowered = utils::unicode_lower(row.headword);
    if (lowered == row.headword) lowered.clear();
    rows.push_back(Row{std::move(row.headword), std::move(lowered), row.frequency_rank.value_or(UNRANKED), length});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.length < b.length; });
  HeadwordList list;
  list.items.reserve(rows.size());
  size_t longest = rows.empty() ? 0 : rows.back().length;
  list.starts.assign(longest + 2, 0);
  for (const auto& row : rows) {
    HeadwordList::Item item{static_cast<uint32_t>(list.text.size()), static_cast<uint32_t>(row.headword.size()),
                            static_cast<uint32_t>(row.lowered.size()), row.rank, 0};
    list.text += row.headword;
    list.text += row.lowered;
    item.mask = char_mask(utils::chars(list.lowered(item)));
    list.items.push_back(item);
    ++list.starts[row.length + 1];
  }
  for (size_t n = 1; n < list.starts.size(); ++n) list.starts[n] += list.starts[n - 1];
  return list;
}

support::Result<LengthlessList> read_lengthless(sqlite::native::Connection& conn) {
  LengthlessList list;
  auto st = TRY(conn.prepare(SELECT_LENGTHLESS).context("failed to prepare the reading suggestions"));
  while (TRY(st.step().context("failed to read the reading suggestions"))) {
    std::string_view value = st.column_text(0);
    LengthlessList::Item item{static_cast<uint32_t>(list.text.size()), static_cast<uint32_t>(value.size()),
                              static_cast<uint32_t>(std::max<int64_t>(0, st.column_int64(1))), 0};
    item.mask = char_mask(utils::chars(value));
    list.text += value;
    list.items.push_back(item);
  }
  std::sort(list.items.begin(), list.items.end(), [&](const auto& a, const auto& b) {
    return list.value(a) < list.value(b);
  });
  return list;
}

support::Result<const HeadwordList*> headword_list(sqlite::native::Connection& conn, std::string_view lang) {
  Candidates* candidates = TRY(candidates_of(conn));
  auto it = candidates->headwords.find(lang);
  if (it == candidates->headwords.end()) {
    it = candidates->headwords.emplace(std::string(lang), TRY(read_headwords(conn, lang))).first;
  }
  return &it->second;
}

support::Result<const LengthlessList*> lengthless_list(sqlite::native::Connection& conn) {
  Candidates* candidates = TRY(candidates_of(conn));
  if (!candidates->lengthless) candidates->lengthless = TRY(read_lengthless(conn));
  return &*candidates->lengthless;
}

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
  const HeadwordList* list = TRY(headword_list(conn, lang));
  const uint64_t query_mask = char_mask(query);
  std::vector<Near> out;
  std::u32string lowered;
  std::vector<size_t> scratch;
  size_t last = std::min(w.highest + 1, list->starts.size() - 1);
  size_t first = std::min(w.lowest, last);
  for (size_t i = list->starts[first]; i < list->starts[last]; ++i) {
    const auto& item = list->items[i];
    if (beyond_by_characters(item.mask, query_mask, w.max_distance)) continue;
    utils::chars_into(list->lowered(item), lowered);
    size_t d = bounded_edits(query, lowered, w.max_distance, scratch);
    if (d > w.max_distance) continue;
    out.push_back(Near{std::string(list->headword(item)), d, item.rank});
  }
  return out;
}

support::Result<std::vector<Near>> readings(sqlite::native::Connection& conn, std::string_view lengthless_key,
                                            WordFrom word_from) {
  std::u32string key = utils::chars(lengthless_key);
  if (key.size() < MIN_WINDOW_CHARS) return std::vector<Near>{};
  Window w = window(key.size());
  const LengthlessList* list = TRY(lengthless_list(conn));
  const uint64_t key_mask = char_mask(key);
  std::vector<std::pair<std::string, size_t>> accepted;
  SortedEdits distances(key, w.max_distance);
  std::u32string value;
  const auto& items = list->items;
  for (size_t i = 0; i < items.size();) {
    const auto& item = items[i++];
    if (item.chars < w.lowest || item.chars > w.highest) continue;
    if (beyond_by_characters(item.mask, key_mask, w.max_distance)) continue;
    std::string_view text = list->value(item);
    utils::chars_into(text, value);
    auto outcome = distances.next(value);
    if (outcome.distance) {
      accepted.emplace_back(std::string(text), *outcome.distance);
      continue;
    }
    // Jump over the rest of a dead run of values.
    if (outcome.dead_prefix == 0) continue;
    auto bound = distances.next_live(text, outcome.dead_prefix);
    if (!bound) continue;
    auto next = std::lower_bound(items.begin() + static_cast<ptrdiff_t>(i), items.end(), *bound,
                                 [&](const auto& a, const std::string& b) { return list->value(a) < b; });
    i = static_cast<size_t>(next - items.begin());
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
      std::vector<std::string> romaji = kana::romaji_keys(lowered);
      // The letters as typed and read as Kunrei-shiki: each key costs a walk
      // over the readings, and the mixed readings find no other words.
      if (romaji.size() > 2) romaji.resize(2);
      for (const auto& key : romaji) {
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
