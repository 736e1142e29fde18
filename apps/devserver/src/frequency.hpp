// How common a Japanese written form is. IPAdic's word costs (`mecab-ipadic`):
// segmentation weights estimated from a tagged newspaper corpus, lower for
// words met more often, but comparable only within one part of speech (long
// compounds are cheap, short basic words dear). One CSV line per surface form:
//   surface,left,right,cost,pos,pos1,pos2,pos3,conjugation,form,base,reading,pronunciation
// KANJIDIC (`kanjidic`): each kanji's school grade and its rank among the
// 2,500 most frequent kanji of newspaper text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/error.hpp"

namespace devserver::frequency {

inline constexpr std::string_view IPADIC_DIR = "/usr/share/mecab/dic/ipadic";
inline constexpr std::string_view KANJIDIC_PATH = "/usr/share/edict/kanjidic";

class WordCosts {
 public:
  // Keeps the lowest cost seen for the base form read `reading` (kana of
  // either script), with the part of speech (IPAdic's first field) of that line.
  void add(std::string_view base, std::string_view reading, int cost, std::string_view pos = {});
  // The cost of `written` read `reading`; for a kana form read as written,
  // its cost under any reading.
  [[nodiscard]] std::optional<int> cost(std::string_view written, std::string_view reading) const;
  // The part of speech of that line ("感動詞", "名詞", ...).
  [[nodiscard]] std::optional<std::string> part_of_speech(std::string_view written, std::string_view reading) const;
  // The share (0 to 1) of the words of the same part of speech that cost less
  // than `written` read `reading`: costs compared where they mean something.
  [[nodiscard]] std::optional<double> share_cheaper(std::string_view written, std::string_view reading) const;
  [[nodiscard]] size_t size() const { return by_form_.size(); }

 private:
  struct Cost {
    int cost = 0;
    std::string pos;
  };
  [[nodiscard]] const Cost* find(std::string_view written, std::string_view reading) const;
  std::unordered_map<std::string, Cost> by_form_;  // base \x1f katakana reading
  std::unordered_map<std::string, Cost> by_base_;
  mutable std::unordered_map<std::string, std::vector<int>> sorted_by_pos_;  // filled on first use
};

struct Kanji {
  std::optional<int> grade;      // 1-6 taught at school, 8 the rest of the general-use list, 9-10 for names
  std::optional<int> frequency;  // 1 = the most frequent in newspapers, up to 2,500
  bool operator==(const Kanji&) const = default;
};
using KanjiTable = std::unordered_map<char32_t, Kanji>;

// What the ranks of the Japanese entries are drawn from; a missing source
// leaves its signal out.
struct Evidence {
  const WordCosts* costs = nullptr;
  const KanjiTable* kanji = nullptr;
};

// Adds the kanji of KANJIDIC's UTF-8 text; the comment lines and lines that
// do not read are skipped and counted.
size_t add_kanjidic(KanjiTable& table, std::string_view text);
// KANJIDIC at `path` (EUC-JP, as Debian ships it).
support::Result<KanjiTable> read_kanjidic(const std::filesystem::path& path);

// Katakana for the hiragana of `kana`; everything else is kept.
std::string to_katakana(std::string_view kana);

// Adds every line of one CSV file's UTF-8 text; lines that do not read are
// skipped and counted.
size_t add_csv(WordCosts& costs, std::string_view text);

// Every *.csv file under `dir` (EUC-JP, as Debian ships them).
support::Result<WordCosts> read_ipadic(const std::filesystem::path& dir);

}  // namespace devserver::frequency
