/*
 * Gathers evidence of how much words and kanji are used, from IPAdic's CSV word lists and from
 * KANJIDIC. The two readers load EUC-JP files, convert them to UTF-8 and pass the text to line
 * parsers that count the lines they drop. Word costs are kept twice, by base form with reading and
 * by base form alone, and lookups by word all go through one search. The sorted cost lists behind
 * the share are a cache, filled on demand and emptied by each added word.
 */
#include "devserver/frequency.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "devserver/edict.hpp"
#include "devserver/lines.hpp"
#include "kavren/utils.hpp"

namespace devserver::frequency {
namespace {

// Only the first two bytes of each character are tested, which spans U+3040 to U+30FF, so the long
// mark ー (E3 83 BC) passes too. One kanji makes the whole text fail, and empty text is not kana.
bool is_kana_text(std::string_view text) {
  // Every character of the hiragana and katakana blocks is three bytes, E3 8x/E3 81..83.
  if (text.empty() || text.size() % 3 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 3) {
    auto a = static_cast<unsigned char>(text[i]);
    auto b = static_cast<unsigned char>(text[i + 1]);
    if (a != 0xE3 || b < 0x81 || b > 0x83) return false;
  }
  return true;
}

// The separator keeps base and reading from running together. Folding the reading to katakana lets
// a hiragana reading meet IPAdic's katakana one; the base stays as written.
std::string key(std::string_view base, std::string_view reading) {
  std::string out(base);
  out += '\x1f';
  out += to_katakana(reading);
  return out;
}

// On equal costs the first word stays, with its part of speech, so the order of adding can matter.
template <typename Cost>
void keep_lowest(std::unordered_map<std::string, Cost>& map, std::string k, int cost, std::string_view pos) {
  auto [it, inserted] = map.try_emplace(std::move(k), Cost{cost, std::string(pos)});
  if (!inserted && cost < it->second.cost) it->second = Cost{cost, std::string(pos)};
}

// The number must fill the whole field: "8" gives 8, while "8x" and an empty field give nothing.
std::optional<int> leading_number(std::string_view field) {
  int out = 0;
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  if (ec != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
  return out;
}

}  // namespace

std::string to_katakana(std::string_view kana) {
  std::string out(kana);
  // Hiragana U+3041..U+3096 is E3 81 81 .. E3 82 96; katakana sits 0x60 higher.
  for (size_t i = 0; i + 2 < out.size(); ++i) {
    auto a = static_cast<unsigned char>(out[i]);
    if (a != 0xE3) continue;
    auto b = static_cast<unsigned char>(out[i + 1]);
    auto c = static_cast<unsigned char>(out[i + 2]);
    // あ is E3 81 82: 0x3000 + (1 << 6) + 2 = 0x3042. Adding 0x60 gives 0x30A2, written back as E3
    // 82 A2, ア. Both blocks take three bytes, so the length never changes.
    unsigned code = 0x3000 + ((b & 0x3F) << 6) + (c & 0x3F);
    if (code >= 0x3041 && code <= 0x3096) {
      code += 0x60;
      out[i + 1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out[i + 2] = static_cast<char>(0x80 | (code & 0x3F));
    }
    // With the loop's own step this passes the whole three-byte character.
    i += 2;
  }
  return out;
}

void WordCosts::add(std::string_view base, std::string_view reading, int cost, std::string_view pos) {
  keep_lowest(by_form_, key(base, reading), cost, pos);
  keep_lowest(by_base_, std::string(base), cost, pos);
  // A new cost makes the sorted lists stale; the next share rebuilds them.
  sorted_by_pos_.clear();
}

const WordCosts::Cost* WordCosts::find(std::string_view written, std::string_view reading) const {
  if (auto it = by_form_.find(key(written, reading)); it != by_form_.end()) return &it->second;
  // A kana form may be a word the dictionary files under another kana spelling.
  if (is_kana_text(written) && written == reading) {
    // This is the cheapest line of that base under any reading.
    if (auto it = by_base_.find(std::string(written)); it != by_base_.end()) return &it->second;
  }
  return nullptr;
}

std::optional<int> WordCosts::cost(std::string_view written, std::string_view reading) const {
  const Cost* found = find(written, reading);
  if (found == nullptr) return std::nullopt;
  return found->cost;
}

std::optional<std::string> WordCosts::part_of_speech(std::string_view written, std::string_view reading) const {
  const Cost* found = find(written, reading);
  if (found == nullptr) return std::nullopt;
  return found->pos;
}

std::optional<double> WordCosts::share_cheaper(std::string_view written, std::string_view reading) const {
  const Cost* found = find(written, reading);
  if (found == nullptr) return std::nullopt;
  if (sorted_by_pos_.empty()) {
    // Taken from the map by form, so repeated lines for one base and reading count once, at their
    // lowest cost.
    for (const auto& [k, c] : by_form_) sorted_by_pos_[c.pos].push_back(c.cost);
    for (auto& [pos, costs] : sorted_by_pos_) std::sort(costs.begin(), costs.end());
  }
  const auto& costs = sorted_by_pos_[found->pos];
  if (costs.empty()) return 0.0;
  // Equal costs do not count as cheaper: among 100, 200, 200, 300 a word of cost 200 has one below
  // it, a share of 0.25. The cheapest word gets 0, and 1 is never reached.
  auto cheaper = std::lower_bound(costs.begin(), costs.end(), found->cost) - costs.begin();
  return static_cast<double>(cheaper) / static_cast<double>(costs.size());
}

size_t add_csv(WordCosts& costs, std::string_view text) {
  size_t bad = 0;
  std::vector<std::string_view> fields;
  for_each_line(text, [&](std::string_view line) {
    fields.clear();
    for (size_t at = 0;;) {
      size_t comma = line.find(',', at);
      fields.push_back(line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
    int cost = 0;
    // Fields up to index 11 are read below; an empty line has a single field and counts as bad.
    if (fields.size() < 12) {
      ++bad;
      return;
    }
    auto [ptr, ec] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), cost);
    if (ec != std::errc() || ptr != fields[3].data() + fields[3].size() || fields[10] == "*" || fields[11] == "*") {
      ++bad;
      return;
    }
    // The base form is paired with the reading of the line itself, so the inflected 食べ is filed
    // under 食べる with タベ.
    costs.add(fields[10], fields[11], cost, fields[4]);
  });
  return bad;
}

size_t add_kanjidic(KanjiTable& table, std::string_view text) {
  size_t bad = 0;
  for_each_line(text, [&](std::string_view line) {
    if (line.starts_with('#')) return;
    // "亜 3021 U4e9c B1 C7 G8 S7 XJ05033 F1509 ...": the kanji, its JIS code, then fields by letter.
    size_t space = line.find(' ');
    std::u32string kanji = kavren::utils::chars(line.substr(0, space));
    // Without a space the whole line was taken as the kanji, so both conditions are needed.
    if (space == std::string_view::npos || kanji.size() != 1) {
      ++bad;
      return;
    }
    Kanji k;
    for (size_t at = space + 1; at < line.size();) {
      size_t next = line.find(' ', at);
      std::string_view field = line.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
      at = next == std::string_view::npos ? line.size() : next + 1;
      // Meanings can contain spaces, and a later word of one starting with G or F would otherwise
      // be read as a grade or frequency.
      if (field.starts_with('{')) break;  // the meanings: no more fields
      if (field.size() < 2) continue;
      if (field[0] == 'G') k.grade = leading_number(field.substr(1));
      if (field[0] == 'F') k.frequency = leading_number(field.substr(1));
    }
    // A later line for the same kanji replaces the earlier one.
    table[kanji.front()] = k;
  });
  return bad;
}

support::Result<KanjiTable> read_kanjidic(const std::filesystem::path& path) {
  auto bytes = TRY(edict::read_bytes(path));
  auto text = TRY(edict::euc_jp_to_utf8(bytes).with_context([&] { return path.string(); }));
  KanjiTable table;
  add_kanjidic(table, text);
  if (table.empty()) return support::Error(fmt::format("no kanji in {}", path.string()));
  return table;
}

support::Result<WordCosts> read_ipadic(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& item : std::filesystem::directory_iterator(dir, ec)) {
    if (item.path().extension() == ".csv") files.push_back(item.path());
  }
  // Checked before the empty list, since a directory that cannot be opened also yields no files.
  if (ec) return support::Error(fmt::format("cannot list {}: {}", dir.string(), ec.message()));
  if (files.empty()) return support::Error(fmt::format("no word lists (*.csv) in {}", dir.string()));
  // Directory order is unspecified; sorting makes ties between equal costs fall the same way on
  // each run.
  std::sort(files.begin(), files.end());
  WordCosts costs;
  for (const auto& path : files) {
    auto bytes = TRY(edict::read_bytes(path));
    auto text = TRY(edict::euc_jp_to_utf8(bytes).with_context([&] { return path.string(); }));
    add_csv(costs, text);
  }
  return costs;
}

}  // namespace devserver::frequency
