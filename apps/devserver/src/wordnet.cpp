#include "devserver/wordnet.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "devserver/lines.hpp"
#include "kavren/utils.hpp"

namespace devserver::wordnet {
namespace {

namespace types = zintral::api::types;

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::optional<size_t> number(std::string_view text, int base = 10) {
  size_t out = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

std::string spaced(std::string_view word) {
  std::string out(word);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Words that tell no sense from another.
bool stop_word(std::string_view w) {
  static const std::set<std::string_view> WORDS = {
      "the",   "and",     "for",    "with",   "from",  "into",  "that",   "this",  "which",   "who",     "whom",
      "its",   "not",     "are",    "was",    "being", "been",  "has",    "have",  "having",  "one",     "ones",
      "oneself", "someone", "something", "somebody", "thing", "things", "etc", "esp", "usu", "also", "used",
      "use",   "usually", "often",  "may",    "such",  "other", "others", "some",  "any",     "all",     "very",
      "more",  "most",    "less",   "than",   "out",   "off",   "over",   "about", "upon",    "particularly",
      "especially", "kind", "type", "sort",   "form",  "part",  "act",    "person", "people", "make",    "made",
      "get",   "give",    "take",   "put",    "well",  "when",  "where",  "what",  "how",     "can",     "will",
      "would", "should",  "there",  "their",  "them",  "they",  "his",    "her",   "him",     "she",     "you",
      "your",  "our",     "abbr",   "lit",    "fig",   "orig",  "word",   "term",  "referring", "refers", "general"};
  return WORDS.contains(w);
}

// The words of `text` that may tell senses apart: lower case, three letters
// or more, a plural's s dropped, and a quality's noun and adjective alike
// (unhappiness and unhappy, sorrow and sorrowful).
void content_words(std::string_view text, std::set<std::string>& out) {
  std::string word;
  auto flush = [&] {
    if (word.size() > 3 && word.back() == 's' && word[word.size() - 2] != 's') word.pop_back();
    if (word.size() < 3 || stop_word(word)) {
      word.clear();
      return;
    }
    out.insert(word);
    // The word stays as written too: coldness is the quality, not cold.
    // Business is no busyness.
    std::string stem = word;
    if (stem.size() > 7 && stem.ends_with("ness") && stem != "business") stem.resize(stem.size() - 4);
    // A noun of five letters or more before -ful: sorrowful, not handful or hopeful.
    if (stem.size() >= 8 && stem.ends_with("ful")) stem.resize(stem.size() - 3);
    if (stem.size() > 4 && stem.back() == 'y') stem.back() = 'i';
    if (stem != word && stem.size() >= 3 && !stop_word(stem)) out.insert(stem);
    // A participle of seven letters or more says its verb too: transmitted
    // is transmit, directed direct, located locate.
    if (word.size() >= 7 && word.ends_with("ed")) {
      std::string verb = word.substr(0, word.size() - 2);
      const char last = verb.back();
      if (last == verb[verb.size() - 2] && std::string_view("aeiousl").find(last) == std::string_view::npos) verb.pop_back();
      out.insert(verb);
      out.insert(verb + "e");
    }
    word.clear();
  };
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      word += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word += c;
    } else {
      flush();
    }
  }
  flush();
}

// ---- regular inflection ------------------------------------------------------

bool vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

bool plain_word(std::string_view w) {
  return w.size() >= 2 && std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

size_t syllables(std::string_view w) {
  size_t count = 0;
  bool in_vowel = false;
  for (size_t i = 0; i < w.size(); ++i) {
    bool v = vowel(w[i]) || (w[i] == 'y' && i > 0);
    if (v && !in_vowel) ++count;
    in_vowel = v;
  }
  if (w.size() > 2 && w.ends_with('e') && !vowel(w[w.size() - 2]) && count > 1) --count;  // a silent e
  return count;
}

// One syllable ending consonant-vowel-consonant: run -> running, big -> bigger.
bool doubles(std::string_view w) {
  if (w.size() < 3 || syllables(w) != 1) return false;
  char last = w.back();
  char mid = w[w.size() - 2];
  char before = w[w.size() - 3];
  return !vowel(last) && last != 'w' && last != 'x' && last != 'y' && vowel(mid) && !vowel(before);
}

bool consonant_y(std::string_view w) { return w.size() >= 2 && w.back() == 'y' && !vowel(w[w.size() - 2]); }

std::string with_s(std::string_view w, bool verb) {
  std::string s(w);
  if (w.ends_with('s') || w.ends_with('x') || w.ends_with('z') || w.ends_with("ch") || w.ends_with("sh") ||
      (verb && w.size() >= 2 && w.back() == 'o' && !vowel(w[w.size() - 2]))) {
    return s + "es";
  }
  if (consonant_y(w)) return s.substr(0, s.size() - 1) + "ies";
  return s + "s";
}

// Adds `ending` (starting with a vowel: ing, ed, er, est).
std::string with_ending(std::string_view w, std::string_view ending) {
  std::string s(w);
  if (ending == "ing") {
    if (w.ends_with("ie")) return s.substr(0, s.size() - 2) + "ying";
    if (w.ends_with('e') && !w.ends_with("ee") && !w.ends_with("ye") && !w.ends_with("oe") && w.size() > 2) {
      return s.substr(0, s.size() - 1) + "ing";
    }
  } else {
    if (w.ends_with('e')) return s + std::string(ending.substr(1));
    if (consonant_y(w)) return s.substr(0, s.size() - 1) + "i" + std::string(ending);
  }
  if (doubles(w)) return s + w.back() + std::string(ending);
  return s + std::string(ending);
}

struct FormName {
  std::string_view name;
  int32_t sequence;
  std::string_view japanese;
};
// The "to" form has no Japanese name in the program's table of forms; a
// phrasal verb's, a spelling, carries one in its label.
constexpr std::string_view INFINITIVE_JAPANESE = "不定詞";
constexpr FormName FORMS[] = {
    {"infinitive", 5, ""},          {"past tense", 10, "過去形"},
    {"past participle", 20, "過去分詞"}, {"present participle", 30, "現在分詞"},
    {"third-person present", 40, "三人称単数現在形"}, {"plural", 50, "複数形"},
    {"comparative", 60, "比較級"},  {"superlative", 70, "最上級"},
};

const FormName* form_name(std::string_view name) {
  for (const auto& f : FORMS) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Pos pos_of_codes(const std::vector<std::string>& codes) {
  auto has_prefix = [&](std::string_view p) {
    return std::any_of(codes.begin(), codes.end(), [&](const std::string& c) { return c.starts_with(p); });
  };
  bool verb = std::any_of(codes.begin(), codes.end(), [](const std::string& c) {
    return c.starts_with('v') && c != "vs" && c != "vi" && c != "vt";
  });
  if (verb) return Pos::Verb;
  // A noun that takes の (映画, "n,adj-no") is still a noun.
  bool noun = std::find(codes.begin(), codes.end(), "n") != codes.end();
  bool adjective = std::any_of(codes.begin(), codes.end(), [&](const std::string& c) {
    return c.starts_with("adj") && (c != "adj-no" || !noun);
  });
  if (adjective) return Pos::Adjective;
  if (has_prefix("adv")) return Pos::Adverb;
  return Pos::Noun;
}

constexpr std::pair<Pos, std::string_view> FILES[] = {
    {Pos::Noun, "noun"}, {Pos::Verb, "verb"}, {Pos::Adjective, "adj"}, {Pos::Adverb, "adv"}};

}  // namespace

std::optional<Lemma> parse_index_line(std::string_view line, Pos pos) {
  if (line.starts_with(' ')) return std::nullopt;
  auto f = words_of(line);
  if (f.size() < 6) return std::nullopt;
  auto synset_count = number(f[2]);
  auto pointer_count = number(f[3]);
  if (!synset_count || !pointer_count) return std::nullopt;
  size_t first = 4 + *pointer_count + 2;
  if (f.size() < first + *synset_count) return std::nullopt;
  Lemma out;
  out.text = spaced(f[0]);
  out.pos = pos;
  for (size_t i = 0; i < *synset_count; ++i) out.synsets.emplace_back(f[first + i]);
  return out;
}

std::optional<std::pair<std::string, Synset>> parse_data_line(std::string_view line) {
  if (line.starts_with(' ')) return std::nullopt;
  size_t bar = line.find(" | ");
  if (bar == std::string_view::npos) return std::nullopt;
  auto f = words_of(line.substr(0, bar));
  if (f.size() < 4) return std::nullopt;
  auto count = number(f[3], 16);
  // A count beyond the fields first: 2 * count wraps around for a huge one.
  if (!count || *count > f.size() || f.size() < 4 + 2 * *count) return std::nullopt;
  Synset synset;
  for (size_t i = 0; i < *count; ++i) {
    std::string_view word = f[4 + 2 * i];
    // Adjective position markers: "galore(ip)".
    if (size_t paren = word.find('('); paren != std::string_view::npos && word.ends_with(')')) {
      word = word.substr(0, paren);
    }
    synset.words.push_back(spaced(word));
  }
  // Pointers: "~ 03066359 n 0000" is a hyponym (a kind of this synset), and
  // an adjective's "& 01148764 s 0000" a satellite and "^" a word to see
  // also (glad, joyful of happy).
  const size_t pointers_at = 4 + 2 * *count;
  if (auto pointers = f.size() > pointers_at ? number(f[pointers_at]) : std::nullopt) {
    for (size_t i = 0; i < *pointers && pointers_at + 4 * i + 3 < f.size(); ++i) {
      const size_t at = pointers_at + 1 + 4 * i;
      const bool adjective = f[2] == "a" || f[2] == "s";
      const bool kind = (f[at] == "~" && f[at + 2] == f[2]) || (adjective && (f[at] == "&" || f[at] == "^"));
      if (kind) synset.hyponyms.emplace_back(f[at + 1]);
    }
  }
  // "definition; more of it; \"an example\"; \"another\""
  std::string_view gloss = trim(line.substr(bar + 3));
  std::vector<std::string> definition;
  size_t at = 0;
  while (at < gloss.size()) {
    std::string_view rest = gloss.substr(at);
    while (!rest.empty() && rest.front() == ' ') {
      rest.remove_prefix(1);
      ++at;
    }
    if (rest.empty()) break;
    size_t end;
    if (rest.front() == '"') {
      size_t close = rest.find('"', 1);
      end = rest.find(';', close == std::string_view::npos ? 1 : close);
      std::string_view quoted = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      if (!trim(quoted).empty()) synset.examples.emplace_back(trim(quoted));
    } else {
      end = rest.find(';');
      auto part = trim(rest.substr(0, end));
      if (!part.empty()) definition.emplace_back(part);
    }
    if (end == std::string_view::npos) break;
    at += end + 1;
  }
  for (size_t i = 0; i < definition.size(); ++i) {
    if (i) synset.definition += "; ";
    synset.definition += definition[i];
  }
  return std::pair(std::string(f[0]), std::move(synset));
}

std::vector<Inflected> inflect(std::string_view lemma, Pos pos, const std::vector<std::string>& exceptions) {
  std::vector<Inflected> out;
  auto add = [&](std::string_view form, std::string text) {
    if (text == lemma) return;
    Inflected i{std::string(form), std::move(text)};
    if (std::find(out.begin(), out.end(), i) == out.end()) out.push_back(std::move(i));
  };
  auto has = [&](std::string_view form) {
    return std::any_of(out.begin(), out.end(), [&](const Inflected& i) { return i.form == form; });
  };
  const bool regular = plain_word(lemma);
  switch (pos) {
    case Pos::Noun:
      for (const auto& e : exceptions) add("plural", e);
      if (!has("plural") && regular) add("plural", with_s(lemma, false));
      break;
    case Pos::Verb: {
      // One word only: "to give up" would answer every search for "up".
      if (regular) add("infinitive", "to " + std::string(lemma));
      std::vector<std::string> past;
      for (const auto& e : exceptions) {
        if (e.ends_with("ing")) {
          add("present participle", e);
        } else if (e.ends_with('s') && e.starts_with(lemma.substr(0, lemma.size() > 1 ? lemma.size() - 1 : 0))) {
          add("third-person present", e);
        } else if ((e.ends_with('n') || e.ends_with("ne")) && !lemma.ends_with('n')) {
          add("past participle", e);  // gone, taken, written
        } else {
          add("past tense", e);
          past.push_back(e);
        }
      }
      if (!has("past participle")) {
        for (const auto& p : past) add("past participle", p);  // taught, bought
      }
      if (!regular) break;
      if (!has("past tense")) add("past tense", with_ending(lemma, "ed"));
      if (!has("past participle")) add("past participle", with_ending(lemma, "ed"));
      if (!has("present participle")) add("present participle", with_ending(lemma, "ing"));
      if (!has("third-person present")) add("third-person present", with_s(lemma, true));
      break;
    }
    case Pos::Adjective:
    case Pos::Adverb:
      for (const auto& e : exceptions) add(e.ends_with("st") ? "superlative" : "comparative", e);
      // Only short adjectives compare with -er and -est; longer ones with more and most.
      if (pos == Pos::Adjective && exceptions.empty() && regular &&
          (syllables(lemma) == 1 || (syllables(lemma) == 2 && consonant_y(lemma)))) {
        add("comparative", with_ending(lemma, "er"));
        add("superlative", with_ending(lemma, "est"));
      }
      break;
  }
  return out;
}

std::pair<std::string_view, std::string_view> pos_label(Pos pos) {
  switch (pos) {
    case Pos::Noun: return {"noun", "名詞"};
    case Pos::Verb: return {"verb", "動詞"};
    case Pos::Adjective: return {"adjective", "形容詞"};
    case Pos::Adverb: return {"adverb", "副詞"};
  }
  return {"noun", "名詞"};
}

namespace {

// A gloss without its notes in parentheses.
std::string without_notes(std::string_view gloss) {
  std::string out;
  int depth = 0;
  for (char c : gloss) {
    if (c == '(') ++depth;
    if (depth == 0) out += c;
    if (c == ')' && depth > 0) --depth;
  }
  return out;
}

}  // namespace

std::string gloss_lemma(std::string_view gloss, bool verb) {
  const std::string out = without_notes(gloss);
  std::string_view t = trim(out);
  if (verb && t.starts_with("to ")) t = trim(t.substr(3));
  return lower(t);
}

// What a definition says its synset is a kind of: the last word of the run
// of telling words it opens with ("the flesh of animals": flesh; "a young
// woman": woman; "the snail-shaped tube": tube), which a linking word, a
// participle after it ("a surface forming part of") or a comma ends; none
// where it opens with no such word ("someone who transfers").
std::set<std::string> definition_genus(std::string_view definition) {
  static const std::set<std::string_view> ARTICLES = {"a", "an", "the"};
  static const std::set<std::string_view> LINKS = {"below",   "above",  "between", "among",  "under",  "behind",
                                                   "beyond",  "during", "without", "within", "against", "across",
                                                   "along",   "around", "through", "toward", "towards", "near"};
  const std::string text = without_notes(definition);
  std::string head;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t space = std::min(rest.find(' '), rest.size());
    std::string_view token = rest.substr(0, space);
    rest.remove_prefix(std::min(space + 1, rest.size()));
    if (token.empty()) continue;
    const bool ends_run = token.back() == ';' || token.back() == ',';
    if (ends_run) token.remove_suffix(1);
    const std::string word = lower(token);
    if (head.empty() && ARTICLES.contains(word)) continue;
    std::set<std::string> parts;
    content_words(word, parts);
    const bool participle = word.size() > 4 && (word.ends_with("ing") || word.ends_with("ed"));
    if (parts.empty() || stop_word(word) || LINKS.contains(word) || (!head.empty() && participle)) break;
    head = word;
    if (ends_run) break;
  }
  std::set<std::string> out;
  const size_t hyphen = head.rfind('-');
  content_words(hyphen == std::string::npos ? std::string_view(head) : std::string_view(head).substr(hyphen + 1), out);
  return out;
}

namespace {

// How a Japanese word's sense stands among the uses of the word: its first
// sense, then its later ones, and after those the senses in a narrow register
// (上がる, honorific for "eat"; ブルー, colloquial for "sad").
enum class Use { First, Later, Narrow };

bool tagged(const std::vector<std::string>& misc, const std::set<std::string_view>& tags) {
  return std::any_of(misc.begin(), misc.end(), [&](const std::string& t) { return tags.contains(t); });
}

const std::vector<std::string> NO_TAGS;

// A register that translates no plain English word unless its words say
// which sense it is.
const std::set<std::string_view> GUESSED_NOT = {"sl", "net-sl", "m-sl", "derog", "joc", "vulg", "X"};
// Those, and the registers of words used less than the plain word.
const std::set<std::string_view> NARROW = {"sl",   "net-sl", "m-sl", "derog", "joc",  "vulg", "X",   "hon",
                                           "hum",  "arch",   "obs",  "obsc",  "rare", "dated", "poet", "litf",
                                           "male", "fem",    "chn",  "col",   "fam"};

// Tags that leave a sense a word's plain meaning.
const std::set<std::string_view> PLAIN = {"uk", "abbr", "pol", "P"};
const std::set<std::string_view> USUALLY_KANA = {"uk"};
// Words no learner should write for the English one (積水, "body of water";
// 般若湯, "sake"), though it is what they mean.
const std::set<std::string_view> OUT_OF_USE = {"arch", "obs", "obsc"};

// A gloss whose own note names a register ("cat (slang)"): not the plain word.
bool register_note(std::string_view gloss) {
  static const std::set<std::string> WORDS = {"slang",    "colloquial", "vulgar", "derogatory", "jocular",
                                              "archaic",  "obsolete",   "informal", "honorific", "humble"};
  std::set<std::string> words;
  for (size_t open = gloss.find('('); open != std::string_view::npos; open = gloss.find('(', open + 1)) {
    content_words(gloss.substr(open, gloss.find(')', open) - open), words);
  }
  return std::any_of(words.begin(), words.end(), [](const std::string& w) { return WORDS.contains(w); });
}

// How much less used in a meaning than its rank says a word counts when the
// meaning is a later sense of it: its nth sense n times over, as a word's
// later senses share less and less of its uses (思う's seventh, "to
// remember", after 思い出す).
int64_t later_sense_factor(const JapaneseGloss& g) { return g.use == static_cast<int>(Use::Later) ? 1 + g.sense : 1; }

// A verb's gloss without its "(e.g. to ...)" notes: they name what or where
// the verb goes to ("to listen (e.g. to music)", "to row out (e.g. to sea)"),
// no other meaning of it, unlike an example of its subject ("to wax (e.g.
// moon)") or of where it is done ("to run out (e.g. of the room)").
std::string without_examples(std::string_view gloss) {
  std::string out;
  size_t at = 0;
  for (size_t open = gloss.find("(e.g. to "); open != std::string_view::npos; open = gloss.find("(e.g. to ", at)) {
    out += gloss.substr(at, open - at);
    const size_t close = gloss.find(')', open);
    at = close == std::string_view::npos ? gloss.size() : close + 1;
  }
  out += gloss.substr(at);
  return out;
}

// One Japanese word on a synset: a headword met again through another entry
// or sense (水 read すい, み and みず) keeps its best place, and the readings of
// that entry come first.
void add_gloss(std::vector<JapaneseGloss>& list, JapaneseGloss gloss) {
  auto known = std::find_if(list.begin(), list.end(), [&](const JapaneseGloss& x) { return x.text == gloss.text; });
  if (known == list.end()) {
    list.push_back(std::move(gloss));
    return;
  }
  // The sense that places it best, as the synset's order counts senses.
  auto weighted = [](const JapaneseGloss& g) { return static_cast<int64_t>(g.rank) * later_sense_factor(g); };
  const bool better = std::pair(gloss.use, weighted(gloss)) < std::pair(known->use, weighted(*known));
  const bool guessed = known->guessed && gloss.guessed;
  const bool bound = known->bound && gloss.bound;
  const std::optional<double> share = gloss.word_share;
  std::vector<std::string> merged = better ? gloss.readings : known->readings;
  for (const auto& r : better ? known->readings : gloss.readings) {
    if (std::find(merged.begin(), merged.end(), r) == merged.end()) merged.push_back(r);
  }
  gloss.readings = std::move(merged);
  auto merge = [](std::vector<std::string> into, std::vector<std::string>& more) {
    for (auto& n : more) {
      if (std::find(into.begin(), into.end(), n) == into.end()) into.push_back(std::move(n));
    }
    return into;
  };
  std::vector<std::string> named = merge(known->named, gloss.named);
  std::vector<std::string> named_first = merge(known->named_first, gloss.named_first);
  std::map<std::string, int> places = known->named_place;
  for (const auto& [n, place] : gloss.named_place) {
    auto [at, added] = places.emplace(n, place);
    if (!added) at->second = std::min(at->second, place);
  }
  if (better) {
    *known = std::move(gloss);
  } else {
    known->readings = std::move(gloss.readings);
  }
  known->named_place = std::move(places);
  known->named = std::move(named);
  known->named_first = std::move(named_first);
  known->guessed = guessed;
  known->bound = bound;
  if (share && (!known->word_share || *share < *known->word_share)) known->word_share = share;
}

// Only a set expression or an interjection: not the noun 糞 nor the conjunction さあ.
bool expression(const std::vector<std::string>& codes) {
  return !codes.empty() &&
         std::all_of(codes.begin(), codes.end(), [](const std::string& c) { return c == "exp" || c == "int"; });
}

// A sense that only prefixes or suffixes a word (小 "small", 軽 "light"):
// no translation of the English word on its own.
bool affix_only(const std::vector<std::string>& codes) {
  static const std::set<std::string_view> AFFIXES = {"pref", "suf", "ctr"};
  return !codes.empty() && std::all_of(codes.begin(), codes.end(), [](const std::string& c) { return AFFIXES.contains(c); });
}

// A particle, conjunction, auxiliary or copula: its glosses name what it
// does in a sentence, no thing (さえ's "even" is no evening, 乍ら's "while"
// no while of time).
bool function_word(const std::vector<std::string>& codes) {
  return !codes.empty() && std::all_of(codes.begin(), codes.end(), [](const std::string& c) {
    return c == "prt" || c == "conj" || c == "cop" || c.starts_with("aux");
  });
}

// A single kanji whose sense is also a prefix or suffix (子, "child", n-suf
// too; 大, "big", a prefix first) and whose rank it owes to a compound that
// holds it (女子, 大会): its rank counts the compounds more than the word
// alone. A counter is no such use: a noun that also counts is a free word
// (山, "heap/pile", before 塚).
bool bound_form(const edict::JapaneseEntry& j, const std::vector<std::string>& codes) {
  static const std::set<std::string_view> BOUND = {"pref", "suf", "n-suf", "n-pref"};
  auto chars = kavren::utils::chars(j.entry.headword);
  if (chars.size() != 1 || chars.front() < U'\u4E00' || chars.front() > U'\u9FFF') return false;
  return !j.lifted_by.empty() &&
         std::any_of(codes.begin(), codes.end(), [](const std::string& c) { return BOUND.contains(c); });
}

// The common humble or honorific word for one thing and nothing else (母,
// "(hum) mother"; 父): the plain word for it, said of one's own or another's.
// A polite sense among others (家内, "(hum) (my) wife", and "one's family")
// stays a narrow use, and so does an uncommon one (崩御, "(hon) death").
bool polite_word(const edict::JapaneseEntry& j, const std::vector<std::string>& misc, Pos pos) {
  static const std::set<std::string_view> POLITE = {"hon", "hum"};
  return j.common && pos == Pos::Noun && j.entry.senses.size() == 1 && tagged(misc, POLITE) &&
         std::all_of(misc.begin(), misc.end(), [](const std::string& t) { return !NARROW.contains(t) || POLITE.contains(t); });
}

bool katakana_only(std::string_view text) {
  auto chars = kavren::utils::chars(text);
  return !chars.empty() && std::all_of(chars.begin(), chars.end(), [](char32_t c) {
    return (c >= U'\u30A1' && c <= U'\u30FA') || c == U'\u30FC' || c == U'\u30FB';
  });
}

// And when it is a lesser form: a common native word leads unless the
// loanword is clearly more frequent (肉, in its second sense "meat", before
// ミート; パン before 食パン).
constexpr int64_t LESSER_FORM_FACTOR = 6;
// And a bound form where a common free word says it too, as far: its rank is
// its compounds' (子供 before 子, 出発 before 発, 作業 before 業).
constexpr int64_t BOUND_FORM_FACTOR = 6;
// Tenths of a rank added for each other gloss of the sense that means something else.
constexpr int64_t BROAD_SENSE_TENTHS = 3;
// Tenths added on an English entry for each gloss before the one that names its word.
constexpr int64_t NAMED_LATER_TENTHS = 5;
// How deep in a sense's glosses its main meaning may be named, after
// phrases that name no lemma: 習う's third, not 武力's fourth ("armed
// might/military power/the sword/force").
constexpr std::ptrdiff_t HEADLINE_DEPTH = 3;

// Narrow registers last; the rest by rank, so weighted. A lesser form gives
// way only where a common native word competes: 電算 is no reason to put
// コンピュータ back; a bound form only where a common free one does.
std::pair<bool, int64_t> sort_key(const JapaneseGloss& g, bool common_native, bool common_free) {
  const int64_t breadth = 10 + BROAD_SENSE_TENTHS * g.other_meanings;
  return {g.use == static_cast<int>(Use::Narrow),
          static_cast<int64_t>(g.rank) * breadth * later_sense_factor(g) *
              (g.lesser_form && common_native ? LESSER_FORM_FACTOR : 1) *
              (g.bound && common_free ? BOUND_FORM_FACTOR : 1)};
}

// Whether a synset writes `lemma` only as an abbreviation or a symbol: in
// capitals (OR, Oregon; WHO) or as an element's two letters (Be, beryllium).
bool abbreviation(const Synset& s, std::string_view lemma) {
  bool found = false;
  for (const auto& w : s.words) {
    if (lower(w) != lemma) continue;
    const bool symbol = w.size() == 2 && w[0] >= 'A' && w[0] <= 'Z' && w[1] >= 'a' && w[1] <= 'z';
    const bool capitals = std::any_of(w.begin(), w.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
                          std::none_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (!symbol && !capitals) return false;
    found = true;
  }
  return found;
}

// Whether two synsets describe one thing: a word of their definitions in
// common ("pages bound together" of both the book one reads and the volume;
// the "present" of today the age and today the day), or the other's own
// words among the kinds of the first (glad among the satellites of happy).
bool described_alike(const Synset& main, const std::set<std::string>& main_kinds, const Synset& other,
                     const std::set<std::string>& own_lemma) {
  std::set<std::string> x;
  std::set<std::string> y;
  content_words(main.definition, x);
  content_words(other.definition, y);
  if (std::any_of(x.begin(), x.end(), [&](const std::string& w) { return y.contains(w); })) return true;
  std::set<std::string> words;
  for (const auto& w : other.words) content_words(w, words);
  return std::any_of(words.begin(), words.end(),
                     [&](const std::string& w) { return !own_lemma.contains(w) && main_kinds.contains(w); });
}

// The synset of a compound's last word that the compound is a kind of, one
// or two steps down (railway station, a terminal, a station: the facility),
// for a compound of two words or more whose last word is a lemma.
std::optional<std::pair<Pos, std::string>> plain_name_of_kind(
    const std::map<std::pair<Pos, std::string>, const Lemma*>& lemmas, const WordNet& wordnet, const Lemma& compound) {
  const size_t space = compound.text.rfind(' ');
  if (space == std::string::npos || compound.pos != Pos::Noun) return std::nullopt;
  auto plain = lemmas.find({compound.pos, compound.text.substr(space + 1)});
  if (plain == lemmas.end()) return std::nullopt;
  auto kinds_of = [&](const std::string& offset) -> const std::vector<std::string>& {
    static const std::vector<std::string> none;
    auto s = wordnet.synsets.find({compound.pos, offset});
    return s == wordnet.synsets.end() ? none : s->second.hyponyms;
  };
  auto is_compound = [&](const std::string& offset) {
    return std::find(compound.synsets.begin(), compound.synsets.end(), offset) != compound.synsets.end();
  };
  for (const auto& offset : plain->second->synsets) {
    for (const auto& kind : kinds_of(offset)) {
      if (is_compound(kind) || std::any_of(kinds_of(kind).begin(), kinds_of(kind).end(), is_compound)) {
        return std::pair(compound.pos, offset);
      }
    }
  }
  return std::nullopt;
}

// Two words whose weights are this close (in tenths) are tied by their rank...
constexpr int64_t NEAR_TIE_TENTHS = 12;
// ...and one whose IPAdic share is under this part of the other's goes first.
constexpr double FAR_MORE_USED = 0.25;

// A rank counts the compounds that build on a word, which says little
// between two words of one meaning ranked alike: of those, the one IPAdic
// shows far more used as a word goes first (天気 before 日和, "weather").
// A word placed after another keeps its place, and a loanword or a word
// usually in kana (cheap in IPAdic) passes no other; the two trade weights.
void break_near_ties(const std::vector<JapaneseGloss>& list, std::vector<std::tuple<bool, int64_t, bool>>& keys,
                     std::vector<size_t>& order) {
  auto before = [&](size_t b, size_t a) {
    const auto& [narrow_a, weight_a, placed_a] = keys[a];
    const auto& [narrow_b, weight_b, placed_b] = keys[b];
    return !narrow_a && !narrow_b && !placed_a && !placed_b && weight_b * 10 <= weight_a * NEAR_TIE_TENTHS &&
           (!list[b].lesser_form || list[a].lesser_form) && list[a].word_share && list[b].word_share &&
           *list[b].word_share < *list[a].word_share * FAR_MORE_USED;
  };
  for (size_t i = order.size(); i-- > 1;) {
    if (!before(order[i], order[i - 1])) continue;
    // The weights stay in order, for an entry's word to order them again.
    std::swap(std::get<1>(keys[order[i]]), std::get<1>(keys[order[i - 1]]));
    std::swap(order[i], order[i - 1]);
  }
}

// The words most used in this meaning first, a handful at most.
void order_by_use(std::vector<JapaneseGloss>& list) {
  const bool common_native = std::any_of(list.begin(), list.end(), [](const JapaneseGloss& g) {
    return g.common && !g.lesser_form && g.use != static_cast<int>(Use::Narrow);
  });
  const bool common_free = std::any_of(list.begin(), list.end(), [](const JapaneseGloss& g) {
    return g.common && !g.lesser_form && !g.bound && g.use != static_cast<int>(Use::Narrow);
  });
  // (narrow, weighted rank, just after the word whose place it takes)
  std::vector<std::tuple<bool, int64_t, bool>> keys;
  keys.reserve(list.size());
  for (const auto& g : list) {
    auto [narrow, weighted] = sort_key(g, common_native, common_free);
    keys.emplace_back(narrow, weighted, false);
  }
  // A later sense put here for want of a fitting synset comes just after the
  // best placed common word whose sense fits it (間's third sense, "room",
  // after 部屋), and keeps its place among the rest.
  std::optional<size_t> best_fitting;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& g = list[i];
    if (!g.common || g.guessed || std::get<0>(keys[i])) continue;
    if (!best_fitting || std::get<1>(keys[i]) < std::get<1>(keys[*best_fitting])) best_fitting = i;
  }
  for (size_t i = 0; i < list.size() && best_fitting; ++i) {
    auto& g = list[i];
    const int64_t fitting = std::get<1>(keys[*best_fitting]);
    if (g.guessed && g.use == static_cast<int>(Use::Later) && std::get<1>(keys[i]) < fitting) {
      keys[i] = {std::get<0>(keys[i]), fitting, true};
      g.follows = list[*best_fitting].text;
    }
  }
  for (size_t a = 0; a < list.size(); ++a) {
    if (list[a].lifted_by.empty()) continue;
    for (size_t b = 0; b < list.size(); ++b) {
      // A common word above an uncommon compound has its place from being common.
      if (list[b].text != list[a].lifted_by || (list[a].common && !list[b].common) || std::get<0>(keys[b]) ||
          keys[b] < keys[a]) {
        continue;
      }
      keys[a] = {std::get<0>(keys[a]), std::get<1>(keys[b]), true};
      list[a].follows = list[b].text;
    }
  }
  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  break_near_ties(list, keys, order);
  std::vector<JapaneseGloss> sorted;
  sorted.reserve(std::min<size_t>(order.size(), 8));
  for (size_t i = 0; i < order.size() && i < 8; ++i) {
    sorted.push_back(std::move(list[order[i]]));
    sorted.back().weight = std::get<1>(keys[order[i]]);
  }
  list = std::move(sorted);
}

using EnglishGloss = types::DictionaryTranslationsValueGlossesItem;

// A synset's own words, and what describes it: its definition and the words
// of its kinds ("coil spring", "mainspring" of the metal spring).
struct Described {
  std::set<std::string> own;
  std::set<std::string> described;
  std::set<std::string> genus;  // what its definition says it is a kind of
};

// An entry's previous sense: its part of speech and the word its first gloss
// names where that is one word, as a definition's words are read
// (sufferings: suffering).
struct Previous {
  Pos pos = Pos::Noun;
  std::set<std::string> named;
};

// One EDICT sense as its glosses are read together.
struct SenseRead {
  const edict::JapaneseEntry* j = nullptr;
  size_t n = 0;
  Pos pos = Pos::Noun;
  const std::vector<std::string>* misc = nullptr;
  const std::vector<EnglishGloss>* glosses = nullptr;
  std::set<std::string> context;  // what its glosses say, notes in parentheses included
  // The context but for a verb's examples of what it is done to: they still
  // help a gloss fit a synset, but do not keep it from the main meaning.
  std::set<std::string> told;
  std::vector<std::set<std::string>> gloss_words;  // of each gloss
  const EnglishGloss* headline = nullptr;  // the gloss that names the word's main meaning
  Previous before;                         // the sense before it, whatever it was
};

// Where one gloss's word goes: the synsets, and whether for want of a fitting one.
struct Placement {
  std::vector<const std::string*> synsets;
  bool guessed = false;
  bool headline = false;  // the gloss names the main meaning of a common word's plain first sense
  const std::string* most_frequent = nullptr;
};

// The Japanese words of English synsets, gathered from EDICT's senses.
class Inversion {
 public:
  explicit Inversion(const WordNet& wordnet) : wordnet_(wordnet) {
    for (const auto& l : wordnet.lemmas) lemmas_.emplace(std::pair(l.pos, l.text), &l);
  }

  void add_entry(const edict::JapaneseEntry& j) {
    std::vector<std::string> readings;
    for (const auto& p : j.entry.pronunciations) {
      if (p.reading && std::find(readings.begin(), readings.end(), *p.reading) == readings.end()) {
        readings.push_back(*p.reading);
      }
    }
    Previous previous;
    for (size_t n = 0; n < j.entry.senses.size() && n < j.sense_codes.size(); ++n) {
      auto sense = read_sense(j, n, std::exchange(previous, {}));
      if (!sense) continue;
      for (const auto& g : *sense->glosses) place_gloss(*sense, g, readings);
      previous.pos = sense->pos;
      if (!sense->glosses->empty()) {
        const std::string named = gloss_lemma(sense->glosses->front().text, sense->pos == Pos::Verb);
        if (named.find(' ') == std::string::npos) content_words(named, previous.named);
      }
    }
  }

  Inverted finish() {
    add_kinds();
    for (auto& [key, list] : out_) order_by_use(list);
    return std::move(out_);
  }

 private:
  const Described& described(Pos pos, const std::string& offset) {
    auto [it, inserted] = described_.try_emplace(std::pair(pos, offset));
    if (!inserted) return it->second;
    const Synset* s = synset(pos, offset);
    if (s == nullptr) return it->second;
    for (const auto& w : s->words) content_words(w, it->second.own);
    content_words(s->definition, it->second.described);
    it->second.genus = definition_genus(s->definition);
    // A kind's name without its last word, which names what it is a kind
    // of: "coil" of coil spring, not the "cap" of dunce cap (a hat).
    for (const auto& kind : s->hyponyms) {
      if (const Synset* k = synset(pos, kind)) {
        for (const auto& w : k->words) {
          const size_t last = w.rfind(' ');
          content_words(last == std::string::npos ? std::string_view(w) : std::string_view(w).substr(0, last),
                        it->second.described);
        }
      }
    }
    return it->second;
  }

  const Synset* synset(Pos pos, const std::string& offset) const {
    auto s = wordnet_.synsets.find({pos, offset});
    return s == wordnet_.synsets.end() ? nullptr : &s->second;
  }

  const Lemma* lemma(Pos pos, const std::string& text) const {
    auto l = lemmas_.find(std::pair(pos, text));
    return l == lemmas_.end() || l->second->synsets.empty() ? nullptr : l->second;
  }

  // A sense that narrows the one before it counts as that one: its synset is
  // a kind of what the previous sense's first gloss names (肉, "flesh", then
  // "meat", "the flesh of animals ... used as food"), not merely described by
  // a word of it (新米's "novice", someone new, after its "new rice"). A sense
  // further on is a use of its own (体's fifth, "corpse").
  int narrowed_from(Pos pos, const std::string& offset, int sense, const Previous& before) {
    if (sense == 0 || before.pos != pos) return sense;
    const auto& genus = described(pos, offset).genus;
    const bool narrows = std::any_of(before.named.begin(), before.named.end(),
                                     [&](const std::string& w) { return genus.contains(w); });
    return narrows ? sense - 1 : sense;
  }

  // The sense's glosses read together; none for a sense that translates no
  // English word (an affix, a function word, a word out of use).
  std::optional<SenseRead> read_sense(const edict::JapaneseEntry& j, size_t n, Previous before) const {
    const auto& misc = n < j.sense_misc.size() ? j.sense_misc[n] : NO_TAGS;
    if (affix_only(j.sense_codes[n]) || function_word(j.sense_codes[n]) || tagged(misc, OUT_OF_USE)) return std::nullopt;
    auto found = j.entry.senses[n].translations.find("eng");
    if (found == j.entry.senses[n].translations.end()) return std::nullopt;
    SenseRead s{&j, n, pos_of_codes(j.sense_codes[n]), &misc, &found->second.glosses, {}, {}, {}, nullptr, std::move(before)};
    const auto& glosses = *s.glosses;
    s.gloss_words.assign(glosses.size(), {});
    for (size_t k = 0; k < glosses.size(); ++k) {
      content_words(glosses[k].text, s.gloss_words[k]);
      s.context.insert(s.gloss_words[k].begin(), s.gloss_words[k].end());
      content_words(s.pos == Pos::Verb ? without_examples(glosses[k].text) : glosses[k].text, s.told);
    }
    // The gloss that names the word's main meaning: the first, or where the
    // first are phrases that name no lemma the first that does (習う, "to
    // take lessons in/to be taught/to learn ...": learn), which goes to the
    // main meaning only where the sense describes it. A single word that is
    // no lemma names the meaning itself.
    for (auto it = glosses.begin(); it != glosses.end() && it - glosses.begin() < HEADLINE_DEPTH; ++it) {
      const std::string named = gloss_lemma(it->text, s.pos == Pos::Verb);
      if (lemma(s.pos, named) != nullptr) {
        s.headline = &*it;
        break;
      }
      if (named.find(' ') == std::string::npos) break;
    }
    return s;
  }

  // Whether a guess onto the named lemma's synset at `offset` would narrow
  // the sense: another gloss names, by its main meaning, what that synset is
  // a kind of two steps down, so the sense means the broader thing (人,
  // "man/person": a man is a male person, a kind of person, and 人 no adult
  // male). One step down the glosses are near words for one thing (章,
  // "chapter/section"); a lemma of one meaning is no guess.
  bool guess_narrows_sense(const SenseRead& s, const EnglishGloss& g, const Lemma& named,
                           const std::string& offset) const {
    if (s.pos != Pos::Noun || named.synsets.size() < 2) return false;
    auto two_steps_above = [&](const Synset& broad) {
      return std::any_of(broad.hyponyms.begin(), broad.hyponyms.end(), [&](const std::string& h) {
        const Synset* kind = synset(s.pos, h);
        return kind != nullptr && std::find(kind->hyponyms.begin(), kind->hyponyms.end(), offset) != kind->hyponyms.end();
      });
    };
    return std::any_of(s.glosses->begin(), s.glosses->end(), [&](const EnglishGloss& o) {
      const Lemma* broader = &o == &g ? nullptr : lemma(s.pos, gloss_lemma(o.text, s.pos == Pos::Verb));
      const Synset* main = broader == nullptr ? nullptr : synset(s.pos, broader->synsets.front());
      return main != nullptr && two_steps_above(*main);
    });
  }

  // The synsets of `lemma` that the gloss `g` of the sense goes to, if any.
  std::optional<Placement> place(const SenseRead& s, const EnglishGloss& g, const Lemma& lemma,
                                 const std::set<std::string>& own) {
    auto fits = [&](const std::set<std::string>& words) {
      return std::any_of(s.context.begin(), s.context.end(),
                         [&](const std::string& w) { return !own.contains(w) && words.contains(w); });
    };
    // The synsets whose own words share a word with the sense (besides the
    // lemma itself); failing those, the ones whose description does.
    std::vector<const std::string*> by_words;
    std::vector<const std::string*> by_description;
    for (const auto& offset : lemma.synsets) {
      const auto& words = described(s.pos, offset);
      if (fits(words.own)) by_words.push_back(&offset);
      if (fits(words.described)) by_description.push_back(&offset);
    }
    Placement p{by_words.empty() ? by_description : by_words, false, false, &lemma.synsets.front()};
    // A gloss in lower case does not name, as a guess or as the word's main
    // meaning, a synset that writes the word only as an abbreviation or a
    // symbol: です's "be" is no beryllium (Be), 誰's "who" no WHO. Its words
    // still may fit one (ｒｅｍ, "rem (unit of radiation dose)": REM).
    const std::string written = without_notes(g.text);
    const bool lower_case = std::none_of(written.begin(), written.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    const Synset* main_synset = synset(s.pos, lemma.synsets.front());
    if (lower_case && main_synset != nullptr && abbreviation(*main_synset, lemma.text)) p.most_frequent = nullptr;
    const bool first_gloss = &g == &s.glosses->front();
    p.headline = s.n == 0 && s.headline == &g && s.j->common && !register_note(g.text) &&
                 std::all_of(s.misc->begin(), s.misc->end(), [](const std::string& t) { return PLAIN.contains(t); });
    p.guessed = p.synsets.empty();
    if (p.synsets.empty()) {
      // Nothing to tell the synsets by: the most frequent one, when the sense
      // names the word's main meaning, has no other words (派 is "clique/
      // faction/school", not a school one learns at; 聞く's "listen (e.g. to
      // music)" has none) or names a set phrase of one meaning (今日は,
      // "hello/good afternoon"); never one the sense is broader than.
      const bool more = std::any_of(s.told.begin(), s.told.end(), [&](const std::string& w) { return !own.contains(w); });
      const bool set_phrase = lemma.synsets.size() == 1 && words_of(lemma.text).size() > 1;
      if (p.most_frequent == nullptr || tagged(*s.misc, GUESSED_NOT) ||
          (more && !(p.headline && first_gloss) && !set_phrase) || guess_narrows_sense(s, g, lemma, *p.most_frequent)) {
        return std::nullopt;
      }
      p.synsets.push_back(p.most_frequent);
    } else if (p.headline && p.most_frequent != nullptr &&
               std::find(p.synsets.begin(), p.synsets.end(), p.most_frequent) == p.synsets.end() &&
               also_main_meaning(s, g, lemma, own, p, by_description)) {
      p.synsets.insert(p.synsets.begin(), p.most_frequent);
    }
    return p;
  }

  // Whether a gloss that names a common word's main meaning, and fits other
  // synsets, goes to the lemma's most frequent one too.
  bool also_main_meaning(const SenseRead& s, const EnglishGloss& g, const Lemma& lemma,
                         const std::set<std::string>& own, const Placement& p,
                         const std::vector<const std::string*>& by_description) {
    const Synset* main = synset(s.pos, *p.most_frequent);
    const auto& main_kinds = described(s.pos, *p.most_frequent).described;
    const bool first_gloss = &g == &s.glosses->front();
    // Alike one that fits, or for a verb one that the sense describes
    // (送る's "transmit" of send's "transmitted to another place"); not an
    // adjective's (卑劣's "mean" is no statistical norm).
    auto like_main = [&](const std::string* o) {
      const Synset* other = synset(s.pos, *o);
      return other != nullptr && described_alike(*main, main_kinds, *other, own);
    };
    const bool alike =
        main != nullptr && (std::any_of(p.synsets.begin(), p.synsets.end(), like_main) ||
                            (s.pos == Pos::Verb && std::any_of(by_description.begin(), by_description.end(), like_main)));
    // The main meaning goes where the sense's words describe it too, though
    // another meaning's own words fit a gloss of it (沈黙, "silence/being
    // silent/quiet": the state of being silent, not only the quiet).
    const bool described_too =
        std::find(by_description.begin(), by_description.end(), p.most_frequent) != by_description.end();
    // And where the sense names the word more than once, first without a
    // note (忘れる, "to forget/.../to forget (an article)"): it is what the
    // sense is about, though another gloss fits another meaning (leaving a
    // thing behind). Not where notes point elsewhere (辿る, "to follow
    // (road)/.../to follow (hyperlink)").
    const auto names_it = [&](const EnglishGloss& o) { return gloss_lemma(o.text, s.pos == Pos::Verb) == lemma.text; };
    const bool repeated = first_gloss && without_notes(g.text) == g.text &&
                          std::count_if(s.glosses->begin(), s.glosses->end(), names_it) >= 2;
    return (alike && first_gloss) || described_too || repeated;
  }

  // The sense's other glosses that mean something other than the synset at
  // `offset`: 水分's moisture and sap, not 美しい's lovely. A gloss that names
  // a kind of what the sense's first gloss names, where that one fits, only
  // narrows it (仕事's labor, task and assignment, kinds of its work, on
  // job's occupation).
  int other_meanings(const SenseRead& s, size_t self, const std::set<std::string>& own, const std::string& offset) {
    const auto& words = described(s.pos, offset);
    std::vector<bool> other(s.gloss_words.size(), false);
    for (size_t k = 0; k < s.gloss_words.size(); ++k) {
      const auto& ws = s.gloss_words[k];
      const bool same = std::all_of(ws.begin(), ws.end(), [&](const std::string& w) { return own.contains(w); });
      other[k] = k != self && !same && std::none_of(ws.begin(), ws.end(), [&](const std::string& w) {
        return !own.contains(w) && (words.own.contains(w) || words.described.contains(w));
      });
    }
    int count = 0;
    const auto& first = s.glosses->front().text;
    for (size_t k = 0; k < other.size(); ++k) {
      count += other[k] && (other.front() || !kind_of(s.pos, (*s.glosses)[k].text, first));
    }
    return count;
  }

  // Whether the lemma a gloss names is a kind of the one another names, one
  // or two steps down (labor and a task, kinds of work; an assignment, a duty).
  bool kind_of(Pos pos, const std::string& kind_gloss, const std::string& of_gloss) const {
    const Lemma* kind = lemma(pos, gloss_lemma(kind_gloss, pos == Pos::Verb));
    const Lemma* of = lemma(pos, gloss_lemma(of_gloss, pos == Pos::Verb));
    if (kind == nullptr || of == nullptr || kind == of) return false;
    auto is_kind = [&](const std::string& offset) {
      return std::find(kind->synsets.begin(), kind->synsets.end(), offset) != kind->synsets.end();
    };
    for (const auto& o : of->synsets) {
      const Synset* general = synset(pos, o);
      if (general == nullptr) continue;
      for (const auto& h : general->hyponyms) {
        if (is_kind(h)) return true;
        const Synset* narrower = synset(pos, h);
        if (narrower != nullptr && std::any_of(narrower->hyponyms.begin(), narrower->hyponyms.end(), is_kind)) return true;
      }
    }
    return false;
  }

  // The word of the sense on each synset its gloss `g` goes to.
  void place_gloss(const SenseRead& s, const EnglishGloss& g, const std::vector<std::string>& readings) {
    const Lemma* lemma = this->lemma(s.pos, gloss_lemma(g.text, s.pos == Pos::Verb));
    if (lemma == nullptr) return;
    std::set<std::string> own;
    content_words(lemma->text, own);
    auto placed = place(s, g, *lemma, own);
    if (!placed) return;
    const auto& j = *s.j;
    const auto& codes = j.sense_codes[s.n];
    const Use use = tagged(*s.misc, NARROW) && !polite_word(j, *s.misc, s.pos) ? Use::Narrow
                    : s.n == 0                                               ? Use::First
                                                                             : Use::Later;
    const bool first_gloss = &g == &s.glosses->front();
    JapaneseGloss gloss{j.entry.headword, readings, j.entry.frequency_rank.value_or(INT32_MAX), static_cast<int>(use),
                        katakana_only(j.entry.headword) || tagged(*s.misc, USUALLY_KANA), j.common, expression(codes),
                        {lemma->text}, 0, placed->guessed, {}, j.lifted_by, bound_form(j, codes), static_cast<int>(s.n)};
    gloss.word_share = j.word_share;
    if (first_gloss) gloss.named_first.push_back(lemma->text);
    const size_t self = static_cast<size_t>(&g - &s.glosses->front());
    gloss.named_place[lemma->text] = static_cast<int>(self);
    for (const std::string* offset : placed->synsets) {
      // The main meaning a verb's first gloss names is what the sense is
      // about: the other glosses tell how, not other uses (送る's "to
      // dispatch/to transmit" beside "to send"), where a noun's may name
      // other things (水分, "water/liquid/moisture").
      const bool main_meaning = s.pos == Pos::Verb && placed->headline && first_gloss && offset == placed->most_frequent;
      gloss.other_meanings = main_meaning ? 0 : other_meanings(s, self, own, *offset);
      gloss.sense = first_gloss ? narrowed_from(s.pos, *offset, static_cast<int>(s.n), s.before) : static_cast<int>(s.n);
      add_gloss(out_[std::pair(s.pos, *offset)], gloss);
    }
    if (placed->headline && first_gloss) {
      if (auto plain = plain_name_of_kind(lemmas_, wordnet_, *lemma)) {
        // It stands there as the plain name's word (駅 names station).
        gloss.named.push_back(lemma->text.substr(lemma->text.rfind(' ') + 1));
        gloss.named_place[gloss.named.back()] = static_cast<int>(self);
        kinds_[*plain].push_back(std::move(gloss));
      }
    }
  }

  // A common word for a kind goes on its plain name's synset where no common
  // word says that: the best placed one, as a guess (駅 on station).
  void add_kinds() {
    for (auto& [key, words] : kinds_) {
      auto& list = out_[key];
      const bool said = std::any_of(list.begin(), list.end(), [](const JapaneseGloss& g) {
        return g.common && !g.lesser_form && g.use != static_cast<int>(Use::Narrow);
      });
      if (said) continue;
      auto best = std::min_element(words.begin(), words.end(),
                                   [](const JapaneseGloss& a, const JapaneseGloss& b) { return a.rank < b.rank; });
      best->guessed = true;
      best->other_meanings = 0;
      add_gloss(list, std::move(*best));
    }
  }

  const WordNet& wordnet_;
  std::map<std::pair<Pos, std::string>, const Lemma*> lemmas_;
  std::map<std::pair<Pos, std::string>, Described> described_;  // filled as synsets are met
  Inverted out_;
  // The synsets of kinds' plain names, and the common words of those kinds
  // (駅, "railway station": station).
  std::map<std::pair<Pos, std::string>, std::vector<JapaneseGloss>> kinds_;
};

}  // namespace

Inverted invert(const std::vector<edict::JapaneseEntry>& japanese, const WordNet& wordnet) {
  Inversion inversion(wordnet);
  for (const auto& j : japanese) inversion.add_entry(j);
  return inversion.finish();
}

namespace {

// A name: every synset of the lemma writes it with a capital ("Tokyo").
bool proper_noun(const WordNet& wordnet, const Lemma& lemma) {
  bool any = false;
  for (const auto& offset : lemma.synsets) {
    auto s = wordnet.synsets.find({lemma.pos, offset});
    if (s == wordnet.synsets.end()) continue;
    auto word = std::find_if(s->second.words.begin(), s->second.words.end(),
                             [&](const std::string& w) { return lower(w) == lemma.text; });
    if (word == s->second.words.end() || *word == lemma.text) return false;
    any = true;
  }
  return any;
}

// The parts of speech of one headword in WordNet's order (noun, verb,
// adjective, adverb), except that one with clearly more tagged senses than
// the first leads: half as many again (drink: 42 as a verb, 27 as a noun;
// train, 37 and 25, stays a noun first).
void lead_with_the_most_counted(std::vector<const Lemma*>& lemmas, const WordNet& wordnet) {
  auto count = [&](const Lemma* l) {
    auto it = wordnet.pos_counts.find({l->pos, l->text});
    return it == wordnet.pos_counts.end() ? 0 : it->second;
  };
  auto most = std::max_element(lemmas.begin(), lemmas.end(),
                               [&](const Lemma* a, const Lemma* b) { return count(a) < count(b); });
  if (most == lemmas.begin() || count(*most) * 2 < count(lemmas.front()) * 3) return;
  std::rotate(lemmas.begin(), most, most + 1);
}

// A verb of more than one word: "give up", "look for".
bool phrasal(std::string_view text) {
  auto words = words_of(text);
  return words.size() > 1 && std::all_of(words.begin(), words.end(), [](std::string_view w) {
           return std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; });
         });
}

// A Japanese rank as the English rank of the same badge, in proportion
// within the badge (今日は, 8,202 and common, lends good afternoon 6,651).
int32_t english_scale(int32_t japanese) {
  int64_t eng_from = 0;
  int64_t jpn_from = 0;
  for (auto [eng, jpn] : BADGE_BOUNDS) {
    if (japanese <= jpn) return static_cast<int32_t>(eng_from + (japanese - jpn_from) * (eng - eng_from) / (jpn - jpn_from));
    eng_from = eng;
    jpn_from = jpn;
  }
  return static_cast<int32_t>(std::min<int64_t>(INT32_MAX, eng_from + (japanese - jpn_from)));
}

// The best rank of the set expressions that translate an entry of one
// meaning by naming it (good morning: お早う), on the English scale: not one
// that came through another word of the synset ("oh" of Ohio lends "Buckeye
// State" nothing), nor one in a narrow register (今日わ); a later sense
// counts as in the synset's order. A one-word name takes none
// (あっ, "oh", is no word for the state OH; 今日は's "hello" is the greeting),
// and an entry with a count of its own takes it only from an expression whose
// sense's first gloss names it.
std::optional<int32_t> expression_rank(const WordNet& wordnet, const Inverted& japanese, const Lemma* lemma,
                                       bool counted) {
  if (lemma->synsets.size() != 1) return std::nullopt;
  auto j = japanese.find({lemma->pos, lemma->synsets.front()});
  if (j == japanese.end()) return std::nullopt;
  if (words_of(lemma->text).size() < 2 && proper_noun(wordnet, *lemma)) return std::nullopt;
  auto names = [&](const std::vector<std::string>& lemmas) {
    return std::find(lemmas.begin(), lemmas.end(), lemma->text) != lemmas.end();
  };
  std::optional<int64_t> best;
  for (const JapaneseGloss& g : j->second) {
    if (!g.expression || g.use == static_cast<int>(Use::Narrow)) continue;
    if (!names(counted ? g.named_first : g.named)) continue;
    const int64_t rank = static_cast<int64_t>(g.rank) * later_sense_factor(g);
    best = std::min(rank, best.value_or(rank));
  }
  if (!best) return std::nullopt;
  return english_scale(static_cast<int32_t>(std::min<int64_t>(*best, INT32_MAX)));
}

// The Japanese words of one sense of an English entry, as they translate
// that entry's word: those whose glosses name it before those that only name
// another word of the synset (仕事 and 職業, "job", before 事務, "business"),
// and those that name it within the glosses that may name a main meaning
// before those that name it further on (道路, "road/highway", before 通り,
// "avenue/street/way/road"); and the later a sense names it, the less used
// in it a word counts, by half for each gloss before (仕事, "work/job",
// before 職業, "occupation/profession/job"). A word placed just after another
// keeps that place.
std::vector<const JapaneseGloss*> in_entry(const std::string& headword, const std::vector<JapaneseGloss>& list) {
  auto key = [&](const JapaneseGloss& g) {
    auto at = g.named_place.find(headword);
    const int place = at == g.named_place.end() ? 0 : at->second;
    return std::tuple(g.use == static_cast<int>(Use::Narrow), at == g.named_place.end(), place >= HEADLINE_DEPTH,
                      g.weight * (10 + NAMED_LATER_TENTHS * place));
  };
  auto placed = [&](const JapaneseGloss* g) {
    auto followed = std::find_if(list.begin(), list.end(), [&](const JapaneseGloss& o) { return o.text == g->follows; });
    return g->follows.empty() || followed == list.end() ? std::pair(key(*g), false) : std::pair(key(*followed), true);
  };
  std::vector<const JapaneseGloss*> out;
  for (const auto& g : list) out.push_back(&g);
  std::stable_sort(out.begin(), out.end(), [&](const JapaneseGloss* a, const JapaneseGloss* b) { return placed(a) < placed(b); });
  return out;
}

}  // namespace

std::vector<types::ModifiedDictionaryEntry> build_entries(const WordNet& wordnet, const Inverted& japanese,
                                                          support::Instant updated_at) {
  std::map<std::string, std::vector<const Lemma*>> by_text;
  for (const auto& l : wordnet.lemmas) by_text[l.text].push_back(&l);
  std::vector<types::ModifiedDictionaryEntry> out;
  std::vector<std::pair<int, size_t>> weight;       // (count, senses) per entry
  std::vector<std::optional<int32_t>> expression;   // the rank its set expressions lend an entry
  out.reserve(by_text.size());
  static const std::vector<std::string> NONE;
  for (auto& [text, lemmas] : by_text) {
    lead_with_the_most_counted(lemmas, wordnet);
    types::ModifiedDictionaryEntry e;
    e.id = edict::derived_uuid("wordnet\x1f" + text);
    e.lang = types::ModifiedDictionaryEntryLang::Eng;
    e.headword = text;
    e.updated_at = updated_at;
    size_t senses = 0;
    for (const Lemma* lemma : lemmas) {
      auto [eng, jpn] = pos_label(lemma->pos);
      for (const auto& offset : lemma->synsets) {
        auto s = wordnet.synsets.find({lemma->pos, offset});
        if (s == wordnet.synsets.end()) continue;
        const Synset& synset = s->second;
        if (e.senses.empty()) {
          // Proper nouns keep their capitals: "Paris", not "paris".
          for (const auto& w : synset.words) {
            if (lower(w) == text) {
              e.headword = w;
              break;
            }
          }
        }
        types::DictionarySense sense;
        sense.id = edict::child_uuid(e.id, "sense", senses++);
        sense.pos = std::string(eng);
        sense.pos_translations.eng = std::string(eng);
        sense.pos_translations.jpn = std::string(jpn);
        sense.definition = synset.definition;
        for (size_t k = 0; k < synset.examples.size(); ++k) {
          types::DictionaryExample example;
          example.id = edict::child_uuid(sense.id, "example", k);
          example.sentences.push_back(
              {edict::child_uuid(example.id, "sentence", 0), types::DictionaryExampleSentenceLang::Eng, synset.examples[k]});
          sense.examples.push_back(std::move(example));
        }
        types::DictionaryTranslationsValue english;
        english.glosses.push_back({edict::child_uuid(sense.id, "gloss", 0), {}, synset.definition});
        sense.translations.emplace("eng", std::move(english));
        if (auto j = japanese.find({lemma->pos, offset}); j != japanese.end()) {
          types::DictionaryTranslationsValue glosses;
          auto ordered = in_entry(text, j->second);
          for (size_t g = 0; g < ordered.size(); ++g) {
            glosses.glosses.push_back({edict::child_uuid(sense.id, "jpn-gloss", g), ordered[g]->readings, ordered[g]->text});
          }
          sense.translations.emplace("jpn", std::move(glosses));
        }
        e.senses.push_back(std::move(sense));
      }
      if (lemma->pos == Pos::Noun && proper_noun(wordnet, *lemma)) continue;
      if (lemma->pos == Pos::Verb && phrasal(text)) {
        types::DictionarySpelling spelling;
        spelling.text = "to " + text;
        spelling.label = std::string(FORMS[0].name);
        spelling.label_translations.eng = std::string(FORMS[0].name);
        spelling.label_translations.jpn = std::string(INFINITIVE_JAPANESE);
        e.spellings.push_back(std::move(spelling));
      }
      auto ex = wordnet.exceptions.find({lemma->pos, text});
      for (auto& i : inflect(text, lemma->pos, ex == wordnet.exceptions.end() ? NONE : ex->second)) {
        const FormName* name = form_name(i.form);
        types::DictionaryInflection inflection;
        inflection.id = edict::child_uuid(e.id, "inflection", e.inflections.size());
        inflection.form = i.form;
        inflection.form_sequence = name ? name->sequence : 1000000;
        if (name && !name->japanese.empty()) inflection.form_translations.jpn = std::string(name->japanese);
        inflection.pos = std::string(eng);
        inflection.text = std::move(i.text);
        e.inflections.push_back(std::move(inflection));
      }
    }
    if (e.senses.empty()) continue;
    auto count = wordnet.counts.find(text);
    weight.emplace_back(count == wordnet.counts.end() ? 0 : count->second, senses);
    expression.push_back(expression_rank(wordnet, japanese, lemmas.front(), weight.back().first > 0));
    out.push_back(std::move(e));
  }
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Tagged-sense counts first; untagged lemmas by how many senses they have.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return weight[a] > weight[b]; });
  int32_t rank = 1;
  for (size_t i : order) {
    out[i].frequency_rank = std::min(rank, expression[i].value_or(rank));
    ++rank;
  }
  return out;
}

void keep_translated(std::vector<types::ModifiedDictionaryEntry>& entries) {
  for (auto& e : entries) {
    std::erase_if(e.senses, [](const types::DictionarySense& s) {
      auto jpn = s.translations.find("jpn");
      return jpn == s.translations.end() || jpn->second.glosses.empty();
    });
  }
  std::erase_if(entries, [](const types::ModifiedDictionaryEntry& e) { return e.senses.empty(); });
}

support::Result<WordNet> read_dir(const std::filesystem::path& dir) {
  WordNet out;
  for (const auto& [pos, name] : FILES) {
    auto index = TRY(edict::read_bytes(dir / fmt::format("index.{}", name)));
    for_each_line(index, [&](std::string_view line) {
      if (auto lemma = parse_index_line(line, pos)) out.lemmas.push_back(std::move(*lemma));
    });
    auto data = TRY(edict::read_bytes(dir / fmt::format("data.{}", name)));
    for_each_line(data, [&](std::string_view line) {
      if (auto synset = parse_data_line(line)) out.synsets.emplace(std::pair(pos, std::move(synset->first)), std::move(synset->second));
    });
    auto exceptions = TRY(edict::read_bytes(dir / fmt::format("{}.exc", name)));
    for_each_line(exceptions, [&](std::string_view line) {
      auto f = words_of(line);
      for (size_t i = 1; i < f.size(); ++i) out.exceptions[{pos, spaced(f[i])}].push_back(spaced(f[0]));
    });
  }
  if (out.lemmas.empty()) return support::Error(fmt::format("no lemmas in the index files of {}", dir.string()));
  // Sense counts are optional: without them lemmas rank by their number of senses.
  if (auto counts = edict::read_bytes(dir / "cntlist.rev")) {
    for_each_line(*counts, [&](std::string_view line) {
      auto f = words_of(line);
      size_t percent = line.find('%');
      if (f.size() < 3 || percent == std::string_view::npos) return;
      auto n = number(f.back());
      if (!n) return;
      const std::string lemma = lower(spaced(line.substr(0, percent)));
      out.counts[lemma] += static_cast<int>(*n);
      // "drink%2:34:00::": 1 noun, 2 verb, 3 adjective, 4 adverb, 5 adjective satellite.
      constexpr Pos BY_TYPE[] = {Pos::Noun, Pos::Verb, Pos::Adjective, Pos::Adverb, Pos::Adjective};
      if (percent + 1 < line.size() && line[percent + 1] >= '1' && line[percent + 1] <= '5') {
        out.pos_counts[{BY_TYPE[line[percent + 1] - '1'], lemma}] += static_cast<int>(*n);
      }
    });
  }
  return out;
}

}  // namespace devserver::wordnet
