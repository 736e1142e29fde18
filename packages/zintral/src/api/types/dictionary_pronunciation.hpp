// Pronunciations of dictionary entries and of inflected forms, with their
// recordings. Only read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/uuid.hpp"

namespace zintral::api::types {

// Entries and inflected forms have separate enums with the same values. As scoped enums they do
// not convert to each other, so code that handles both kinds needs an overload or an explicit
// mapping.
enum class DictionarySoundAlphabet { Ipa, Phonetic };
enum class DictionarySoundGender { Male, Female };
enum class DictionaryInflectionSoundAlphabet { Ipa, Phonetic };
enum class DictionaryInflectionSoundGender { Male, Female };

// The first text belongs to Ipa and the second to Phonetic, by position. The list for inflection
// sounds below repeats these texts, so a change to one set does not reach the other.
constexpr auto json_enum(support::json::tag<DictionarySoundAlphabet>) {
  return support::json::texts<DictionarySoundAlphabet>("ipa", "phonetic");
}
// Follows the order of DictionarySoundGender: Male, value 0, is "male" and Female, value 1, is
// "female".
constexpr auto json_enum(support::json::tag<DictionarySoundGender>) {
  return support::json::texts<DictionarySoundGender>("male", "female");
}
constexpr auto json_enum(support::json::tag<DictionaryInflectionSoundAlphabet>) {
  return support::json::texts<DictionaryInflectionSoundAlphabet>("ipa", "phonetic");
}
constexpr auto json_enum(support::json::tag<DictionaryInflectionSoundGender>) {
  return support::json::texts<DictionaryInflectionSoundGender>("male", "female");
}

// The two gender types need an overload each because neither converts to the other. There is no
// such function here for the alphabets.
constexpr std::string_view to_string(DictionarySoundGender g) { return support::json::enum_text(g); }
constexpr std::string_view to_string(DictionaryInflectionSoundGender g) { return support::json::enum_text(g); }

// The empty braces on the enums give value 0, so a default-built sound has Ipa and Male. These are
// starting values and cannot be told apart from values that were really read.
struct DictionarySound {
  DictionarySoundAlphabet alphabet{};
  DictionarySoundGender gender{};
  support::Uuid id;
  std::string key;
  // Held as plain text: this type does not parse the address or check its form.
  std::string mp3_url;
  std::string voice;
  bool operator==(const DictionarySound&) const = default;
};

// Has the same members as DictionarySound but is a distinct type, so a member added to one has to
// be added to the other, along with its json_record, if both kinds are to carry it.
struct DictionaryInflectionSound {
  DictionaryInflectionSoundAlphabet alphabet{};
  DictionaryInflectionSoundGender gender{};
  support::Uuid id;
  std::string key;
  std::string mp3_url;
  std::string voice;
  bool operator==(const DictionaryInflectionSound&) const = default;
};

// The pronunciation of an entry. Its optional members are independent of one another: a value may
// have a reading without an ipa text, or neither of them.
struct DictionaryPronunciation {
  // Optional so that an accent of 0 stays different from no accent at all.
  std::optional<int32_t> accent;
  std::optional<std::string> dialect;
  int32_t homograph = 0;
  support::Uuid id;
  std::optional<std::string> ipa;
  std::optional<std::string> reading;
  // May be empty, so code that picks a recording has to check before it takes the first element.
  // The order counts in the comparison.
  std::vector<DictionarySound> sounds;
  bool operator==(const DictionaryPronunciation&) const = default;
};

// Differs from DictionaryPronunciation in two ways: it has no homograph, and its sounds are of the
// inflection type. A vector of one sound type cannot be assigned to the other.
struct DictionaryInflectionPronunciation {
  std::optional<int32_t> accent;
  std::optional<std::string> dialect;
  support::Uuid id;
  std::optional<std::string> ipa;
  std::optional<std::string> reading;
  std::vector<DictionaryInflectionSound> sounds;
  bool operator==(const DictionaryInflectionPronunciation&) const = default;
};

// The enum members are listed like the others; their texts come from the json_enum overloads
// above, which are chosen by the type of the member.
constexpr auto json_record(support::json::tag<DictionarySound>) {
  using support::json::field;
  using R = DictionarySound;
  return support::json::record<R>("DictionarySound", field("alphabet", &R::alphabet), field("gender", &R::gender),
                                  field("id", &R::id), field("key", &R::key), field("mp3_url", &R::mp3_url),
                                  field("voice", &R::voice));
}
constexpr auto json_record(support::json::tag<DictionaryInflectionSound>) {
  using support::json::field;
  using R = DictionaryInflectionSound;
  return support::json::record<R>("DictionaryInflectionSound", field("alphabet", &R::alphabet),
                                  field("gender", &R::gender), field("id", &R::id), field("key", &R::key),
                                  field("mp3_url", &R::mp3_url), field("voice", &R::voice));
}
// The sounds are nested records, described by the json_record for DictionarySound above.
constexpr auto json_record(support::json::tag<DictionaryPronunciation>) {
  using support::json::field;
  using R = DictionaryPronunciation;
  return support::json::record<R>("DictionaryPronunciation", field("accent", &R::accent),
                                  field("dialect", &R::dialect), field("homograph", &R::homograph),
                                  field("id", &R::id), field("ipa", &R::ipa), field("reading", &R::reading),
                                  field("sounds", &R::sounds));
}
// Has no "homograph" field, in line with its struct; copying the field list from
// DictionaryPronunciation would name a member that does not exist and fail to compile.
constexpr auto json_record(support::json::tag<DictionaryInflectionPronunciation>) {
  using support::json::field;
  using R = DictionaryInflectionPronunciation;
  return support::json::record<R>("DictionaryInflectionPronunciation", field("accent", &R::accent),
                                  field("dialect", &R::dialect), field("id", &R::id), field("ipa", &R::ipa),
                                  field("reading", &R::reading), field("sounds", &R::sounds));
}

}  // namespace zintral::api::types

// The lines stand after the json_record functions because those return auto: their return type is
// known to later code once the body has been seen.
SUPPORT_JSON_EXTERN(zintral::api::types::DictionarySound);
SUPPORT_JSON_EXTERN(zintral::api::types::DictionaryInflectionSound);
SUPPORT_JSON_EXTERN(zintral::api::types::DictionaryPronunciation);
SUPPORT_JSON_EXTERN(zintral::api::types::DictionaryInflectionPronunciation);
