/*
 * Turns kana and typed Latin text into lower-case keys that can be compared. A kana reading goes
 * through romaji, which folds katakana to hiragana, spells it from the table, then resolves っ and
 * ー. A typed query goes through romaji_keys, which yields several candidates, since the same
 * letters can be read under different spelling systems; the Kunrei rules run in order over the
 * letters and stops finishes the candidate. lengthless then removes vowel length, and
 * lengthless_keys applies it to the candidates of a query. The rules share one shape: they look at
 * an index and decline or return a Rewrite.
 */
#include "kavren/dict/kana.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "kavren/utils.hpp"

namespace kavren::dict::kana {

// Keys are one or two hiragana; katakana needs no entries because romaji folds it first. っ and ー
// have no entry, so they pass through to the later steps of romaji.
const std::string_view SPELLED_TEXT =
    "\n"
    "    きゃ:kya きゅ:kyu きょ:kyo ぎゃ:gya ぎゅ:gyu ぎょ:gyo\n"
    "    しゃ:sha しゅ:shu しょ:sho しぇ:she じゃ:ja じゅ:ju じょ:jo じぇ:je\n"
    "    ちゃ:cha ちゅ:chu ちょ:cho ちぇ:che ぢゃ:ja ぢゅ:ju ぢょ:jo\n"
    "    にゃ:nya にゅ:nyu にょ:nyo ひゃ:hya ひゅ:hyu ひょ:hyo\n"
    "    びゃ:bya びゅ:byu びょ:byo ぴゃ:pya ぴゅ:pyu ぴょ:pyo\n"
    "    みゃ:mya みゅ:myu みょ:myo りゃ:rya りゅ:ryu りょ:ryo\n"
    "    ふぁ:fa ふぃ:fi ふぇ:fe ふぉ:fo ふゅ:fyu\n"
    "    てぃ:ti でぃ:di とぅ:tu どぅ:du てゅ:tyu でゅ:dyu\n"
    "    うぃ:wi うぇ:we うぉ:wo ゔぁ:va ゔぃ:vi ゔぇ:ve ゔぉ:vo ゔゅ:vyu\n"
    "    つぁ:tsa つぃ:tsi つぇ:tse つぉ:tso いぇ:ye\n"
    "    くぁ:kwa くぃ:kwi くぇ:kwe くぉ:kwo ぐぁ:gwa\n"
    "    あ:a い:i う:u え:e お:o\n"
    "    か:ka き:ki く:ku け:ke こ:ko が:ga ぎ:gi ぐ:gu げ:ge ご:go\n"
    "    さ:sa し:shi す:su せ:se そ:so ざ:za じ:ji ず:zu ぜ:ze ぞ:zo\n"
    "    た:ta ち:chi つ:tsu て:te と:to だ:da ぢ:ji づ:zu で:de ど:do\n"
    "    な:na に:ni ぬ:nu ね:ne の:no\n"
    "    は:ha ひ:hi ふ:fu へ:he ほ:ho ば:ba び:bi ぶ:bu べ:be ぼ:bo\n"
    "    ぱ:pa ぴ:pi ぷ:pu ぺ:pe ぽ:po\n"
    "    ま:ma み:mi む:mu め:me も:mo や:ya ゆ:yu よ:yo\n"
    "    ら:ra り:ri る:ru れ:re ろ:ro わ:wa ゐ:i ゑ:e を:o ん:n ゔ:vu\n"
    "    ぁ:a ぃ:i ぅ:u ぇ:e ぉ:o ゃ:ya ゅ:yu ょ:yo ゎ:wa ゕ:ka ゖ:ke\n";

namespace {

constexpr char32_t SMALL_TSU = U'っ';
constexpr char32_t LONG_MARK = U'ー';

bool is_vowel(char32_t c) { return c == U'a' || c == U'e' || c == U'i' || c == U'o' || c == U'u'; }
bool is_lower_ascii(char32_t c) { return c >= U'a' && c <= U'z'; }
bool is_ascii_letter(char32_t c) { return is_lower_ascii(c) || (c >= U'A' && c <= U'Z'); }

SpelledMap build_spelled() {
  SpelledMap map;
  std::u32string all = utils::chars(SPELLED_TEXT);
  size_t i = 0;
  auto space = [](char32_t c) { return c == U' ' || c == U'\n' || c == U'\t' || c == U'\r'; };
  while (i < all.size()) {
    while (i < all.size() && space(all[i])) ++i;
    size_t start = i;
    while (i < all.size() && !space(all[i])) ++i;
    if (start == i) break;
    std::u32string_view token(all.data() + start, i - start);
    size_t colon = token.find(U':');
    // The table ships with the program; a token without a colon cannot be served.
    if (colon == std::u32string_view::npos) std::abort();
    map.emplace(std::u32string(token.substr(0, colon)), utils::text(token.substr(colon + 1)));
  }
  return map;
}

// Consumes the vowel and one mark and writes the vowel twice: raーmen becomes raamen. A mark after
// anything else is left alone.
std::optional<Rewrite> long_vowel(std::u32string_view chars, size_t index) {
  if (index + 1 < chars.size() && is_vowel(chars[index]) && chars[index + 1] == LONG_MARK) {
    return Rewrite{2, std::u32string(2, chars[index])};
  }
  return std::nullopt;
}

std::optional<Rewrite> geminate_tch(std::u32string_view chars, size_t index) {
  return spelling(chars, index, U"tch", U"cch", U"");
}

// Gives 0 at the start, which equals none of the letters the rules compare it with.
char32_t previous(std::u32string_view chars, size_t index) { return index == 0 ? 0 : chars[index - 1]; }

// The rewrites that bring Kunrei-shiki and loose spellings to the canonical one.
constexpr std::array<Rule, 11> KUNREI = {
    [](std::u32string_view c, size_t i) -> std::optional<Rewrite> {
      // nn stays before a vowel, y or n, as in onna; elsewhere it becomes one n, so shinnbun
      // becomes shinbun and honn becomes hon.
      if (!spelling(c, i, U"nn", U"n", U"")) return std::nullopt;
      if (i + 2 < c.size() && std::u32string_view(U"aiueoyn").find(c[i + 2]) != std::u32string_view::npos) {
        return std::nullopt;
      }
      return Rewrite{2, U"n"};
    },
    // e as well: しぇ, ちぇ and じぇ are spelled she, che and je.
    [](std::u32string_view c, size_t i) { return spelling(c, i, U"sy", U"sh", U"auoe"); },
    [](std::u32string_view c, size_t i) { return spelling(c, i, U"ty", U"ch", U"auoe"); },
    [](std::u32string_view c, size_t i) {
      // zya and jya both become ja. The vowel is part of the match, so a bare zy stays.
      auto z = spelling(c, i, U"zy", U"j", U"auoe");
      return z ? z : spelling(c, i, U"jy", U"j", U"auoe");
    },
    [](std::u32string_view c, size_t i) -> std::optional<Rewrite> {
      // Keeps tsi, the table's spelling of つぃ, from becoming tshi.
      if (previous(c, i) == U't') return std::nullopt;
      return spelling(c, i, U"si", U"shi", U"");
    },
    [](std::u32string_view c, size_t i) { return spelling(c, i, U"ti", U"chi", U""); },
    [](std::u32string_view c, size_t i) { return spelling(c, i, U"tu", U"tsu", U""); },
    [](std::u32string_view c, size_t i) -> std::optional<Rewrite> {
      char32_t p = previous(c, i);
      // shu and chu are already canonical, and the rules above produce them from syu and tyu;
      // without this test they would become sfu and cfu.
      if (p == U'c' || p == U's') return std::nullopt;
      return spelling(c, i, U"hu", U"fu", U"");
    },
    [](std::u32string_view c, size_t i) {
      auto z = spelling(c, i, U"zi", U"ji", U"");
      return z ? z : spelling(c, i, U"di", U"ji", U"");
    },
    [](std::u32string_view c, size_t i) { return spelling(c, i, U"du", U"zu", U""); },
    [](std::u32string_view c, size_t i) { return spelling(c, i, U"wo", U"o", U""); },
};

std::u32string short_vowel_chars(std::u32string_view in) {
  std::u32string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Compares with the input, not the output, so a run of any length shrinks to one vowel;
    // doubled consonants stay.
    if (i > 0 && is_vowel(in[i]) && in[i] == in[i - 1]) continue;
    out += in[i];
  }
  return out;
}

// One pass of a Kunrei rule that rewrites a doubled consonant with the
// letters after it: sutahhu is sutaffu, not sutahfu.
std::u32string rewrite_geminates(std::u32string_view chars, Rule rule) {
  std::u32string out;
  out.reserve(chars.size() + 4);
  size_t i = 0;
  while (i < chars.size()) {
    auto r = rule(chars, i);
    if (!r) {
      out += chars[i];
      ++i;
      continue;
    }
    char32_t first = r->replacement.empty() ? 0 : r->replacement.front();
    // In mattya the rule matches at the second t and gives cha, so the first t, already copied,
    // must turn into c. The result is maccha, as romaji spells まっちゃ.
    bool doubled = i > 0 && chars[i - 1] == chars[i] && chars[i] != U'n' && !is_vowel(chars[i]);
    // A replacement that starts with a vowel has no consonant to double: wwo becomes wo.
    if (doubled && !out.empty() && out.back() == chars[i] && is_lower_ascii(first) && !is_vowel(first)) {
      out.back() = first;
    }
    out += r->replacement;
    i += r->consumed == 0 ? 1 : r->consumed;
  }
  return out;
}

// Spellings that the Kunrei rules rewrite but that stored readings hold as
// typed: the table's own ti, di, tu, du, wo and tyu (てぃ, でぃ, とぅ, どぅ, うぉ,
// てゅ), and nn before a consonant (ッン). A query may hold them beside
// Kunrei spellings, as tuudii does for ツーディー.
constexpr std::u32string_view AS_STORED[] = {U"ti", U"di", U"tu", U"du", U"wo", U"tyu", U"nn"};
// Of more such places, only the first ones are tried both ways.
constexpr size_t AS_STORED_CHOICES = 4;

struct Place {
  size_t at = 0;
  size_t size = 0;
};

std::vector<Place> as_stored_places(std::u32string_view letters) {
  std::vector<Place> places;
  for (size_t i = 0; i < letters.size();) {
    size_t size = 0;
    for (auto spelt : AS_STORED) {
      if (letters.substr(i, spelt.size()) == spelt) size = std::max(size, spelt.size());
    }
    if (size == 0) {
      ++i;
      continue;
    }
    places.push_back(Place{i, size});
    // Stepping past the match keeps places from overlapping: tuudii gives tu at 0 and di at 3.
    i += size;
  }
  return places;
}

// The Kunrei rules over `letters`, leaving the places `kept` as typed: upper
// case, which no rule matches, shields them.
std::string kunrei_key(std::u32string letters, std::span<const Place> kept) {
  for (const Place& p : kept) {
    for (size_t i = p.at; i < p.at + p.size; ++i) letters[i] = letters[i] - U'a' + U'A';
  }
  // Each rule makes a full pass over the output of the one before it, so a later rule must leave
  // earlier results intact.
  for (Rule rule : KUNREI) letters = rewrite_geminates(letters, rule);
  for (char32_t& c : letters) {
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  }
  // Case is restored before this call, because stops matches lower-case letters.
  return stops(letters);
}

void push_distinct(std::vector<std::string>& list, std::string key) {
  for (const auto& k : list) {
    if (k == key) return;
  }
  list.push_back(std::move(key));
}

}  // namespace

const SpelledMap& Spelled::operator*() const {
  // C++ runs this initialisation once, even if several threads arrive together.
  static const SpelledMap map = build_spelled();
  return map;
}

// ー is U+30FC, above the range, so it survives for the lengthening step in romaji.
char32_t hiragana(char32_t c) { return c >= 0x30a1 && c <= 0x30f6 ? c - 0x60 : c; }

std::string romaji(std::string_view text) {
  std::u32string in = utils::chars(text);
  for (char32_t& c : in) c = hiragana(c);

  const SpelledMap& spelled = *SPELLED;
  std::u32string spelt;
  spelt.reserve(in.size() * 3);
  std::u32string key;
  for (size_t i = 0; i < in.size();) {
    // Two kana are tried before one: きゃ must give kya, not kiya.
    if (i + 1 < in.size()) {
      key.assign(in, i, 2);
      if (auto it = spelled.find(key); it != spelled.end()) {
        spelt.append(it->second.begin(), it->second.end());
        i += 2;
        continue;
      }
    }
    key.assign(1, in[i]);
    if (auto it = spelled.find(key); it != spelled.end()) {
      spelt.append(it->second.begin(), it->second.end());
    } else {
      // Unknown characters stay for now, because っ and ー are still needed below.
      spelt += in[i];
    }
    ++i;
  }

  std::u32string doubled;
  doubled.reserve(spelt.size());
  for (size_t i = 0; i < spelt.size(); ++i) {
    // きって is kiっte at this point and becomes kitte; っち becomes cchi. A っ with no letter after it
    // stays and is filtered out at the end.
    if (spelt[i] == SMALL_TSU && i + 1 < spelt.size() && is_lower_ascii(spelt[i + 1])) {
      doubled += spelt[i + 1];
      doubled += spelt[i + 1];
      ++i;
    } else {
      doubled += spelt[i];
    }
  }

  // Two passes: one or two marks after a vowel lengthen it.
  std::u32string lengthened = rewrite(rewrite(doubled, long_vowel), long_vowel);

  std::string out;
  out.reserve(lengthened.size());
  for (char32_t c : lengthened) {
    // Drops whatever is still not a to z, such as a third ー in a row, a final っ, kanji or spaces.
    if (is_lower_ascii(c)) out += static_cast<char>(c);
  }
  return out;
}

std::string short_vowels(std::string_view text) { return utils::text(short_vowel_chars(utils::chars(text))); }

std::string lengthless(std::string_view text) {
  std::u32string s = short_vowel_chars(utils::chars(text));
  std::u32string merged;
  merged.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    merged += s[i];
    // Reads ou as a long o and skips the u: toukyou becomes tokyo.
    if (s[i] == U'o' && i + 1 < s.size() && s[i + 1] == U'u') ++i;
  }
  // Merging can leave two o's side by side, as kouou gives koo, so the shortening runs again and
  // gives ko.
  return utils::text(short_vowel_chars(merged));
}

std::optional<Rewrite> spelling(std::u32string_view chars, size_t index, std::u32string_view pattern,
                                std::u32string_view replacement, std::u32string_view followers) {
  // substr throws when the index is past the end, so that case is ruled out first.
  if (index > chars.size() || chars.substr(index, pattern.size()) != pattern) return std::nullopt;
  if (followers.empty()) return Rewrite{pattern.size(), std::u32string(replacement)};
  size_t next = index + pattern.size();
  if (next >= chars.size() || followers.find(chars[next]) == std::u32string_view::npos) return std::nullopt;
  std::u32string out(replacement);
  out += chars[next];
  // The follower counts as consumed: sya gives 3 and sha, so matching resumes after the vowel.
  return Rewrite{pattern.size() + 1, std::move(out)};
}

std::u32string rewrite(std::u32string_view chars, Rule rule) {
  std::u32string out;
  out.reserve(chars.size() + 4);
  size_t i = 0;
  while (i < chars.size()) {
    // The rule sees the input, not what has been written so far, so a look at the previous letter
    // finds it as it was before this pass.
    if (auto r = rule(chars, i)) {
      out += r->replacement;
      // A rule that consumes nothing would never finish; treat it as one.
      i += r->consumed == 0 ? 1 : r->consumed;
    } else {
      out += chars[i];
      ++i;
    }
  }
  return out;
}

std::string stops(std::u32string_view chars) {
  std::u32string s = rewrite(chars, geminate_tch);
  // Writing the bound as i + 1 keeps an empty string from underflowing. shimbun becomes shinbun,
  // which is how romaji spells しんぶん.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == U'm' && (s[i + 1] == U'b' || s[i + 1] == U'p')) s[i] = U'n';
  }
  return utils::text(s);
}

std::span<const Rule> kunrei() { return KUNREI; }

std::vector<std::string> romaji_keys(std::string_view query) {
  std::u32string in = utils::chars(query);
  // Kana queries end here with no keys, and so does a query that opens with a hyphen, space or
  // apostrophe.
  if (in.empty() || !is_ascii_letter(in[0])) return {};
  for (char32_t c : in) {
    if (!is_ascii_letter(c) && c != U' ' && c != U'\'' && c != U'-') return {};
  }
  std::u32string list;
  list.reserve(in.size());
  // Like the stored marks, at most two hyphens lengthen one vowel.
  size_t marks = 0;
  for (char32_t c : in) {
    if (c >= U'A' && c <= U'Z') {
      list += c - U'A' + U'a';
    } else if (c == U'-' && !list.empty() && is_vowel(list.back())) {
      // ra-men becomes raamen; ra---- becomes raaa, because marks goes on counting past two while
      // nothing more is added.
      if (marks < 2) list += list.back();
      ++marks;
      continue;
    } else {
      list += c;
    }
    marks = 0;
  }
  std::u32string letters;
  letters.reserve(list.size());
  // Separators are dropped after the loop above, not in it, so that a space between a vowel and a
  // hyphen keeps the hyphen from lengthening that vowel.
  for (char32_t c : list) {
    if (is_lower_ascii(c)) letters += c;
  }

  std::vector<std::string> keys{stops(letters)};
  push_distinct(keys, kunrei_key(letters, {}));
  // Then each choice of the stored spellings left as typed.
  std::vector<Place> places = as_stored_places(letters);
  // Bounds the loop below: 4 places give 15 masks, so at most 17 keys. In those masks, later
  // places go through the rules.
  if (places.size() > AS_STORED_CHOICES) places.resize(AS_STORED_CHOICES);
  std::vector<Place> kept;
  for (size_t mask = 1; mask < (size_t{1} << places.size()); ++mask) {
    kept.clear();
    for (size_t b = 0; b < places.size(); ++b) {
      if (mask & (size_t{1} << b)) kept.push_back(places[b]);
    }
    // For tuudii the keys so far are tuudii and tsuujii; keeping tu adds tuujii, keeping di adds
    // tsuudii, and keeping both repeats tuudii, which is dropped.
    push_distinct(keys, kunrei_key(letters, kept));
  }
  return keys;
}

std::vector<std::string> lengthless_keys(std::string_view query) {
  std::vector<std::string> keys = romaji_keys(query);
  std::vector<std::string> variants;
  for (const auto& key : keys) {
    // The particle は is ha in the table but is often typed wa: konnichiwa also gives konnichiha,
    // which is how romaji spells こんにちは.
    if (key.size() >= 2 && key.ends_with("wa")) variants.push_back(key.substr(0, key.size() - 2) + "ha");
  }
  std::vector<std::string> out;
  for (const auto& key : keys) push_distinct(out, lengthless(key));
  // Variants come after the plain keys, and those that turn equal once length is gone are dropped.
  for (const auto& key : variants) push_distinct(out, lengthless(key));
  return out;
}

}  // namespace kavren::dict::kana
