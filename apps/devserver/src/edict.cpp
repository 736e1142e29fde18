#include "devserver/edict.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <iconv.h>
#include <openssl/sha.h>

#include "devserver/frequency.hpp"
#include "devserver/inflect.hpp"
#include "kavren/dict/kana.hpp"
#include "kavren/utils.hpp"

namespace devserver::edict {

namespace types = zintral::api::types;

namespace {

// ---- tags ---------------------------------------------------------------------

bool is_pos_code(std::string_view code) {
  static const std::set<std::string_view> CODES = {
      "n",       "n-adv",   "n-t",     "n-suf",   "n-pref",  "n-pr",     "adj-i",   "adj-ix",  "adj-na",
      "adj-no",  "adj-pn",  "adj-t",   "adj-f",   "adj-ku",  "adj-shiku", "adj-nari", "adv",    "adv-to",
      "aux",     "aux-v",   "aux-adj", "conj",    "cop",     "cop-da",   "ctr",     "exp",     "int",
      "num",     "pn",      "pref",    "prt",     "suf",     "unc",      "vi",      "vt",      "vk",
      "vn",      "vr",      "vs",      "vs-c",    "vs-i",    "vs-s",     "vz",      "v1",      "v1-s",
      "v5aru",   "v5b",     "v5g",     "v5k",     "v5k-s",   "v5m",      "v5n",     "v5r",     "v5r-i",
      "v5s",     "v5t",     "v5u",     "v5u-s",   "v5uru",   "vunk",     "iv"};
  if (CODES.contains(code)) return true;
  // The classical conjugations: v2a-s, v2k-k, v4r, ...
  return code.size() >= 3 && code[0] == 'v' && (code[1] == '2' || code[1] == '4');
}

bool is_spelling_tag(std::string_view tag) {
  static const std::set<std::string_view> TAGS = {"oK", "iK", "ik", "ok", "io", "ateji", "gikun", "rK", "sK", "sk"};
  return TAGS.contains(tag);
}

bool is_misc_tag(std::string_view tag) {
  static const std::set<std::string_view> TAGS = {
      "uk",     "comp",   "arch",    "abbr",  "on-mim", "yoji",    "obsc",  "col",   "sl",     "id",
      "Buddh",  "food",   "proverb", "math",  "med",    "hon",     "ling",  "sports", "music", "pol",
      "sumo",   "derog",  "baseb",   "astron", "physics", "obs",   "chem",  "mahj",  "law",    "biol",
      "hum",    "sens",   "anat",    "geol",  "vulg",   "fam",     "joc",   "hist",  "MA",     "chn",
      "hanaf",  "finc",   "fem",     "bot",   "male",   "mil",     "Shinto", "dated", "litf",  "net-sl",
      "archit", "shogi",  "Christn", "engr",  "econ",   "tradem",  "poet",  "m-sl",  "bus",    "zool",
      "physiol", "rare",  "vidg",    "biochem", "aviat", "genet",  "geom",  "ksb",   "kyb",    "osb",
      "thb",    "tsb",    "tsug",    "kyu",   "rkb",    "nab",     "hob",   "X",     "gram",   "ling",
      "quote",  "P",      "ek",      "ev",    "gikun",  "mil",     "print", "Christn", "psych", "psy",
      "ent",    "go",     "cards",   "elec",  "internet", "tv",    "film",  "telec", "mech",   "agric",
      "boxing", "golf",   "min",     "paleo", "photo",  "rail",    "stat",  "surg",  "vet",    "work"};
  return TAGS.contains(tag);
}

// Regional tags, written "(ksb:)" before the glosses they qualify.
bool is_dialect_tag(std::string_view tag) {
  static const std::set<std::string_view> TAGS = {"ksb", "ktb", "kyb", "kyu", "osb", "rkb", "thb", "tsb", "tsug", "hob", "nab"};
  return TAGS.contains(tag);
}

// What a misc tag says, in words; a tag not listed is shown as it is.
std::string misc_name(const std::string& tag) {
  static const std::map<std::string_view, std::string_view> NAMES = {
      {"uk", "usually written in kana"}, {"comp", "computing"}, {"arch", "archaic"}, {"abbr", "abbreviation"},
      {"on-mim", "onomatopoeia or mimetic word"}, {"yoji", "four-character idiom"}, {"obsc", "obscure"},
      {"col", "colloquial"}, {"sl", "slang"}, {"id", "idiomatic expression"}, {"Buddh", "Buddhism"},
      {"food", "food"}, {"proverb", "proverb"}, {"math", "mathematics"}, {"med", "medicine"},
      {"hon", "honorific"}, {"ling", "linguistics"}, {"sports", "sports"}, {"music", "music"},
      {"pol", "polite"}, {"sumo", "sumo"}, {"derog", "derogatory"}, {"baseb", "baseball"},
      {"astron", "astronomy"}, {"physics", "physics"}, {"obs", "obsolete"}, {"chem", "chemistry"},
      {"mahj", "mahjong"}, {"law", "law"}, {"biol", "biology"}, {"hum", "humble"}, {"sens", "sensitive"},
      {"anat", "anatomy"}, {"geol", "geology"}, {"vulg", "vulgar"}, {"fam", "familiar"}, {"joc", "jocular"},
      {"hist", "historical"}, {"MA", "martial arts"}, {"chn", "children's language"}, {"hanaf", "hanafuda"},
      {"finc", "finance"}, {"fem", "female language"}, {"bot", "botany"}, {"male", "male language"},
      {"mil", "military"}, {"Shinto", "Shinto"}, {"dated", "dated"}, {"litf", "literary"},
      {"net-sl", "internet slang"}, {"archit", "architecture"}, {"shogi", "shogi"}, {"Christn", "Christianity"},
      {"engr", "engineering"}, {"econ", "economics"}, {"tradem", "trademark"}, {"poet", "poetical"},
      {"m-sl", "manga slang"}, {"bus", "business"}, {"zool", "zoology"}, {"physiol", "physiology"},
      {"rare", "rare"}, {"vidg", "video games"}, {"biochem", "biochemistry"}, {"aviat", "aviation"},
      {"genet", "genetics"}, {"geom", "geometry"}, {"gram", "grammar"}, {"quote", "quotation"},
      {"X", "rude or X-rated"}, {"print", "printing"}, {"psych", "psychology"}, {"psy", "psychiatry"},
      {"ent", "entomology"}, {"go", "go (game)"}, {"cards", "card games"}, {"elec", "electricity"},
      {"internet", "internet"}, {"tv", "television"}, {"film", "film"}, {"telec", "telecommunications"},
      {"mech", "mechanical engineering"}, {"agric", "agriculture"}, {"boxing", "boxing"}, {"golf", "golf"},
      {"min", "mineralogy"}, {"paleo", "paleontology"}, {"photo", "photography"}, {"rail", "railway"},
      {"stat", "statistics"}, {"surg", "surgery"}, {"vet", "veterinary"}, {"work", "work"},
      {"ek", "exclusively kanji"}, {"ev", "eV"}, {"gikun", "gikun"},
      {"ksb", "Kansai dialect"}, {"ktb", "Kantou dialect"}, {"kyb", "Kyoto dialect"}, {"kyu", "Kyuushuu dialect"},
      {"osb", "Osaka dialect"}, {"rkb", "Ryuukyuu dialect"}, {"thb", "Touhoku dialect"}, {"tsb", "Tosa dialect"},
      {"tsug", "Tsugaru dialect"}, {"hob", "Hokkaido dialect"}, {"nab", "Nagano dialect"},
  };
  if (auto it = NAMES.find(tag); it != NAMES.end()) return std::string(it->second);
  return tag;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// ---- spelling labels ------------------------------------------------------------

struct SpellingLabel {
  std::string_view eng;
  std::string_view jpn;
};

SpellingLabel spelling_label(const std::vector<std::string>& tags) {
  static const std::map<std::string_view, SpellingLabel> LABELS = {
      {"oK", {"outdated kanji", "旧字体"}},
      {"iK", {"irregular kanji", "不規則な漢字表記"}},
      {"io", {"irregular okurigana", "不規則な送り仮名"}},
      {"ateji", {"ateji", "当て字"}},
      {"gikun", {"gikun", "義訓"}},
      {"rK", {"rarely used kanji", "稀な漢字表記"}},
      {"sK", {"search-only kanji", "検索用の表記"}},
  };
  for (const auto& tag : tags) {
    if (auto it = LABELS.find(tag); it != LABELS.end()) return it->second;
  }
  return {"alternative spelling", "異表記"};
}

// The senses, spelled out: lines with the same key say the same thing.
std::string senses_key(const std::vector<EdictSense>& senses) {
  std::string key;
  for (const auto& s : senses) {
    for (const auto& p : s.pos) key += p + ",";
    key += '\x1e';
    for (const auto& m : s.misc) key += m + ",";
    key += '\x1e';
    for (const auto& g : s.glosses) key += g + "\x1f";
    key += '\x1d';
  }
  return key;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

void push_unique(std::vector<std::string>& items, const std::string& item) {
  if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
}

std::string misc_names(const std::vector<std::string>& tags) {
  std::vector<std::string> names;
  for (const auto& tag : tags) push_unique(names, misc_name(tag));
  return join(names, ", ");
}

}  // namespace

// A version-8 UUID from the SHA-256 of `name`: stable across runs.
support::Uuid derived_uuid(std::string_view name) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest.data());
  std::array<uint8_t, 16> bytes{};
  std::copy_n(digest.begin(), 16, bytes.begin());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x80);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  return support::Uuid::from_bytes(bytes);
}

support::Uuid child_uuid(const support::Uuid& parent, std::string_view kind, size_t index) {
  return derived_uuid(fmt::format("{}/{}/{}", parent.to_string(), kind, index));
}

support::Result<std::string> euc_jp_to_utf8(std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", "EUC-JP");
  if (cd == reinterpret_cast<iconv_t>(-1)) return support::Error(fmt::format("iconv: {}", std::strerror(errno)));
  std::string out(bytes.size() * 3 / 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &dst, &dst_left) != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) {
      size_t used = out.size() - dst_left;
      out.resize(out.size() * 2);
      dst = out.data() + used;
      dst_left = out.size() - used;
      continue;
    }
    size_t offset = bytes.size() - in_left;
    int err = errno;
    iconv_close(cd);
    return support::Error(fmt::format("not EUC-JP text at byte {}: {}", offset, std::strerror(err)));
  }
  out.resize(out.size() - dst_left);
  iconv_close(cd);
  return out;
}

support::Result<EdictLine> parse_line(std::string_view line) {
  EdictLine out;
  size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0) return support::Error("no written form");
  out.written = std::string(line.substr(0, space));
  std::string_view rest = line.substr(space + 1);
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return support::Error("unclosed reading");
    out.reading = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.starts_with(' ')) return support::Error("no space after the reading");
    rest.remove_prefix(1);
  }
  if (!rest.starts_with('/') || !rest.ends_with('/') || rest.size() < 2) {
    return support::Error("glosses are not enclosed in /");
  }
  rest = rest.substr(1, rest.size() - 2);

  bool first = true;
  for (std::string segment : split(rest, '/')) {
    if (segment == "(P)") {
      out.common = true;
      continue;
    }
    std::string_view s = segment;
    std::vector<std::string> pos;
    std::vector<std::string> misc;
    bool numbered = false;
    // Leading tags: "(v5k-s,vi) (1) (uk) to go".
    while (s.starts_with('(')) {
      size_t close = s.find(')');
      if (close == std::string_view::npos) break;
      std::string_view tag = s.substr(1, close - 1);
      std::vector<std::string> codes = split(tag, ',');
      if (tag.ends_with(':') && is_dialect_tag(tag.substr(0, tag.size() - 1))) {
        misc.emplace_back(tag.substr(0, tag.size() - 1));
      } else if (all_digits(tag)) {
        numbered = true;
      } else if (std::all_of(codes.begin(), codes.end(), [](const std::string& c) { return is_pos_code(c); })) {
        pos.insert(pos.end(), codes.begin(), codes.end());
      } else if (first && out.senses.empty() &&
                 std::all_of(codes.begin(), codes.end(), [](const std::string& c) { return is_spelling_tag(c); })) {
        out.spelling_tags.insert(out.spelling_tags.end(), codes.begin(), codes.end());
      } else if (std::all_of(codes.begin(), codes.end(), [](const std::string& c) { return is_misc_tag(c); })) {
        misc.insert(misc.end(), codes.begin(), codes.end());
      } else {
        break;  // a parenthesis that belongs to the gloss
      }
      s.remove_prefix(close + 1);
      while (s.starts_with(' ')) s.remove_prefix(1);
    }
    first = false;
    bool starts_sense = out.senses.empty() || numbered || (!pos.empty() && !out.senses.back().glosses.empty());
    if (starts_sense) {
      EdictSense sense;
      // A sense without its own parts of speech keeps the previous ones.
      sense.pos = pos.empty() && !out.senses.empty() ? out.senses.back().pos : pos;
      out.senses.push_back(std::move(sense));
    } else if (!pos.empty()) {
      out.senses.back().pos = pos;
    }
    auto& sense = out.senses.back();
    sense.misc.insert(sense.misc.end(), misc.begin(), misc.end());
    if (!s.empty()) sense.glosses.emplace_back(s);
  }
  std::erase_if(out.senses, [](const EdictSense& s) { return s.glosses.empty(); });
  if (out.senses.empty()) return support::Error("no gloss");
  return out;
}

Edict parse(std::string_view text) {
  Edict out;
  size_t number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (number == 1 && line.starts_with("　？？？")) {
      if (size_t at = line.find("Created: "); at != std::string_view::npos) {
        auto date = support::parse_date(line.substr(at + 9, 10));
        if (date) out.created = *date;
      }
      continue;
    }
    auto parsed = parse_line(line);
    if (parsed) {
      out.lines.push_back(std::move(*parsed));
    } else {
      out.skipped.push_back(number);
    }
  }
  return out;
}

std::string pos_label(const std::vector<std::string>& codes) {
  auto has = [&](std::initializer_list<std::string_view> any) {
    return std::any_of(codes.begin(), codes.end(), [&](const std::string& c) {
      return std::find(any.begin(), any.end(), c) != any.end();
    });
  };
  bool noun = has({"n", "n-t", "n-adv", "n-suf", "n-pref"});
  bool suru = has({"vs"});
  bool na = has({"adj-na"});
  bool adverb = has({"adv", "adv-to", "n-adv"});
  bool verb = std::any_of(codes.begin(), codes.end(), [](const std::string& c) {
    return c != "vi" && c != "vt" && c != "vs" && c.starts_with('v');
  });
  if (noun && na && suru) return "名詞・形容動詞・する動詞";
  if (noun && na) return "名詞・形容動詞";
  if (noun && suru) return "名詞・する動詞";
  if (has({"n-adv"}) || (noun && adverb)) return "名詞・副詞";
  if (adverb && na) return "副詞・形容動詞";
  if (adverb && suru) return "副詞・する動詞";
  if (has({"n-pr"})) return "固有名詞";
  if (noun) return "名詞";
  if (verb || suru) return "動詞";
  if (has({"adj-i", "adj-ix"})) return "形容詞";
  if (na) return "形容動詞";
  if (has({"adj-pn"})) return "連体詞";
  if (adverb) return "副詞";
  static const std::array<std::pair<std::string_view, std::string_view>, 11> SINGLE{{
      {"conj", "接続詞"},
      {"int", "感動詞"},
      {"aux-v", "助動詞"},
      {"prt", "助詞"},
      {"suf", "接尾辞"},
      {"pref", "接頭辞"},
      {"pn", "代名詞"},
      {"num", "数詞"},
      {"ctr", "助数詞"},
      {"exp", "表現"},
      {"aux", "補助動詞"},
  }};
  for (const auto& [code, label] : SINGLE) {
    if (has({code})) return std::string(label);
  }
  // The remaining codes, named by the nearest label of the table.
  if (has({"adj-no"})) return "名詞";
  if (has({"adj-ku", "adj-shiku"})) return "形容詞";
  if (has({"adj-t", "adj-nari"})) return "形容動詞";
  if (has({"adj-f"})) return "連体詞";
  if (has({"cop", "cop-da", "aux-adj"})) return "助動詞";
  if (has({"vi", "vt"})) return "動詞";
  return "";  // unclassified
}

namespace {

// Lines with the same senses that share a written form or a reading, each
// group in line order; keys[i] is the senses key of line i.
std::vector<std::vector<size_t>> group_lines(const Edict& edict, const std::vector<std::string>& keys) {
  std::unordered_map<std::string, std::vector<size_t>> by_senses;
  for (size_t i = 0; i < edict.lines.size(); ++i) by_senses[keys[i]].push_back(i);
  auto forms = [&](size_t i) {
    const auto& l = edict.lines[i];
    return std::pair(l.written, l.reading.value_or(l.written));
  };
  std::vector<std::vector<size_t>> groups;
  std::vector<bool> placed(edict.lines.size(), false);
  for (size_t i = 0; i < edict.lines.size(); ++i) {
    if (placed[i]) continue;
    const auto& bucket = by_senses[keys[i]];
    std::vector<size_t> group{i};
    placed[i] = true;
    std::set<std::string> written{forms(i).first};
    std::set<std::string> readings{forms(i).second};
    for (bool grew = true; grew;) {
      grew = false;
      for (size_t j : bucket) {
        if (placed[j]) continue;
        auto [w, r] = forms(j);
        if (!written.contains(w) && !readings.contains(r)) continue;
        placed[j] = true;
        grew = true;
        group.push_back(j);
        written.insert(w);
        readings.insert(r);
      }
    }
    std::sort(group.begin(), group.end());
    groups.push_back(std::move(group));
  }
  return groups;
}

// The line that names the entry (its id): a common, untagged one when there
// is one, else an untagged one, else the first.
size_t primary_line(const Edict& edict, const std::vector<size_t>& group) {
  auto untagged = [&](size_t i) { return edict.lines[i].spelling_tags.empty(); };
  if (auto it = std::find_if(group.begin(), group.end(), [&](size_t i) { return untagged(i) && edict.lines[i].common; });
      it != group.end()) {
    return *it;
  }
  if (auto it = std::find_if(group.begin(), group.end(), untagged); it != group.end()) return *it;
  return group.front();
}

// Spellings that are never the one to show first, however often they occur.
bool irregular_spelling(const EdictLine& line) {
  static const std::set<std::string_view> TAGS = {"oK", "iK", "io", "rK", "sK", "ik", "ok"};
  return std::any_of(line.spelling_tags.begin(), line.spelling_tags.end(),
                     [](const std::string& t) { return TAGS.contains(t); });
}

// Whether a sense's parts of speech make it a content word: a noun, a verb,
// an adjective, a counter or a number.
bool content_word(const std::vector<std::string>& codes) {
  static const std::set<std::string_view> CONTENT = {"n",     "n-pr",   "n-pref", "n-suf", "n-t", "adj-i",
                                                     "adj-ix", "adj-na", "adj-no", "adj-t", "ctr", "num"};
  return std::any_of(codes.begin(), codes.end(),
                     [](const std::string& c) { return c.starts_with('v') || CONTENT.contains(c); });
}

constexpr std::string_view INTERJECTION = "感動詞";

// An expression or interjection, not a content word: a greeting, an apology, thanks.
bool set_expression(const std::vector<std::string>& codes) {
  return !content_word(codes) && std::any_of(codes.begin(), codes.end(),
                                             [](const std::string& c) { return c == "exp" || c == "int"; });
}

// A dialect's, colloquial, vulgar or slang sense.
bool dialect_or_slang(const std::vector<std::string>& misc) {
  return std::any_of(misc.begin(), misc.end(), [](const std::string& m) {
    return is_dialect_tag(m) || m == "col" || m == "vulg" || m == "sl";
  });
}

bool in_kana(std::string_view text) {
  auto chars = kavren::utils::chars(text);
  return !chars.empty() && std::all_of(chars.begin(), chars.end(), [](char32_t c) {
    return (c >= U'\u3041' && c <= U'\u3096') || (c >= U'\u30A1' && c <= U'\u30FA') || c == U'\u30FC';
  });
}

bool in_hiragana(std::string_view kana) {
  auto text = kavren::utils::chars(kana);
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return kavren::dict::kana::hiragana(c) == c; });
}

bool is_kanji(char32_t c) { return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || c >= 0x20000; }

// Past the 2,500 kanji that KANJIDIC ranks by newspaper frequency.
constexpr int UNRANKED_KANJI = 5000;

struct KanjiUse {
  bool any = false;          // the form has a kanji at all
  bool general_use = true;   // every kanji taught at school or on the general-use list
  int rarest = 0;            // the newspaper rank of its least frequent kanji
};

KanjiUse kanji_use(std::string_view written, const frequency::KanjiTable& table) {
  KanjiUse out;
  for (char32_t c : kavren::utils::chars(written)) {
    if (!is_kanji(c)) continue;
    out.any = true;
    auto it = table.find(c);
    const bool listed = it != table.end() && it->second.grade && *it->second.grade <= 8;
    out.general_use = out.general_use && listed;
    int rank = it != table.end() && it->second.frequency ? *it->second.frequency : UNRANKED_KANJI;
    out.rarest = std::max(out.rarest, rank);
  }
  return out;
}

size_t kanji_count(std::string_view written) {
  auto text = kavren::utils::chars(written);
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), is_kanji));
}

// Whether the evidence shows `a` clearly more used than `b`: by KANJIDIC,
// only `a`'s kanji are all for general use, or its rarest kanji is far more
// frequent; by IPAdic, only `a` is a word there, or it costs far less (two
// spellings of one word share its part of speech, so their costs compare).
bool clearly_more_used(const EdictLine& a, const EdictLine& b, const frequency::Evidence& evidence) {
  if (evidence.kanji != nullptr) {
    auto x = kanji_use(a.written, *evidence.kanji);
    auto y = kanji_use(b.written, *evidence.kanji);
    if (x.any && y.any) {  // kana against kanji: KANJIDIC cannot tell
      if (x.general_use != y.general_use) return x.general_use;
      // A form that spells a kanji in kana drops that kanji (子ども, 子供):
      // frequencies compare only between forms of as many kanji.
      if (kanji_count(a.written) == kanji_count(b.written)) {
        if (x.rarest * 2 < y.rarest) return true;
        if (y.rarest * 2 < x.rarest) return false;
      }
    }
  }
  if (evidence.costs != nullptr) {
    constexpr int FAR_LESS = 1000;
    auto x = evidence.costs->cost(a.written, a.reading.value_or(a.written));
    auto y = evidence.costs->cost(b.written, b.reading.value_or(b.written));
    if (x.has_value() != y.has_value()) return x.has_value();
    if (x && *x + FAR_LESS <= *y) return true;
  }
  return false;
}

// The line that gives the headword: the first regular line (the primary one
// when it is regular), unless an as common regular line is clearly more used.
// Between spellings the evidence cannot tell apart, the one that writes in
// kanji what the other spells in kana (友達 over 友だち).
size_t headword_line(const Edict& edict, const std::vector<size_t>& group, size_t primary,
                     const frequency::Evidence& evidence) {
  size_t best = primary;
  if (irregular_spelling(edict.lines[primary])) {
    auto regular = std::find_if(group.begin(), group.end(), [&](size_t i) { return !irregular_spelling(edict.lines[i]); });
    if (regular != group.end()) best = *regular;
  }
  const bool any_evidence = evidence.costs != nullptr || evidence.kanji != nullptr;
  for (size_t i : group) {
    const auto& line = edict.lines[i];
    const auto& current = edict.lines[best];
    if (i == best || irregular_spelling(line) || (current.common && !line.common)) continue;
    if (line.common != current.common || clearly_more_used(line, current, evidence)) {
      best = i;
    } else if (any_evidence && !clearly_more_used(current, line, evidence) &&
               kanji_count(line.written) > kanji_count(current.written)) {
      best = i;
    }
  }
  return best;
}

struct Ranked {
  JapaneseEntry built;
  bool common = false;
  bool marked_common = false;           // by EDICT itself, not by the word lists
  std::optional<double> share_cheaper;  // the lowest of its lines
  // For a word usually written in kana ("uk" on its first sense, お早う):
  // its kana form and that form's share.
  std::optional<std::string> kana;
  std::optional<double> kana_share_cheaper;
  double use = 0;                       // the ordering score, higher for words more used
};

// One entry of a group of lines, without its frequency rank.
Ranked build_entry(const Edict& edict, const std::vector<size_t>& group, const std::vector<std::string>& keys,
                   support::Instant updated_at, const frequency::Evidence& evidence) {
  const size_t primary = primary_line(edict, group);
  const EdictLine& named = edict.lines[primary];
  const EdictLine& head = edict.lines[headword_line(edict, group, primary, evidence)];

  std::vector<std::string> readings{head.reading.value_or(head.written)};
  std::vector<std::string> spellings;
  Ranked out;
  for (size_t i : group) {
    const auto& l = edict.lines[i];
    out.common = out.common || l.common;
    if (evidence.costs != nullptr) {
      if (auto share = evidence.costs->share_cheaper(l.written, l.reading.value_or(l.written))) {
        out.share_cheaper = std::min(*share, out.share_cheaper.value_or(*share));
      }
    }
    push_unique(readings, l.reading.value_or(l.written));
    if (l.reading && l.written != head.written) push_unique(spellings, l.written);
  }
  const auto* first_misc = head.senses.empty() ? nullptr : &head.senses.front().misc;
  const bool usually_kana = first_misc && std::find(first_misc->begin(), first_misc->end(), "uk") != first_misc->end();
  if (usually_kana && head.reading) {
    out.kana = *head.reading;
    if (evidence.costs != nullptr) out.kana_share_cheaper = evidence.costs->share_cheaper(*head.reading, *head.reading);
  }
  out.marked_common = out.common;
  // An everyday expression that EDICT leaves unmarked, written in kanji but
  // usually in kana (御免なさい, 初めまして), is as common as the word lists
  // hold its kana form to be: IPAdic lists greetings, apologies and thanks as
  // interjections, not the rest of EDICT's set phrases. Interjections EDICT
  // writes in kana (そら, いや, おっ) are mostly cries it leaves uncommon on
  // purpose, and a dialect's or slang's word only shares its kana with one.
  if (!out.common && evidence.costs != nullptr && !head.senses.empty() && set_expression(head.senses.front().pos) &&
      out.kana && !dialect_or_slang(head.senses.front().misc) &&
      evidence.costs->part_of_speech(*out.kana, *out.kana) == INTERJECTION) {
    out.common = true;
  }

  types::ModifiedDictionaryEntry e;
  e.id = derived_uuid(
      fmt::format("edict\x1f{}\x1f{}\x1f{}", named.written, named.reading.value_or(named.written), keys[primary]));
  e.lang = types::ModifiedDictionaryEntryLang::Jpn;
  e.headword = head.written;
  e.updated_at = updated_at;
  for (size_t r = 0; r < readings.size(); ++r) {
    types::DictionaryPronunciation p;
    p.id = child_uuid(e.id, "pronunciation", r);
    p.reading = readings[r];
    e.pronunciations.push_back(std::move(p));
  }
  for (const auto& text : spellings) {
    std::vector<std::string> tags;
    for (size_t i : group) {
      if (edict.lines[i].written == text) tags.insert(tags.end(), edict.lines[i].spelling_tags.begin(),
                                                      edict.lines[i].spelling_tags.end());
    }
    auto label = spelling_label(tags);
    types::DictionarySpelling s;
    s.text = text;
    s.label = std::string(label.eng);
    s.label_translations.eng = std::string(label.eng);
    s.label_translations.jpn = std::string(label.jpn);
    e.spellings.push_back(std::move(s));
  }
  for (size_t n = 0; n < head.senses.size(); ++n) {
    const auto& source = head.senses[n];
    types::DictionarySense sense;
    sense.id = child_uuid(e.id, "sense", n);
    sense.pos = pos_label(source.pos);
    // No Japanese definitions to give: the English glosses are translations only.
    types::DictionaryTranslationsValue english;
    for (size_t g = 0; g < source.glosses.size(); ++g) {
      english.glosses.push_back({child_uuid(sense.id, "gloss", g), {}, source.glosses[g]});
    }
    if (!source.misc.empty()) {
      english.qualifier = types::DictionaryTranslationsValueQualifier{child_uuid(sense.id, "qualifier", 0),
                                                                       misc_names(source.misc)};
    }
    sense.translations.emplace("eng", std::move(english));
    e.senses.push_back(std::move(sense));
    out.built.sense_codes.push_back(source.pos);
    out.built.sense_misc.push_back(source.misc);
  }
  out.built.entry = std::move(e);
  return out;
}

// The part of a word that its compounds and derived words share: a verb or
// adjective without its final kana (食べる → 食べ), else the whole word.
std::u32string stem(const std::u32string& written, const std::vector<std::string>& codes) {
  bool conjugates = std::any_of(codes.begin(), codes.end(), [](const std::string& c) {
    return c.starts_with("v1") || c.starts_with("v5") || c.starts_with("vk") || c == "adj-i" || c == "adj-ix";
  });
  if (!conjugates || written.size() < 2 || is_kanji(written.back())) return written;
  std::u32string out = written.substr(0, written.size() - 1);
  // A one-kana stem (いる → い) is part of too many words to mean anything.
  if (out.size() == 1 && !is_kanji(out.front())) return written;
  return out;
}

// For each stem, how many distinct written forms of EDICT contain it besides
// the word itself: a word that many others build on is a word in use.
std::vector<size_t> compound_counts(const Edict& edict, const std::vector<std::u32string>& stems) {
  constexpr size_t LONGEST = 8;
  std::unordered_map<std::u32string, size_t> counts;
  for (const auto& s : stems) counts.emplace(s, 0);
  std::set<std::string_view> forms;
  for (const auto& line : edict.lines) forms.insert(line.written);
  std::set<std::u32string> found;
  for (std::string_view form : forms) {
    std::u32string text = kavren::utils::chars(form);
    found.clear();
    for (size_t at = 0; at < text.size(); ++at) {
      for (size_t n = 1; n <= LONGEST && at + n <= text.size(); ++n) {
        auto sub = text.substr(at, n);
        if (counts.contains(sub)) found.insert(std::move(sub));
      }
    }
    for (const auto& sub : found) ++counts[sub];
  }
  std::vector<size_t> out;
  out.reserve(stems.size());
  for (const auto& s : stems) out.push_back(counts[s] > 0 ? counts[s] - 1 : 0);
  return out;
}

// Weights of the ordering score, measured against a list of everyday words
// and the words expected first for common searches.
constexpr double COMPOUND_WEIGHT = 1.0;
// Past some 30 compounds, more of them tell of the kanji's use (京 in 東京,
// 京都, ...), not of the word's.
constexpr double COMPOUND_TERM_CAP = 5.0;
constexpr double KANJI_WEIGHT = 1.0;
constexpr double COST_WEIGHT = 4.0;
// A word that IPAdic does not list (under this reading) is rarely written alone.
constexpr double UNLISTED_SHARE = 0.8;
constexpr double LENGTH_WEIGHT = 0.5;
// A kana-only word's kanji term: as a word of middling kanji.
constexpr int KANA_ONLY_RANK = 600;
// The kanji term of a common word of grammar or talk that EDICT writes in
// hiragana as a rule (お早う, 今晩は, 矢張り, 此れ): as a word of the most
// frequent kanji. Newspapers, which both KANJIDIC's frequencies and IPAdic's
// costs count, write such words in kana or not at all, so its kanji say
// nothing of its use and IPAdic hardly tells greetings apart; measured
// against everyday greetings and phrases. A thing's name written in kana
// (鰻 うなぎ) keeps a kana-only word's term: its noun cost and compounds
// measure it.
constexpr int SPOKEN_KANA_RANK = 32;
// The length term of a greeting or another set expression in kana: as long
// as お早う, so that お休みなさい and 御免なさい are not held back by their kana.
constexpr double GREETING_LENGTH = 3.0;
constexpr double GREETING_SHARE = 0.5;

// A reading as compounds spell it: hiragana, without voicing marks, since a
// part read はし is ばし inside 石橋 (rendaku).
std::u32string unvoiced(std::string_view reading) {
  static const std::unordered_map<char32_t, char32_t> plain = [] {
    std::unordered_map<char32_t, char32_t> map;
    const std::u32string_view pairs = U"がかぎきぐくげけごこざさじしずすぜせぞそだたぢちづつでてどとばはびひぶふべへぼほぱはぴひぷふぺへぽほゔう";
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) map[pairs[i]] = pairs[i + 1];
    return map;
  }();
  std::u32string out = kavren::utils::chars(reading);
  for (char32_t& c : out) {
    c = kavren::dict::kana::hiragana(c);
    if (auto it = plain.find(c); it != plain.end()) c = it->second;
  }
  return out;
}

// Whether a compound read `whole` reads `part` inside it; a part's last kana
// may double the next consonant (いち in いっしょ).
bool reads_inside(const std::u32string& whole, const std::u32string& part) {
  if (part.empty()) return false;
  if (whole.find(part) != std::u32string::npos) return true;
  if (part.size() < 2) return false;
  std::u32string doubled = part;
  doubled.back() = U'っ';
  return whole.find(doubled) != std::u32string::npos;
}

std::vector<std::u32string> unvoiced_readings(const JapaneseEntry& e) {
  std::vector<std::u32string> out;
  for (const auto& p : e.entry.pronunciations) {
    if (p.reading) out.push_back(unvoiced(*p.reading));
  }
  return out;
}

// No compound ranks above a word it is built from (研究所 above 研究): each
// headword inside a longer one scores at least a little more than it, when
// the compound reads it as that entry does (一つ ひとつ lifts 一 ひと, not
// 一 いち). A part that IPAdic does not list under its reading is not written
// alone (一 ひと): its compounds are the words in use, and it stays where it
// scores. Longest first, so that the lift carries down a chain of parts.
void lift_parts(std::vector<Ranked>& built, const frequency::Evidence& evidence) {
  constexpr double ABOVE = 1e-6;
  std::unordered_map<std::u32string, std::vector<size_t>> by_headword;
  std::vector<std::u32string> heads;
  std::vector<std::vector<std::u32string>> readings;
  heads.reserve(built.size());
  readings.reserve(built.size());
  for (size_t i = 0; i < built.size(); ++i) {
    heads.push_back(kavren::utils::chars(built[i].built.entry.headword));
    readings.push_back(unvoiced_readings(built[i].built));
    by_headword[heads.back()].push_back(i);
  }
  std::vector<size_t> order(built.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return heads[a].size() > heads[b].size(); });
  for (size_t i : order) {
    const auto& head = heads[i];
    for (size_t at = 0; at < head.size(); ++at) {
      for (size_t n = 1; at + n <= head.size() && n < head.size(); ++n) {
        std::u32string_view part = std::u32string_view(head).substr(at, n);
        // A lone kana is a part of everything.
        if (n == 1 && !is_kanji(part.front())) continue;
        auto found = by_headword.find(std::u32string(part));
        if (found == by_headword.end()) continue;
        for (size_t p : found->second) {
          if (evidence.costs != nullptr && !built[p].share_cheaper) continue;
          const bool read_inside = std::any_of(readings[p].begin(), readings[p].end(), [&](const auto& r) {
            return std::any_of(readings[i].begin(), readings[i].end(),
                               [&](const auto& whole) { return reads_inside(whole, r); });
          });
          if (read_inside && built[p].use < built[i].use + ABOVE) {
            built[p].use = built[i].use + ABOVE;
            built[p].built.lifted_by = built[i].built.entry.headword;
          }
        }
      }
    }
  }
}

// For the kana form of each word written in kana as a rule (`stems` holds
// its written stem and `kana` its kana stem, empty for other words): how many
// distinct written forms of EDICT build on that word, spelling it in kana
// (誠にありがとうございます) or in its kanji read as the word (お早うございます
// おはようございます, not 斑点 はんてん for 斑 むら).
std::vector<size_t> kana_compound_counts(const Edict& edict, const std::vector<std::u32string>& stems,
                                         const std::vector<std::u32string>& kana,
                                         const std::vector<std::vector<std::string_view>>& own) {
  constexpr size_t LONGEST = 8;
  std::unordered_map<std::u32string, std::vector<size_t>> by_written;
  std::unordered_map<std::u32string, std::vector<size_t>> by_kana;
  std::vector<std::u32string> read(kana.size());
  for (size_t i = 0; i < kana.size(); ++i) {
    if (kana[i].empty()) continue;
    by_written[stems[i]].push_back(i);
    // A lone kana is a part of everything.
    if (kana[i].size() > 1) by_kana[kana[i]].push_back(i);
    read[i] = unvoiced(kavren::utils::text(kana[i]));
  }
  std::set<std::pair<size_t, std::string_view>> found;
  for (const auto& line : edict.lines) {
    std::u32string text = kavren::utils::chars(line.written);
    std::u32string reading;
    for (size_t at = 0; at < text.size(); ++at) {
      for (size_t n = 1; n <= LONGEST && at + n <= text.size(); ++n) {
        auto sub = text.substr(at, n);
        if (auto it = by_kana.find(sub); it != by_kana.end()) {
          for (size_t i : it->second) found.emplace(i, line.written);
        }
        if (auto it = by_written.find(sub); it != by_written.end()) {
          if (reading.empty()) reading = unvoiced(line.reading.value_or(line.written));
          for (size_t i : it->second) {
            if (reads_inside(reading, read[i])) found.emplace(i, line.written);
          }
        }
      }
    }
  }
  std::vector<size_t> out(kana.size(), 0);
  for (const auto& [i, form] : found) {
    if (std::find(own[i].begin(), own[i].end(), form) == own[i].end()) ++out[i];
  }
  return out;
}

// A common noun made of a common verb's stem and a common noun, read as
// they are (食べ物 たべもの, 飲み物 のみもの, 書き方 かきかた): a word a learner
// meets on the first day, though newspapers write it seldom; it counts as
// used half as much as the rarer of its parts.
void lift_verb_noun_compounds(std::vector<Ranked>& built) {
  constexpr double HALF = 1.0;
  auto first_reading = [](const Ranked& b) -> std::optional<std::string> {
    if (b.built.entry.pronunciations.empty()) return std::nullopt;
    return b.built.entry.pronunciations.front().reading;
  };
  auto noun = [](const Ranked& b) {
    const auto& codes = b.built.sense_codes.front();
    return std::find(codes.begin(), codes.end(), "n") != codes.end();
  };
  std::unordered_map<std::string, size_t> stems;  // continuative text \x1f reading -> verb
  std::unordered_map<std::string, std::vector<size_t>> nouns;
  for (size_t i = 0; i < built.size(); ++i) {
    const auto& b = built[i];
    if (!b.common || b.built.sense_codes.empty()) continue;
    auto reading = first_reading(b);
    if (!reading) continue;
    auto c = inflect::conjugation(b.built.sense_codes.front());
    if (c && inflect::pos_label(*c) == "動詞") {
      for (const auto& f : inflect::conjugate(b.built.entry.headword, *reading, *c)) {
        if (f.form != "連用形") continue;
        auto [it, inserted] = stems.try_emplace(f.text + '\x1f' + f.reading, i);
        if (!inserted && built[it->second].use < b.use) it->second = i;
      }
    } else if (noun(b)) {
      nouns[b.built.entry.headword].push_back(i);
    }
  }
  for (auto& b : built) {
    if (!b.common || b.built.sense_codes.empty() || !noun(b)) continue;
    auto reading = first_reading(b);
    if (!reading) continue;
    const std::u32string head = kavren::utils::chars(b.built.entry.headword);
    for (size_t k = 1; k < head.size(); ++k) {
      auto parts = nouns.find(kavren::utils::text(head.substr(k)));
      if (parts == nouns.end()) continue;
      for (size_t n : parts->second) {
        auto part_reading = first_reading(built[n]);
        if (!part_reading || !reading->ends_with(*part_reading) || *part_reading == *reading) continue;
        auto verb = stems.find(kavren::utils::text(head.substr(0, k)) + '\x1f' +
                               reading->substr(0, reading->size() - part_reading->size()));
        if (verb == stems.end()) continue;
        b.use = std::max(b.use, std::min(built[verb->second].use, built[n].use) - HALF);
      }
    }
  }
}

void score(std::vector<Ranked>& built, const Edict& edict, const frequency::Evidence& evidence) {
  std::vector<std::u32string> stems;
  stems.reserve(built.size());
  for (const auto& b : built) {
    const auto& codes = b.built.sense_codes.empty() ? std::vector<std::string>{} : b.built.sense_codes.front();
    stems.push_back(stem(kavren::utils::chars(b.built.entry.headword), codes));
  }
  auto compounds = compound_counts(edict, stems);
  std::vector<std::u32string> kana_stems(built.size());
  std::vector<std::vector<std::string_view>> kana_own(built.size());
  for (size_t i = 0; i < built.size(); ++i) {
    const auto& b = built[i];
    if (!b.kana || !b.common) continue;
    const auto& codes = b.built.sense_codes.empty() ? std::vector<std::string>{} : b.built.sense_codes.front();
    kana_stems[i] = stem(kavren::utils::chars(*b.kana), codes);
    kana_own[i] = {b.built.entry.headword, *b.kana};
  }
  auto kana_compounds = kana_compound_counts(edict, stems, kana_stems, kana_own);
  std::unordered_map<std::string_view, size_t> entries_headed;
  for (const auto& b : built) ++entries_headed[b.built.entry.headword];
  for (size_t i = 0; i < built.size(); ++i) {
    auto& b = built[i];
    // A word of talk written in kana (もしもし, さよなら) is measured as the
    // kana form of a word written in kana as a rule is.
    const bool expression = !b.built.sense_codes.empty() && set_expression(b.built.sense_codes.front());
    // Only EDICT's own common ones: the rest are mostly cries (そら, いや).
    const bool spoken_kana =
        expression && b.marked_common && in_kana(b.built.entry.headword) && in_hiragana(b.built.entry.headword);
    double kanji_rank = spoken_kana ? SPOKEN_KANA_RANK : KANA_ONLY_RANK;
    if (evidence.kanji != nullptr) {
      auto use = kanji_use(b.built.entry.headword, *evidence.kanji);
      if (use.any) kanji_rank = use.rarest;
      // A kanji's frequency counts every word it writes alone: the one-kanji
      // entries of its readings share it (端 is たん, はし, はた, ...).
      if (use.any && kavren::utils::chars(b.built.entry.headword).size() == 1) {
        kanji_rank *= static_cast<double>(entries_headed[b.built.entry.headword]);
      }
    }
    double length = static_cast<double>(kavren::utils::chars(b.built.entry.headword).size());
    // A greeting is one word to a learner, however many kana it takes.
    if (expression && (spoken_kana || b.kana)) length = std::min(length, GREETING_LENGTH);
    const double compound_term = std::min(COMPOUND_TERM_CAP, std::log2(1.0 + static_cast<double>(compounds[i])));
    auto use = [&](double built_on, double kanji, std::optional<double> share, double chars) {
      const double cost_term = evidence.costs != nullptr ? share.value_or(UNLISTED_SHARE) : 0.5;
      return COMPOUND_WEIGHT * built_on - KANJI_WEIGHT * std::log2(kanji) - COST_WEIGHT * cost_term -
             LENGTH_WEIGHT * chars;
    };
    // IPAdic's costs hardly tell its greetings apart (5,704 for most of
    // them): one it lists counts as no rarer than a middling word.
    auto greeting_share = [&](std::optional<double> share) {
      return expression && share ? std::optional(std::min(*share, GREETING_SHARE)) : share;
    };
    b.use = use(compound_term, kanji_rank, spoken_kana ? greeting_share(b.share_cheaper) : b.share_cheaper, length);
    // A word written in kana as a rule is used as much as its kana form is.
    if (b.kana && b.common) {
      // A common one counts the compounds that spell it in kana or read its
      // kanji as it, and its length as a word, not as its kana are long.
      const double kana_built_on =
          std::min(COMPOUND_TERM_CAP, std::log2(1.0 + static_cast<double>(kana_compounds[i])));
      const bool spoken = in_hiragana(*b.kana) && !b.built.sense_codes.empty() &&
                          !content_word(b.built.sense_codes.front());
      b.use = std::max(b.use, use(kana_built_on, spoken ? SPOKEN_KANA_RANK : KANA_ONLY_RANK,
                                  greeting_share(b.kana_share_cheaper), length));
    } else if (b.kana) {
      // The compounds still count its written forms, which hold the kanji.
      b.use = std::max(b.use, use(compound_term, KANA_ONLY_RANK, b.kana_share_cheaper,
                                  static_cast<double>(kavren::utils::chars(*b.kana).size())));
    }
  }
  lift_verb_noun_compounds(built);
  lift_parts(built, evidence);
}

// Ranks 1, 2, ... go to the common entries first, then to the rest; within
// each, the more used first by the score, else in entry order.
std::vector<JapaneseEntry> ranked(std::vector<Ranked> built) {
  std::vector<size_t> order(built.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto& x = built[a];
    const auto& y = built[b];
    if (x.common != y.common) return x.common;
    return x.use > y.use;
  });
  int32_t rank = 1;
  for (size_t i : order) built[i].built.entry.frequency_rank = rank++;
  std::vector<JapaneseEntry> out;
  out.reserve(built.size());
  for (auto& b : built) {
    b.built.common = b.common;
    b.built.word_share = b.share_cheaper;
    out.push_back(std::move(b.built));
  }
  return out;
}

}  // namespace

std::vector<JapaneseEntry> build_japanese(const Edict& edict) { return build_japanese(edict, frequency::Evidence{}); }

std::vector<JapaneseEntry> build_japanese(const Edict& edict, const frequency::Evidence& evidence) {
  std::vector<std::string> keys;
  keys.reserve(edict.lines.size());
  for (const auto& line : edict.lines) keys.push_back(senses_key(line.senses));
  const support::Instant updated_at =
      edict.created ? support::start_of_day_utc(*edict.created) : support::Instant::from_unix(0);
  std::vector<Ranked> built;
  for (const auto& group : group_lines(edict, keys)) {
    built.push_back(build_entry(edict, group, keys, updated_at, evidence));
  }
  // Without any evidence the entries keep EDICT's order.
  if (evidence.costs != nullptr || evidence.kanji != nullptr) score(built, edict, evidence);
  return ranked(std::move(built));
}

std::vector<types::ModifiedDictionaryEntry> build_entries(const Edict& edict, const frequency::Evidence& evidence) {
  std::vector<types::ModifiedDictionaryEntry> out;
  for (auto& b : build_japanese(edict, evidence)) out.push_back(std::move(b.entry));
  return out;
}

std::vector<types::ModifiedDictionaryEntry> build_entries(const Edict& edict) {
  return build_entries(edict, frequency::Evidence{});
}

support::Result<std::string> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return support::Error(fmt::format("cannot open {}", path.string()));
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return support::Error(fmt::format("cannot read {}", path.string()));
  return buffer.str();
}

support::Result<Edict> read_file(const std::filesystem::path& path) {
  auto bytes = TRY(read_bytes(path));
  auto text = TRY(euc_jp_to_utf8(bytes).with_context([&] { return path.string(); }));
  return parse(text);
}

}  // namespace devserver::edict
