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

// Japanese glosses for English senses: every English gloss of an entry that,
// cleaned of notes in parentheses (and of "to " for verbs), is a lemma goes
// to the synsets of the lemma that the EDICT sense's other glosses and notes
// fit: those whose own words share a word with them (a quality's noun and
// adjective alike: sorrowful fits sorrow), else those whose definition or
// kinds do (hyponyms, named without their last word: the "coil" of coil
// spring; an adjective's satellites and see-also words). The first gloss of
// a common entry's untagged first sense names the word's main meaning (本,
// "book/volume/script"): it goes to the lemma's most frequent synset too when
// that synset is described like one that fits (a word of their definitions
// in common, or the fitting one's words among its kinds) or when the sense
// fits its description or names the word more than once, first without a
// note (忘れる, "to forget/to leave carelessly/to forget (an article)"), or
// alone when none fits. Where the sense's first glosses are phrases that
// name no lemma, the first of its first three that does names the main
// meaning, but goes there only where the sense fits its description (習う,
// "to take lessons in/to be taught/to learn": learn). Any other gloss that
// fits no synset goes to the most frequent one only if its
// sense has nothing else to tell by (寸, "sun (approx. 3.03 cm)", goes
// nowhere; a verb's "(e.g. to ...)" note tells nothing: 聞く, "listen (e.g.
// to music)") or it names a set phrase of one meaning (good afternoon), and
// never when the sense is slang, jocular, derogatory or vulgar (トンキン is no
// word for Tokyo). Prefixes and suffixes (小, "small"), particles,
// conjunctions, auxiliaries and copulas (さえ, "even") and archaic or obscure
// senses (積水, "body of water") translate no English word, and a gloss in
// lower case goes as a guess or as the main meaning to no synset that writes
// the word only as an abbreviation or a symbol (です's "be" is no beryllium,
// 誰's "who" no WHO). Each gloss carries the readings of its entries, the
// best placed entry's first.
// A synset's glosses come in the order of how much each word is used in that
// meaning: by the Japanese rank, counted n times over where the meaning is
// the word's nth sense (思い出す before 思う's seventh, "to remember"), or as
// the sense just before it where the synset, reached by the sense's first
// gloss, is by its definition a kind of what that previous sense's first
// gloss names (肉's "meat", the flesh of animals used as food, after its
// "flesh": 肉 before 食肉), and six
// times over for a katakana loanword or a word usually written in kana
// (shown in kanji it is seldom written in) where a common native word says
// it too, so that the common native word leads unless the other is clearly
// more frequent (帽子 before ハット, 肉 before ミート, but パン first), and
// 1 + 0.3·n times over where n other glosses of its sense fit the synset
// neither by their words nor by its description: a sense that says many
// things shares the word's uses among them (水分, "water/liquid/moisture/
// humidity/...", after 水), while other words for the same thing make no
// sense broad (美しい, "beautiful/pretty/lovely/...", before シャン); a later
// sense put there for want of a fitting synset comes just after the best
// placed common word whose sense fits it (部屋 before 間's third sense,
// "room"); a word whose rank is only the place just above a compound that
// holds it comes right after that compound where both say it (友達 before
// 友, 名前 before 名), unless the word is common and the compound not; a
// single kanji in a bound use (prefix, suffix; not a noun that also counts,
// 山) that owes its rank to a compound holding it counts twice over where a
// common free word says it too (子供 before 子, 大きい before 大); the words
// that say it only in a narrow register (honorific, colloquial, ...) last,
// though a common humble or honorific word of one meaning is the plain word
// for it (母, "(hum) mother"). Keyed by (pos, synset offset).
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

// Reads the index, data and exception files and the sense counts under `dir`.
support::Result<WordNet> read_dir(const std::filesystem::path& dir);

}  // namespace devserver::wordnet
