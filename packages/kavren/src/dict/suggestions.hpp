// Words close to a query that found nothing: kana readings compared by their
// lengthless romaji keys, or headwords, within an edit distance that grows
// with the length of what was typed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/native/connection.hpp"
#include "support/error.hpp"

namespace kavren::dict::suggestions {

// Longer lowered queries get no suggestions.
inline constexpr size_t MAX_QUERY_CHARS = 32;
// Keys and queries shorter than this get no suggestions.
inline constexpr size_t MIN_WINDOW_CHARS = 4;
inline constexpr int32_t UNRANKED = 2147483647;

struct Near {
  std::string word;
  size_t distance = 0;
  int32_t rank = UNRANKED;
  bool operator==(const Near&) const = default;
};

struct Headword {
  std::string headword;
  std::optional<int32_t> frequency_rank;
  bool operator==(const Headword&) const = default;
};
struct Reading {
  std::string reading;
  std::optional<int32_t> frequency_rank;
  bool operator==(const Reading&) const = default;
};
struct Lengthless {
  std::string lengthless;
  bool operator==(const Lengthless&) const = default;
};

// The lengths accepted around a text of n characters (n at least 4) and the
// greatest accepted distance.
struct Window {
  size_t lowest = 0;
  size_t highest = 0;
  size_t max_distance = 0;
  bool operator==(const Window&) const = default;
};
Window window(size_t n);

// Which text a reading candidate offers: the matched lengthless key, or the
// most frequent reading that has it.
enum class WordFrom { Lengthless, Reading };

// Up to three distinct words for `query` over the languages of the search.
support::Result<std::vector<std::string>> near(sqlite::native::Connection& conn, std::span<const std::string> langs,
                                               std::string_view query);
// `lowered_query` already carries the full Unicode lowercase mapping.
support::Result<std::vector<Near>> headwords(sqlite::native::Connection& conn, std::string_view lang,
                                             std::string_view lowered_query);
support::Result<std::vector<Near>> readings(sqlite::native::Connection& conn, std::string_view lengthless_key,
                                            WordFrom word_from);

// Optimal string alignment distance over characters.
size_t edits(std::u32string_view a, std::u32string_view b);

}  // namespace kavren::dict::suggestions

template <>
struct sqlite::native::FromRow<kavren::dict::suggestions::Headword> {
  static support::Result<kavren::dict::suggestions::Headword> read(const Statement& st) {
    int h = -1, r = -1;
    for (int i = 0; i < st.column_count(); ++i) {
      if (st.column_name(i) == "headword") h = i;
      if (st.column_name(i) == "frequency_rank") r = i;
    }
    if (h < 0 || r < 0) return support::Error("row has no headword and frequency_rank columns");
    return kavren::dict::suggestions::Headword{TRY(st.column<std::string>(h)),
                                               TRY(st.column<std::optional<int32_t>>(r))};
  }
};
template <>
struct sqlite::native::FromRow<kavren::dict::suggestions::Reading> {
  static support::Result<kavren::dict::suggestions::Reading> read(const Statement& st) {
    int t = -1, r = -1;
    for (int i = 0; i < st.column_count(); ++i) {
      if (st.column_name(i) == "reading") t = i;
      if (st.column_name(i) == "frequency_rank") r = i;
    }
    if (t < 0 || r < 0) return support::Error("row has no reading and frequency_rank columns");
    return kavren::dict::suggestions::Reading{TRY(st.column<std::string>(t)),
                                              TRY(st.column<std::optional<int32_t>>(r))};
  }
};
template <>
struct sqlite::native::FromRow<kavren::dict::suggestions::Lengthless> {
  static support::Result<kavren::dict::suggestions::Lengthless> read(const Statement& st) {
    for (int i = 0; i < st.column_count(); ++i) {
      if (st.column_name(i) == "lengthless") return kavren::dict::suggestions::Lengthless{TRY(st.column<std::string>(i))};
    }
    return support::Error("row has no lengthless column");
  }
};
