// How common a Japanese written form is, from the word costs of Debian's
// IPAdic (`mecab-ipadic`): costs estimated from a tagged newspaper corpus,
// lower for words met more often. One CSV line per surface form:
//   surface,left,right,cost,pos,pos1,pos2,pos3,conjugation,form,base,reading,pronunciation
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/error.hpp"

namespace devserver::frequency {

inline constexpr std::string_view IPADIC_DIR = "/usr/share/mecab/dic/ipadic";

class WordCosts {
 public:
  // Keeps the lowest cost seen for the base form read `reading` (kana of
  // either script).
  void add(std::string_view base, std::string_view reading, int cost);
  // The cost of `written` read `reading`; for a kana form read as written,
  // its cost under any reading.
  [[nodiscard]] std::optional<int> cost(std::string_view written, std::string_view reading) const;
  [[nodiscard]] size_t size() const { return by_form_.size(); }

 private:
  std::unordered_map<std::string, int> by_form_;  // base \x1f katakana reading
  std::unordered_map<std::string, int> by_base_;
};

// Katakana for the hiragana of `kana`; everything else is kept.
std::string to_katakana(std::string_view kana);

// Adds every line of one CSV file's UTF-8 text; lines that do not read are
// skipped and counted.
size_t add_csv(WordCosts& costs, std::string_view text);

// Every *.csv file under `dir` (EUC-JP, as Debian ships them).
support::Result<WordCosts> read_ipadic(const std::filesystem::path& dir);

}  // namespace devserver::frequency
