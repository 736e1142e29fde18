// Small copies of the installed sources for tests that build a dictionary:
// every n-th line, and the lines of the words a test looks up.
#pragma once

#include <iconv.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/frequency.hpp"
#include "devserver/wordnet.hpp"

namespace devserver::testing {

// `text` in EUC-JP, as the EDICT and IPAdic files are written.
inline std::string euc_jp(std::string_view text) {
  iconv_t cd = iconv_open("EUC-JP", "UTF-8");
  std::string out(text.size() * 2 + 8, '\0');
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  iconv(cd, &in, &in_left, &dst, &dst_left);
  iconv_close(cd);
  out.resize(out.size() - dst_left);
  return out;
}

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

// EDICT's lines that start with one of `words` (UTF-8), and every stride-th.
inline void sample_edict(const std::filesystem::path& in, const std::filesystem::path& out, size_t stride,
                         const std::vector<std::string>& words) {
  std::vector<std::string> starts;
  for (const auto& w : words) starts.push_back(euc_jp(w) + " ");
  sample_lines(in, out, stride, [&](const std::string& line) {
    for (const auto& s : starts) {
      if (line.starts_with(s)) return true;
    }
    return false;
  });
}

// IPAdic's word lists under `dir`: the lines of `words` (base forms), and
// every stride-th.
inline void sample_ipadic(const std::filesystem::path& dir, size_t stride, const std::vector<std::string>& words) {
  std::filesystem::create_directories(dir);
  std::vector<std::string> bases;
  for (const auto& w : words) bases.push_back("," + euc_jp(w) + ",");
  for (const auto& item : std::filesystem::directory_iterator(frequency::IPADIC_DIR)) {
    if (item.path().extension() != ".csv") continue;
    sample_lines(item.path(), dir / item.path().filename(), stride, [&](const std::string& line) {
      for (const auto& b : bases) {
        if (line.find(b) != std::string::npos) return true;
      }
      return false;
    });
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
