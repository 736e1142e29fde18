// The development server's English dictionary, read from WordNet 3.0
// (Debian's `wordnet-base`): one entry per lemma, a sense per synset under
// its part of speech, the synset's definition and examples as the English
// side; inflections from WordNet's exception lists and the regular rules;
// ranks from the tagged-sense counts; Japanese glosses from EDICT entries
// whose English gloss names a lemma, on each of its synsets that the EDICT
// sense's words fit.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devserver/edict.hpp"
#include "support/error.hpp"
#include "support/time.hpp"
#include "zintral/api/types/dictionary_entry.hpp"

namespace devserver::wordnet {

inline constexpr std::string_view DEFAULT_DIR = "/usr/share/wordnet";

enum class Pos { Noun, Verb, Adjective, Adverb };

struct Synset {
  std::vector<std::string> words;  // as written in the synset, spaces for underscores
  std::string definition;
  std::vector<std::string> examples;
  std::vector<std::string> hyponyms;  // offsets of its kinds ("coil spring" of spring), same part of speech
};

struct Lemma {
  std::string text;  // lower case, spaces for underscores
  Pos pos = Pos::Noun;
  std::vector<std::string> synsets;  // offsets into the data file, most frequent sense first
};

struct WordNet {
  std::vector<Lemma> lemmas;                                  // by part of speech, then index order
  std::map<std::pair<Pos, std::string>, Synset> synsets;      // (pos, offset)
  std::map<std::pair<Pos, std::string>, std::vector<std::string>> exceptions;  // (pos, base) -> inflected
  std::map<std::string, int> counts;  // lemma -> tagged-sense count
  std::map<std::pair<Pos, std::string>, int> pos_counts;  // (pos, lemma) -> tagged-sense count
};

// One index line ("cat n 8 5 @ ~ #m + ; 8 1 02121620 ..."); the licence lines
// (leading spaces) and malformed lines give nothing.
std::optional<Lemma> parse_index_line(std::string_view line, Pos pos);
// One data line: its offset and synset.
std::optional<std::pair<std::string, Synset>> parse_data_line(std::string_view line);

// The inflected forms of `lemma` with their English form names ("plural",
// "past tense", ...), exceptions first, the regular rules where WordNet lists
// none; a one-word verb's "to" form first ("to eat"), as learners look verbs up.
struct Inflected {
  std::string form;
  std::string text;
  bool operator==(const Inflected&) const = default;
};
std::vector<Inflected> inflect(std::string_view lemma, Pos pos, const std::vector<std::string>& exceptions);

// The part-of-speech label in English and Japanese.
std::pair<std::string_view, std::string_view> pos_label(Pos pos);

// Japanese glosses for English senses: each EDICT gloss that names a lemma
// puts its word on the lemma's synsets that the gloss's sense fits, with the
// readings of its entries, the best placed entry's first; each synset's words
// in the order of how much each is used in that meaning, a handful at most.
// The rules, word by word, are noted beside the cases that hold them
// (tests/dictionary/rules.md). Keyed by (pos, synset offset).
struct JapaneseGloss {
  std::string text;
  std::vector<std::string> readings;
  int32_t rank = 0;  // of the entry that places it best
  int use = 0;       // 0 a first sense, 1 a later one, 2 a narrow register
  bool lesser_form = false;  // a katakana loanword or a word usually written in kana
  bool common = false;       // its entry is one of EDICT's common words
  bool expression = false;   // a greeting, an interjection or another set expression, and nothing else
  std::vector<std::string> named;  // the English lemmas whose glosses put it on the synset
  int other_meanings = 0;  // the other glosses of its sense that mean something other than the synset
  bool guessed = false;    // on the synset for want of a fitting one, not because its sense fits
  std::vector<std::string> named_first;  // those of `named` that its sense's first gloss names
  std::string lifted_by;  // the compound it is ranked just above, for want of a better rank (友: 友達)
  bool bound = false;     // a single kanji in a bound use, ranked by its compounds (子: 女子)
  int sense = 0;          // the sense of its entry it counts as, 0 the first: its own, or the one before it narrows
  int64_t weight = 0;     // what places it on the synset, less first
  std::string follows;  // the word it is placed just after, whatever else would place it
  std::map<std::string, int> named_place;  // the gloss of its sense that names each of `named`, 0 the first
  std::optional<double> word_share;        // the lowest IPAdic share of its entries, less for a word more used
};
using Inverted = std::map<std::pair<Pos, std::string>, std::vector<JapaneseGloss>>;
Inverted invert(const std::vector<edict::JapaneseEntry>& japanese, const WordNet& wordnet);
// An English gloss as a lemma ("(domestic) cat" -> "cat"), empty when nothing is left.
std::string gloss_lemma(std::string_view gloss, bool verb);
// What a synset's definition says it is a kind of, as its words are read
// ("the flesh of animals": flesh); empty where it does not say.
std::set<std::string> definition_genus(std::string_view definition);

// The page's frequency badges (very common, common, uncommon, rare) end at
// these ranks, English and Japanese; beyond the last, very rare.
inline constexpr std::array<std::pair<int32_t, int32_t>, 4> BADGE_BOUNDS = {
    {{2'000, 2'000}, {8'000, 10'000}, {20'000, 30'000}, {50'000, 60'000}}};

// The English entries, ranked 1, 2, ... by tagged-sense count; an entry of
// one meaning that a Japanese set expression translates by naming it (good
// morning, お早う; goodbye, さよなら) takes the best rank of those expressions
// when its own is worse, put on the English scale so that it reads the same
// frequency badge. A one-word name takes none (あっ, "oh", lends the state
// OH nothing; 今日は lends hello its rank), and an entry WordNet counts only
// from an expression whose sense's first gloss names it
// (有難う, "thank you/thanks", lends thank you its rank; 左様なら,
// "farewell/adieu/goodbye", lends adieu none). An entry's senses come by
// part of speech, nouns first unless another part of speech has clearly
// more tagged senses (go, drink: the verb). A proper noun (every synset writes it with a
// capital) has no plural. A phrasal verb's "to" form ("to give up") is a
// spelling, labelled as the infinitive, not an inflection: an inflection
// answers any search for one of its words ahead of the headwords that begin
// with it, so "up" would list every phrasal verb first.
std::vector<zintral::api::types::ModifiedDictionaryEntry> build_entries(const WordNet& wordnet,
                                                                        const Inverted& japanese,
                                                                        support::Instant updated_at);

// The English entries as a learner of Japanese meets them: only the senses
// that a Japanese word translates, and only the entries left with one (no
// "station keeper" that says nothing in Japanese). Ranks stay as counted.
void keep_translated(std::vector<zintral::api::types::ModifiedDictionaryEntry>& entries);

// Reads the index, data and exception files and the sense counts under `dir`.
support::Result<WordNet> read_dir(const std::filesystem::path& dir);

}  // namespace devserver::wordnet
