// Small copies of the installed sources for tests that build a dictionary:
// every n-th line, and the lines of the words a test looks up.
#pragma once

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/edict.hpp"
#include "devserver/wordnet.hpp"
#include "kavren/utils.hpp"

namespace devserver::testing {

// Every `stride`-th line of `in` (the first included) and each line for which
// `keep` holds, written to `out`.
template <typename Keep>
void sample_lines(const std::filesystem::path& in_path, const std::filesystem::path& out_path, size_t stride,
                  Keep&& keep) {
  std::ifstream in(in_path, std::ios::binary);
  std::ofstream out(out_path, std::ios::binary);
  std::string line;
  for (size_t i = 0; std::getline(in, line); ++i) {
    if (i % stride == 0 || keep(line)) out << line << '\n';
  }
}

// The parts of `word` that other written forms build on: the word itself,
// and for a word that ends in kana (食べる, 大きい) the word without its last
// kana, the stem its conjugated compounds share, unless that is one kana.
inline std::vector<std::u32string> building_parts(std::string_view word) {
  std::u32string text = kavren::utils::chars(word);
  std::vector<std::u32string> out{text};
  const auto kanji = [](char32_t c) { return c >= 0x3400 && c <= 0x9FFF; };
  if (text.size() >= 2 && !kanji(text.back()) && (text.size() > 2 || kanji(text.front()))) {
    out.push_back(text.substr(0, text.size() - 1));
  }
  return out;
}

// How many written forms that build on a word the sample keeps: as many as
// the ranking counts before more stop telling (see `compound_counts`), with
// some to spare.
inline constexpr size_t KEPT_COMPOUNDS = 40;

// EDICT's lines that start with one of `words` (UTF-8), every stride-th, and
// for each part a word is built from (`building_parts`) the lines of up to
// `KEPT_COMPOUNDS` written forms that contain it, the common (P) ones first.
// The ranking counts the forms that build on a word and lifts a word above
// the compounds made of it: a plain every-n-th sample would shrink those
// signals for the words searched for and rank them by chance.
inline void sample_edict(const std::filesystem::path& in, const std::filesystem::path& out, size_t stride,
                         const std::vector<std::string>& words) {
  std::ifstream file(in, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(std::move(line));
  std::vector<std::string> written;  // each line's written form, UTF-8
  written.reserve(lines.size());
  for (const auto& line : lines) {
    auto text = edict::euc_jp_to_utf8(std::string_view(line).substr(0, line.find(' ')));
    written.push_back(text ? *text : std::string());
  }
  std::vector<bool> keep(lines.size(), false);
  std::set<std::string> heads(words.begin(), words.end());
  for (size_t i = 0; i < lines.size(); ++i) keep[i] = i % stride == 0 || heads.contains(written[i]);
  std::set<std::u32string> parts;
  for (const auto& w : words) {
    for (auto& p : building_parts(w)) parts.insert(std::move(p));
  }
  for (const auto& part : parts) {
    const std::string needle = kavren::utils::text(part);
    // The forms most likely to score high first: common, then short.
    std::vector<size_t> candidates;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (written[i].find(needle) != std::string::npos) candidates.push_back(i);
    }
    const auto common = [&](size_t i) { return lines[i].find("/(P)/") != std::string::npos; };
    std::stable_sort(candidates.begin(), candidates.end(), [&](size_t a, size_t b) {
      if (common(a) != common(b)) return common(a);
      return written[a].size() < written[b].size();
    });
    std::set<std::string_view> forms;
    for (size_t i : candidates) {
      if (forms.size() == KEPT_COMPOUNDS) break;
      forms.insert(written[i]);
    }
    // Every line of a kept form, so that its entries are whole.
    for (size_t i : candidates) keep[i] = keep[i] || forms.contains(written[i]);
  }
  std::ofstream dst(out, std::ios::binary);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (keep[i]) dst << lines[i] << '\n';
  }
}

// WordNet under `dir`: every stride-th index line and the lemmas of `words`,
// the synsets they name, all exceptions and sense counts.
inline void sample_wordnet(const std::filesystem::path& dir, size_t stride, const std::set<std::string>& words) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path source = wordnet::DEFAULT_DIR;
  for (std::string_view name : {"noun", "verb", "adj", "adv"}) {
    std::set<std::string> offsets;
    auto index = std::string("index.") + std::string(name);
    sample_lines(source / index, dir / index, stride, [&](const std::string& line) {
      return words.contains(line.substr(0, line.find(' ')));
    });
    std::ifstream kept(dir / index);
    std::string line;
    while (std::getline(kept, line)) {
      if (auto lemma = wordnet::parse_index_line(line, wordnet::Pos::Noun)) {
        offsets.insert(lemma->synsets.begin(), lemma->synsets.end());
      }
    }
    auto data = std::string("data.") + std::string(name);
    sample_lines(source / data, dir / data, SIZE_MAX, [&](const std::string& line) {
      return offsets.contains(line.substr(0, line.find(' ')));
    });
    auto exc = std::string(name) + ".exc";
    std::filesystem::copy_file(source / exc, dir / exc, std::filesystem::copy_options::overwrite_existing);
  }
  std::filesystem::copy_file(source / "cntlist.rev", dir / "cntlist.rev",
                             std::filesystem::copy_options::overwrite_existing);
}

}  // namespace devserver::testing
