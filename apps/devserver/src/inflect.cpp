/*
 * Turns a Japanese word and its kana reading into its inflected forms and stores them in a
 * dictionary entry. Part-of-speech codes select a conjugation, conjugate builds the forms, and
 * add_inflections merges them into the entry. For a verb, verb_texts joins a base, a stem from
 * verb_stems and a suffix from the slot table, once for the written text and once for the reading;
 * adjectives take suffixes from tables of their own. The tables are constant and no state is kept
 * between calls. Table order sets output order, and ids are hashed from an inflection's position
 * in the entry, so reordering rows or calls changes the ids.
 */
#include "devserver/inflect.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace devserver::inflect {
namespace {

using zintral::api::types::DictionaryInflection;
using zintral::api::types::DictionaryInflectionPronunciation;
using zintral::api::types::ModifiedDictionaryEntry;

// The stems a verb's forms are built on; each replaces the dictionary ending.
// An absent stem means the verb has no such forms of its own.
struct Stems {
  // Absent and empty differ: an ichidan verb has an empty stem here (食べ + ない), while an absent one
  // drops the slots built on it.
  std::optional<std::string> negative;  // + ない
  std::string classical;                // + ず, ぬ, ねば
  std::string continuative;             // + ます, たい; the stem form itself
  std::string dictionary;
  std::string conditional;  // + ば
  // Complete as it stands, since its slot adds no suffix; empty for くれる, whose command is the bare
  // くれ.
  std::string imperative;
  std::string volitional;
  std::string te;
  std::string ta;
  std::string potential;  // + る, ない, ます, ません
  // Ends in れ for every verb class, so る, ない, ます and ません attach as they do to an ichidan stem: 書かれ
  // + ない.
  std::string passive;
  // Ends in せ; verb_stems relies on that to derive the short causative.
  std::string causative;
  std::string mai;                             // + まい
  std::optional<std::string> causative_short;  // + れる: the godan 書かされる
  std::optional<std::string> progressive;      // + いる: the te stem
  std::string contracted;                      // the te stem as speech shortens it before しまう: 食べちゃ, 飲んじゃ
};

constexpr size_t KANA_BYTES = 3;  // every kana of the stems is one 3-byte UTF-8 character

// One row per dictionary ending: the same consonant in the other vowel rows, then the te and ta
// forms with their sound change. For む: ま, み, め, も, んで, んだ.
struct GodanRow {
  std::string_view ending, a, i, e, o, te, ta;
};
// The る row has to stay at index 8, because row_of falls back to it by number. The う row has わ in
// its first column: 買う gives 買わない.
constexpr GodanRow GODAN[] = {
    {"う", "わ", "い", "え", "お", "って", "った"}, {"く", "か", "き", "け", "こ", "いて", "いた"},
    {"ぐ", "が", "ぎ", "げ", "ご", "いで", "いだ"}, {"す", "さ", "し", "せ", "そ", "して", "した"},
    {"つ", "た", "ち", "て", "と", "って", "った"}, {"ぬ", "な", "に", "ね", "の", "んで", "んだ"},
    {"ぶ", "ば", "び", "べ", "ぼ", "んで", "んだ"}, {"む", "ま", "み", "め", "も", "んで", "んだ"},
    {"る", "ら", "り", "れ", "ろ", "って", "った"},
};

struct CodeName {
  std::string_view code;
  Conjugation conjugation;
};
// Codes are compared whole, so v5k-s does not fall under v5k. Plain vs, adj-na and the classical
// codes have no row, since conjugations handles them separately.
constexpr CodeName CODES[] = {
    {"v1", Conjugation::Ichidan},         {"v1-s", Conjugation::IchidanKureru}, {"v5u", Conjugation::GodanU},
    {"v5u-s", Conjugation::GodanUSpecial}, {"v5k", Conjugation::GodanKu},       {"v5k-s", Conjugation::GodanIku},
    {"v5g", Conjugation::GodanGu},        {"v5s", Conjugation::GodanSu},        {"v5t", Conjugation::GodanTsu},
    {"v5n", Conjugation::GodanNu},        {"v5b", Conjugation::GodanBu},        {"v5m", Conjugation::GodanMu},
    {"v5r", Conjugation::GodanRu},        {"v5r-i", Conjugation::GodanAru},     {"v5aru", Conjugation::GodanHonorific},
    {"vk", Conjugation::Kuru},            {"vs-i", Conjugation::Suru},          {"vs-s", Conjugation::SuruSpecial},
    {"vz", Conjugation::Zuru},            {"adj-i", Conjugation::AdjI},         {"adj-ix", Conjugation::AdjIi},
};

// The kana ending of the dictionary form each conjugation replaces.
std::string_view ending_of(Conjugation c) {
  // The result is cut off both the reading and the text, so its length has to match what
  // base_stems puts back: くる and する go as a whole because their first kana changes too.
  switch (c) {
    case Conjugation::Ichidan:
    case Conjugation::IchidanKureru:
    case Conjugation::GodanRu:
    case Conjugation::GodanAru:
    case Conjugation::GodanHonorific: return "る";
    case Conjugation::GodanU:
    case Conjugation::GodanUSpecial: return "う";
    case Conjugation::GodanKu:
    case Conjugation::GodanIku: return "く";
    case Conjugation::GodanGu: return "ぐ";
    case Conjugation::GodanSu: return "す";
    case Conjugation::GodanTsu: return "つ";
    case Conjugation::GodanNu: return "ぬ";
    case Conjugation::GodanBu: return "ぶ";
    case Conjugation::GodanMu: return "む";
    case Conjugation::Kuru: return "くる";
    case Conjugation::Suru:
    case Conjugation::SuruSpecial: return "する";
    case Conjugation::Zuru: return "ずる";
    case Conjugation::AdjI:
    case Conjugation::AdjIi: return "い";
    case Conjugation::SuruNoun:
    case Conjugation::NaAdjective:
    case Conjugation::Classical: return "";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "";
}

// Fills the first twelve fields by position, so the order here must follow the declaration of
// Stems. For く: か, か, き, く, け, け, こう, いて, いた, け, かれ, かせ. The remaining fields are left for
// verb_stems.
Stems godan(const GodanRow& row) {
  auto s = [](std::string_view a, std::string_view b = "") { return std::string(a) + std::string(b); };
  return Stems{s(row.a),          s(row.a),          s(row.i),          s(row.ending),
               s(row.e),          s(row.e),          s(row.o, "う"),    s(row.te),
               s(row.ta),         s(row.e),          s(row.a, "れ"),    s(row.a, "せ")};
}

const GodanRow& row_of(std::string_view ending) {
  for (const auto& row : GODAN) {
    if (row.ending == ending) return row;
  }
  // The reference must point at something, so an unknown ending is treated as る; the endings
  // base_stems passes all have a row.
  return GODAN[8];
}

Stems base_stems(Conjugation c) {
  switch (c) {
    case Conjugation::Ichidan:
    case Conjugation::IchidanKureru:
      // The stem of an ichidan verb never changes, so several of these are empty: 食べる loses る, and
      // 食べ + "" + ます gives 食べます.
      return Stems{"", "", "", "る", "れ", c == Conjugation::IchidanKureru ? "" : "ろ", "よう", "て", "た",
                   "られ", "られ", "させ"};
    // 行く has 行って and 行った where the く row would give 行いて and 行いた; the other forms are regular.
    case Conjugation::GodanIku: {
      Stems s = godan(row_of("く"));
      s.te = "って";
      s.ta = "った";
      return s;
    }
    // Keeps the う before て and た, as in 問うて and 問うた, where the regular row has って and った.
    case Conjugation::GodanUSpecial: {
      Stems s = godan(row_of("う"));
      s.te = "うて";
      s.ta = "うた";
      return s;
    }
    case Conjugation::GodanAru: {
      Stems s = godan(row_of("る"));
      // ない is another word; ある is a state, never *あっている.
      s.negative.reset();
      return s;
    }
    // The continuative and the command both end in い instead of り and れ: くださる gives くださいます and
    // ください.
    case Conjugation::GodanHonorific: {
      Stems s = godan(row_of("る"));
      s.continuative = "い";
      s.imperative = "い";
      return s;
    }
    case Conjugation::Kuru:
      // These replace all of くる, so each begins with the kana that 来 covers in writing;
      // irregular_text depends on this when it swaps that kana for the kanji.
      return Stems{"こ", "こ", "き", "くる", "くれ", "こい", "こよう", "きて", "きた", "こられ", "こられ", "こさせ"};
    case Conjugation::Suru:
      // The plain negative and the classical one part here: しない but せず. The potential is another
      // verb, できる, which verb_texts treats separately when する is written in kanji.
      return Stems{"し", "せ", "し", "する", "すれ", "しろ", "しよう", "して", "した", "でき", "され", "させ"};
    case Conjugation::SuruSpecial:
      // Verbs such as 愛する lean towards the godan す pattern in part: 愛さない, 愛そう, 愛せる, yet 愛すれば and
      // 愛しろ.
      return Stems{"さ", "さ", "し", "する", "すれ", "しろ", "そう", "して", "した", "せ", "され", "させ"};
    case Conjugation::Zuru:
      return Stems{"じ", "ぜ", "じ", "ずる", "ずれ", "じろ", "じよう", "じて", "じた", "じられ", "じられ", "じさせ"};
    case Conjugation::AdjI:
    case Conjugation::AdjIi:
    case Conjugation::SuruNoun:
    case Conjugation::NaAdjective:
    case Conjugation::Classical: return Stems{};
    default: return godan(row_of(ending_of(c)));
  }
}

// Decides by exclusion, so it means something only for verbs; adjectives and nouns would also come
// out true.
bool is_godan(Conjugation c) {
  return c != Conjugation::Ichidan && c != Conjugation::IchidanKureru && c != Conjugation::Kuru &&
         c != Conjugation::Suru && c != Conjugation::SuruSpecial && c != Conjugation::Zuru;
}

// The stems as kana suffixes that replace `ending_of(c)` (verbs only).
Stems verb_stems(Conjugation c) {
  Stems s = base_stems(c);
  // 食べまい, but 書くまい, するまい, くるまい.
  s.mai = c == Conjugation::Ichidan || c == Conjugation::IchidanKureru ? s.continuative : s.dictionary;
  // 書かされる beside 書かせられる; す verbs have only the long form.
  if (is_godan(c) && c != Conjugation::GodanSu && c != Conjugation::GodanAru && s.causative.ends_with("せ")) {
    // Swaps the last kana せ for さ: 書く has かせ, which becomes かさ, and with the slot's れる yields
    // 書かされる.
    s.causative_short = s.causative.substr(0, s.causative.size() - KANA_BYTES) + "さ";
  }
  // Left absent for ある, which drops all the ている and ていた rows at once.
  if (c != Conjugation::GodanAru) s.progressive = s.te;
  if (s.te.ends_with("て") || s.te.ends_with("で")) {
    // The last kana goes and its voicing decides the replacement: んで becomes んじゃ, いて becomes いちゃ.
    // The slots then add う or った, giving 飲んじゃう and 飲んじゃった.
    s.contracted = s.te.substr(0, s.te.size() - KANA_BYTES) + (s.te.ends_with("て") ? "ちゃ" : "じゃ");
  }
  return s;
}

// One row of the verb table: a form's name and the stem and suffix that make it. One of the two
// member pointers is set and the other is null, because optional and plain stems have different
// types; verb_texts looks at stem_opt first.
struct Slot {
  std::string_view form;
  Polarity polarity;
  Tone tone;
  std::optional<std::string> Stems::*stem_opt;
  std::string Stems::*stem;
  std::string_view suffix;
};

constexpr auto P = Polarity::Positive;
constexpr auto N = Polarity::Negative;
constexpr auto PLAIN = Tone::Plain;
constexpr auto POLITE = Tone::Polite;

// Several rows may share form, polarity and tone, as なくて and ないで do; each becomes an inflection of
// its own because the texts differ. Rows come out in this order, which feeds the derived ids, so
// inserting one shifts the ids of those after it.
const Slot VERB_SLOTS[] = {
    {"現在形", P, PLAIN, nullptr, &Stems::dictionary, ""},
    {"現在形", N, PLAIN, &Stems::negative, nullptr, "ない"},
    {"現在形", P, POLITE, nullptr, &Stems::continuative, "ます"},
    {"現在形", N, POLITE, nullptr, &Stems::continuative, "ません"},
    {"過去形", P, PLAIN, nullptr, &Stems::ta, ""},
    {"過去形", N, PLAIN, &Stems::negative, nullptr, "なかった"},
    {"過去形", P, POLITE, nullptr, &Stems::continuative, "ました"},
    {"過去形", N, POLITE, nullptr, &Stems::continuative, "ませんでした"},
    {"意向形", P, PLAIN, nullptr, &Stems::volitional, ""},
    {"意向形", P, POLITE, nullptr, &Stems::continuative, "ましょう"},
    {"意向形", N, PLAIN, nullptr, &Stems::mai, "まい"},  // the negative volitional
    {"命令形", P, PLAIN, nullptr, &Stems::imperative, ""},
    {"命令形", N, PLAIN, nullptr, &Stems::dictionary, "な"},
    {"命令形", P, POLITE, nullptr, &Stems::continuative, "なさい"},
    {"可能形", P, PLAIN, nullptr, &Stems::potential, "る"},
    {"可能形", N, PLAIN, nullptr, &Stems::potential, "ない"},
    {"可能形", P, POLITE, nullptr, &Stems::potential, "ます"},
    {"可能形", N, POLITE, nullptr, &Stems::potential, "ません"},
    {"受身形", P, PLAIN, nullptr, &Stems::passive, "る"},
    {"受身形", N, PLAIN, nullptr, &Stems::passive, "ない"},
    {"受身形", P, POLITE, nullptr, &Stems::passive, "ます"},
    {"受身形", N, POLITE, nullptr, &Stems::passive, "ません"},
    {"使役形", P, PLAIN, nullptr, &Stems::causative, "る"},
    {"使役形", N, PLAIN, nullptr, &Stems::causative, "ない"},
    {"使役形", P, POLITE, nullptr, &Stems::causative, "ます"},
    {"使役形", N, POLITE, nullptr, &Stems::causative, "ません"},
    {"て形", P, PLAIN, nullptr, &Stems::te, ""},
    {"て形", N, PLAIN, &Stems::negative, nullptr, "なくて"},
    {"て形", N, PLAIN, &Stems::negative, nullptr, "ないで"},  // 食べないで beside 食べなくて
    {"て形", P, POLITE, nullptr, &Stems::continuative, "まして"},
    {"仮定形", P, PLAIN, nullptr, &Stems::conditional, "ば"},
    {"仮定形", N, PLAIN, &Stems::negative, nullptr, "なければ"},
    {"たら形", P, PLAIN, nullptr, &Stems::ta, "ら"},
    {"たら形", N, PLAIN, &Stems::negative, nullptr, "なかったら"},
    {"たら形", P, POLITE, nullptr, &Stems::continuative, "ましたら"},
    {"連用形", P, PLAIN, nullptr, &Stems::continuative, ""},
    {"たい形", P, PLAIN, nullptr, &Stems::continuative, "たい"},
    {"たい形", N, PLAIN, nullptr, &Stems::continuative, "たくない"},
    {"たい形", P, POLITE, nullptr, &Stems::continuative, "たいです"},
    {"たい形", N, POLITE, nullptr, &Stems::continuative, "たくないです"},
    {"たかった形", P, PLAIN, nullptr, &Stems::continuative, "たかった"},
    {"たかった形", N, PLAIN, nullptr, &Stems::continuative, "たくなかった"},
    {"たかった形", P, POLITE, nullptr, &Stems::continuative, "たかったです"},
    {"たかった形", N, POLITE, nullptr, &Stems::continuative, "たくなかったです"},
    {"ず形", N, PLAIN, nullptr, &Stems::classical, "ず"},
    {"ぬ形", N, PLAIN, nullptr, &Stems::classical, "ぬ"},
    {"ねば形", N, PLAIN, nullptr, &Stems::classical, "ねば"},
    // Forms the program's own table does not name: it sorts them last and
    // the page names them, but learners type them all the time, the
    // contractions of speech too (食べてる, 食べてた, 食べちゃった).
    {"ている形", P, PLAIN, &Stems::progressive, nullptr, "いる"},
    {"ている形", P, PLAIN, &Stems::progressive, nullptr, "る"},
    {"ている形", N, PLAIN, &Stems::progressive, nullptr, "いない"},
    {"ている形", N, PLAIN, &Stems::progressive, nullptr, "ない"},
    {"ている形", P, POLITE, &Stems::progressive, nullptr, "います"},
    {"ている形", N, POLITE, &Stems::progressive, nullptr, "いません"},
    {"ていた形", P, PLAIN, &Stems::progressive, nullptr, "いた"},
    {"ていた形", P, PLAIN, &Stems::progressive, nullptr, "た"},
    {"ていた形", N, PLAIN, &Stems::progressive, nullptr, "いなかった"},
    {"ていた形", N, PLAIN, &Stems::progressive, nullptr, "なかった"},
    {"ていた形", P, POLITE, &Stems::progressive, nullptr, "いました"},
    {"ていた形", N, POLITE, &Stems::progressive, nullptr, "いませんでした"},
    {"てしまう形", P, PLAIN, nullptr, &Stems::te, "しまう"},
    {"てしまう形", P, PLAIN, nullptr, &Stems::contracted, "う"},
    {"てしまう形", P, POLITE, nullptr, &Stems::te, "しまいます"},
    {"てしまった形", P, PLAIN, nullptr, &Stems::te, "しまった"},
    {"てしまった形", P, PLAIN, nullptr, &Stems::contracted, "った"},
    {"てしまった形", P, POLITE, nullptr, &Stems::te, "しまいました"},
    {"ながら形", P, PLAIN, nullptr, &Stems::continuative, "ながら"},
    {"使役受身形", P, PLAIN, nullptr, &Stems::causative, "られる"},
    {"使役受身形", P, PLAIN, &Stems::causative_short, nullptr, "れる"},
    {"使役受身形", N, PLAIN, nullptr, &Stems::causative, "られない"},
    {"使役受身形", P, POLITE, nullptr, &Stems::causative, "られます"},
    {"使役受身形", N, POLITE, nullptr, &Stems::causative, "られません"},
    {"なら形", P, PLAIN, nullptr, &Stems::dictionary, "なら"},
    {"なら形", N, PLAIN, &Stems::negative, nullptr, "ないなら"},
};

// i-adjective forms: the suffix after the stem (the word without its い).
struct AdjectiveSlot {
  std::string_view form;
  Polarity polarity;
  Tone tone;
  std::string_view suffix;
};
// A suffix that begins with い marks a dictionary form: adjective_forms then keeps the whole word
// and adds only what follows the い. A new row beginning with い for another reason would be built
// wrongly.
const AdjectiveSlot ADJECTIVE_SLOTS[] = {
    {"現在形", P, PLAIN, "い"},          {"現在形", N, PLAIN, "くない"},
    {"現在形", P, POLITE, "いです"},     {"現在形", N, POLITE, "くないです"},
    {"過去形", P, PLAIN, "かった"},      {"過去形", N, PLAIN, "くなかった"},
    {"過去形", P, POLITE, "かったです"}, {"過去形", N, POLITE, "くなかったです"},
    {"副詞形", P, PLAIN, "く"},          {"て形", P, PLAIN, "くて"},
    {"て形", N, PLAIN, "くなくて"},      {"仮定形", P, PLAIN, "ければ"},
    {"仮定形", N, PLAIN, "くなければ"},  {"たら形", P, PLAIN, "かったら"},
    {"たら形", N, PLAIN, "くなかったら"}, {"ず形", N, PLAIN, "からず"},
    {"なら形", P, PLAIN, "いなら"},      {"なら形", N, PLAIN, "くないなら"},
};

// na-adjective forms: the suffix after the word itself.
const AdjectiveSlot NA_SLOTS[] = {
    {"現在形", P, PLAIN, "だ"},           {"現在形", N, PLAIN, "じゃない"},
    {"現在形", P, POLITE, "です"},        {"現在形", N, POLITE, "じゃありません"},
    {"過去形", P, PLAIN, "だった"},       {"過去形", N, PLAIN, "じゃなかった"},
    {"過去形", P, POLITE, "でした"},      {"過去形", N, POLITE, "じゃありませんでした"},
    {"連体形", P, PLAIN, "な"},           {"副詞形", P, PLAIN, "に"},
    {"て形", P, PLAIN, "で"},             {"て形", N, PLAIN, "じゃなくて"},
    {"仮定形", P, PLAIN, "であれば"},     {"仮定形", N, PLAIN, "じゃなければ"},
    {"たら形", P, PLAIN, "だったら"},     {"たら形", N, PLAIN, "じゃなかったら"},
    {"なら形", P, PLAIN, "なら"},
};

// The kanji that stands for the first kana of an irregular verb's stems.
struct IrregularKanji {
  // The row applies only under this conjugation, so a godan verb that happens to end in the same
  // characters keeps its regular path.
  Conjugation conjugation;
  std::string_view written;  // how the text ends
  // Stands in for the first kana of each stem, so one character covers こ, き and く alike: 来ない is
  // read こない, 来ます is read きます.
  std::string_view kanji;
};
constexpr IrregularKanji IRREGULAR_KANJI[] = {
    {Conjugation::Kuru, "来る", "来"},
    {Conjugation::Kuru, "來る", "來"},
    {Conjugation::Suru, "為る", "為"},
};

// The text-side stem for `stem` (a kana suffix) of an irregular verb whose
// first kana is written as `kanji`.
std::string irregular_text(std::string_view prefix, std::string_view kanji, const std::string& stem, bool suru_potential) {
  // 為る has its potential in 出来る, where two kanji cover the whole stem でき, so neither the verb's
  // kanji nor the rest of the stem is used.
  if (suru_potential) return std::string(prefix) + "出来";
  // Drops the kana the kanji replaces: for 来る the stem くれ leaves れ, giving 来れ + ば. The min keeps
  // substr in range should a stem be shorter than one kana.
  return std::string(prefix) + std::string(kanji) + stem.substr(std::min(stem.size(), KANA_BYTES));
}

// Returns pairs of written text and reading, and fills slots in step, so that slots[i] describes
// pair i. Both stay empty when the reading lacks the ending of the conjugation.
std::vector<std::pair<std::string, std::string>> verb_texts(std::string_view text, std::string_view reading,
                                                            Conjugation c, std::vector<const Slot*>& slots) {
  std::string_view ending = ending_of(c);
  std::vector<std::pair<std::string, std::string>> out;
  // Also guarantees that the subtraction below cannot wrap around.
  if (!reading.ends_with(ending)) return out;
  std::string_view reading_base = reading.substr(0, reading.size() - ending.size());
  Stems stems = verb_stems(c);
  // 居る is itself the progressive's いる: *いている.
  if (c == Conjugation::Ichidan && reading == "いる") stems.progressive.reset();

  // Null means the text follows the kana stems; otherwise it points into the constant table.
  const IrregularKanji* irregular = nullptr;
  for (const auto& k : IRREGULAR_KANJI) {
    if (k.conjugation == c && text.ends_with(k.written)) irregular = &k;
  }
  bool text_regular = irregular == nullptr && text.ends_with(ending);
  // Three cases: a regular text loses its kana ending, an irregular one loses kanji and る (持って来る
  // leaves 持って), and a text with neither ending borrows the reading's base, so its forms come out
  // in kana.
  std::string_view text_base = text_regular ? text.substr(0, text.size() - ending.size())
                               : irregular  ? text.substr(0, text.size() - irregular->written.size())
                                            : reading_base;

  for (const auto& slot : VERB_SLOTS) {
    const std::string* stem = nullptr;
    if (slot.stem_opt != nullptr) {
      const auto& opt = stems.*slot.stem_opt;
      // Skips the slot entirely, so the result can be shorter than the table; this is why slots
      // records which row each pair came from.
      if (!opt) continue;
      stem = &*opt;
    } else {
      stem = &(stems.*slot.stem);
    }
    std::string suffix(slot.suffix);
    // For 書く read かく the base is か and the negative stem か, so ない makes かかない; the text base 書
    // makes 書かない from the same stem.
    std::string read = std::string(reading_base) + *stem + suffix;
    std::string written;
    if (irregular != nullptr) {
      // Compares member pointers, not strings: the でき stem is recognised by the field it comes
      // from.
      bool potential = c == Conjugation::Suru && slot.stem == &Stems::potential;
      written = irregular_text(text_base, irregular->kanji, *stem, potential) + suffix;
    } else {
      written = std::string(text_base) + *stem + suffix;
    }
    out.emplace_back(std::move(written), std::move(read));
    // Must run for exactly the pairs that were added. The pointers outlive this call because the
    // table is static.
    slots.push_back(&slot);
  }
  return out;
}

// Text and reading are inflected side by side, each from its own stem. A reading that does not end
// in い gives no forms, while a text that does not takes the reading's stem for the forms other
// than the dictionary ones.
std::vector<Form> adjective_forms(std::string_view text, std::string_view reading, Conjugation c) {
  std::vector<Form> out;
  // いい conjugates on よ; 良い and かっこいい's written forms follow.
  auto stem_of = [c](std::string_view word) -> std::optional<std::string> {
    // Six bytes are the two kana いい: かっこいい becomes かっこよ, then かっこよくない. 良い does not end in いい and
    // falls through to the next line, which leaves 良.
    if (c == Conjugation::AdjIi && word.ends_with("いい")) return std::string(word.substr(0, word.size() - 6)) + "よ";
    if (word.ends_with("い")) return std::string(word.substr(0, word.size() - 3));
    return std::nullopt;
  };
  auto reading_stem = stem_of(reading);
  if (!reading_stem) return out;
  auto text_stem = stem_of(text).value_or(*reading_stem);
  for (const auto& slot : ADJECTIVE_SLOTS) {
    // Covers い, いです and いなら; substr(3) removes the い the word already has, so いい + なら gives いいなら.
    bool dictionary = slot.suffix.starts_with("い");
    // The dictionary forms keep いい itself rather than よい.
    std::string written = dictionary ? std::string(text) + std::string(slot.suffix.substr(3))
                                     : text_stem + std::string(slot.suffix);
    std::string read = dictionary ? std::string(reading) + std::string(slot.suffix.substr(3))
                                  : *reading_stem + std::string(slot.suffix);
    out.push_back(Form{std::string(slot.form), slot.polarity, slot.tone, std::move(written), std::move(read)});
  }
  return out;
}

bool is_adjective(Conjugation c) { return c == Conjugation::AdjI || c == Conjugation::AdjIi; }

// Nothing is cut off, so any text and reading are accepted: 静か becomes 静かだ, 静かじゃない and so on.
std::vector<Form> na_forms(std::string_view text, std::string_view reading) {
  std::vector<Form> out;
  for (const auto& slot : NA_SLOTS) {
    out.push_back(Form{std::string(slot.form), slot.polarity, slot.tone, std::string(text) + std::string(slot.suffix),
                       std::string(reading) + std::string(slot.suffix)});
  }
  return out;
}

// Makes an id that is the same on every run for the same entry, kind and index. The kinds in use
// end in a letter, so the decimal index after them cannot be confused with part of the name.
support::Uuid derived_id(const support::Uuid& entry, std::string_view kind, size_t index) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  std::string input(reinterpret_cast<const char*>(entry.bytes().data()), entry.bytes().size());
  input += kind;
  input += std::to_string(index);
  SHA256(reinterpret_cast<const uint8_t*>(input.data()), input.size(), digest.data());
  std::array<uint8_t, 16> bytes{};
  // Keeps the first 16 of the digest's 32 bytes.
  std::memcpy(bytes.data(), digest.data(), bytes.size());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x50);  // name-based
  // Sets the top two bits to the standard UUID variant and keeps the other six: 0xff becomes 0xbf.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  return support::Uuid::from_bytes(bytes);
}

struct FormRow {
  std::string_view name;
  int32_t sequence;
  std::string_view english;
};
// Sequences rise in tens, leaving room to insert a form without renumbering. The names must match
// those in the slot tables byte for byte.
constexpr FormRow FORM_ROWS[] = {
    {"現在形", 10, "present"},        {"過去形", 20, "past"},
    {"意向形", 30, "volitional"},     {"命令形", 40, "imperative"},
    {"可能形", 50, "potential"},      {"受身形", 60, "passive"},
    {"使役形", 70, "causative"},      {"て形", 80, "-te form"},
    {"仮定形", 90, "conditional"},    {"たら形", 100, "conditional (-tara)"},
    {"連体形", 110, "attributive"},   {"副詞形", 120, "adverbial"},
    {"連用形", 130, "stem"},          {"たい形", 140, "desire (-tai)"},
    {"たかった形", 150, "desire, past (-takatta)"}, {"ず形", 160, "negative (-zu)"},
    {"ぬ形", 170, "negative (-nu)"},  {"ねば形", 180, "negative conditional (-neba)"},
    {"ている形", 190, "progressive (-te iru)"}, {"使役受身形", 200, "causative-passive"},
    {"なら形", 210, "conditional (-nara)"}, {"ていた形", 220, "past progressive (-te ita)"},
    {"てしまう形", 230, "completion (-te shimau)"}, {"てしまった形", 240, "completion, past (-te shimatta)"},
    {"ながら形", 250, "while (-nagara)"},
};

// Null when the name has no row; otherwise a pointer into the constant table, valid for the whole
// run.
const FormRow* form_row(std::string_view name) {
  for (const auto& row : FORM_ROWS) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

// The outer loop runs over the word's own codes, so the first of them with a table row wins,
// whatever the order of CODES; codes without one, such as vi, are passed over.
std::optional<Conjugation> conjugation(std::span<const std::string> pos_codes) {
  for (const auto& code : pos_codes) {
    for (const auto& c : CODES) {
      if (c.code == code) return c.conjugation;
    }
  }
  return std::nullopt;
}

bool is_classical_code(std::string_view code) {
  // The length test wants something after the digit: v4r counts, a bare v4 does not.
  return code == "vs-c" || (code.size() >= 3 && code[0] == 'v' && (code[1] == '2' || code[1] == '4'));
}

// Returns at most two patterns: one from the chain below, then the na-adjective. A noun tagged vs
// and adj-na therefore gets its する forms first and its だ forms second.
std::vector<Conjugation> conjugations(std::span<const std::string> pos_codes) {
  std::vector<Conjugation> out;
  auto has = [&](std::string_view code) {
    return std::find(pos_codes.begin(), pos_codes.end(), code) != pos_codes.end();
  };
  if (auto c = conjugation(pos_codes)) {
    out.push_back(*c);
  } else if (has("vs")) {
    // Tried only after the table found nothing, so a word that also has a verb or i-adjective code
    // is inflected by that code instead.
    out.push_back(Conjugation::SuruNoun);
  } else if (std::any_of(pos_codes.begin(), pos_codes.end(), [](const std::string& c) { return is_classical_code(c); })) {
    out.push_back(Conjugation::Classical);
  }
  if (has("adj-na")) out.push_back(Conjugation::NaAdjective);
  return out;
}

std::string_view pos_label(Conjugation c) {
  switch (c) {
    case Conjugation::AdjI:
    case Conjugation::AdjIi: return "形容詞";
    case Conjugation::NaAdjective: return "形容動詞";
    case Conjugation::SuruNoun: return "名詞・する動詞";
    // Takes in the classical verbs as well as the ichidan, godan and irregular ones.
    default: return "動詞";
  }
}

std::vector<Form> conjugate(std::string_view text, std::string_view reading, Conjugation c) {
  if (is_adjective(c)) return adjective_forms(text, reading, c);
  if (c == Conjugation::NaAdjective) return na_forms(text, reading);
  if (c == Conjugation::SuruNoun) {
    // Recurses just once, since Suru is handled by the verb path: 勉強 becomes 勉強する and gives 勉強しない,
    // 勉強できる. The joined strings are temporaries, which is fine because each Form owns its text.
    return conjugate(std::string(text) + "する", std::string(reading) + "する", Conjugation::Suru);
  }
  // No classical paradigm is built; the word comes back unchanged as its plain present.
  if (c == Conjugation::Classical) return {Form{"現在形", P, PLAIN, std::string(text), std::string(reading)}};
  std::vector<const Slot*> slots;
  auto texts = verb_texts(text, reading, c, slots);
  std::vector<Form> out;
  out.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    out.push_back(Form{std::string(slots[i]->form), slots[i]->polarity, slots[i]->tone, std::move(texts[i].first),
                       std::move(texts[i].second)});
  }
  return out;
}

void add_inflections(ModifiedDictionaryEntry& entry, Conjugation c) { add_inflections(entry, c, pos_label(c)); }

// Appends to the entry and does not clear it first: calling twice with the same conjugation stores
// the forms twice, under different ids. It can be called once for each conjugation of the entry.
void add_inflections(ModifiedDictionaryEntry& entry, Conjugation c, std::string_view pos) {
  std::vector<std::string> readings;
  for (const auto& p : entry.pronunciations) {
    if (p.reading && std::find(readings.begin(), readings.end(), *p.reading) == readings.end()) {
      readings.push_back(*p.reading);
    }
  }
  // Without a reading the headword serves as its own, which works for kana words; it also keeps
  // readings.front() below valid.
  if (readings.empty()) readings.push_back(entry.headword);
  // An index rather than an iterator, because push_back may reallocate. Merging looks only from
  // here on, so forms of an earlier call with another conjugation stay separate.
  const size_t first = entry.inflections.size();
  size_t index = first;
  for (const auto& reading : readings) {
    // For 行く read いく and ゆく, the first pass stores 行かない with いかない; the second finds the same text
    // and only adds ゆかない.
    for (auto& form : conjugate(entry.headword, reading, c)) {
      // One inflection per form and text, with a pronunciation per reading.
      auto same = std::find_if(entry.inflections.begin() + static_cast<std::ptrdiff_t>(first), entry.inflections.end(),
                               [&](const DictionaryInflection& i) {
                                 return i.form == form.form && i.polarity == form.polarity && i.tone == form.tone &&
                                        i.text == form.text;
                               });
      if (same != entry.inflections.end()) {
        bool known = std::any_of(same->pronunciations.begin(), same->pronunciations.end(),
                                 [&](const auto& p) { return p.reading == form.reading; });
        if (!known) {
          DictionaryInflectionPronunciation pronunciation;
          // Hashed from the inflection's id, not the entry's. The count starts at 1 here, since
          // the inflection already holds the reading it was created with.
          pronunciation.id = derived_id(same->id, "reading", same->pronunciations.size());
          pronunciation.reading = std::move(form.reading);
          same->pronunciations.push_back(std::move(pronunciation));
        }
        continue;
      }
      DictionaryInflection inflection;
      inflection.form = form.form;
      if (const auto* row = form_row(form.form)) {
        inflection.form_sequence = row->sequence;
        inflection.form_translations.eng = std::string(row->english);
      } else {
        // Puts a form without a row in FORM_ROWS after all the listed ones, and leaves its English
        // name unset.
        inflection.form_sequence = 1000000;
      }
      inflection.form_translations.jpn = form.form;
      // The index equals the inflection's position in the entry, counting those from earlier
      // calls, so ids do not repeat between conjugations.
      inflection.id = derived_id(entry.id, "inflection", index);
      inflection.polarity = form.polarity;
      inflection.tone = form.tone;
      inflection.pos = std::string(pos);
      DictionaryInflectionPronunciation pronunciation;
      pronunciation.id = derived_id(entry.id, "inflection-reading", index);
      pronunciation.reading = std::move(form.reading);
      inflection.pronunciations.push_back(std::move(pronunciation));
      inflection.text = std::move(form.text);
      entry.inflections.push_back(std::move(inflection));
      ++index;
    }
  }
  // Other spellings get bare texts without readings or grammar. They are conjugated with the first
  // reading only, because the reading hardly affects the text as long as the spelling has the
  // expected ending.
  for (auto& spelling : entry.spellings) {
    if (spelling.text == entry.headword) continue;
    for (auto& form : conjugate(spelling.text, readings.front(), c)) {
      // The uninflected spelling is already there as spelling.text. A する noun loses nothing here,
      // since its first form is 勉強する and not 勉強.
      if (form.text == spelling.text) continue;
      auto& texts = spelling.inflection_texts;
      // Different slots can yield one text, as 食べられる is both potential and passive; it is listed
      // once, also across repeated calls.
      if (std::find(texts.begin(), texts.end(), form.text) == texts.end()) texts.push_back(std::move(form.text));
    }
  }
}

}  // namespace devserver::inflect
