// Part-of-speech labels and inflection form names in both languages, from
// tables carried by the program. Each language's labels are looked up in its
// own table; keys match byte for byte.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kavren::models::pos {

struct KavrenPos {
  std::string lang;
  std::string label;
  std::optional<std::string> eng;
  std::optional<std::string> jpn;

  // `new` is a keyword here.
  static KavrenPos make(std::string_view lang, std::string_view label, std::optional<std::string_view> eng,
                       std::optional<std::string_view> jpn);
  bool operator==(const KavrenPos&) const = default;
};

using PosMap = std::unordered_map<std::string, std::string>;

// English label to Japanese label, and Japanese label to English label.
const PosMap& english_pos_map();
const PosMap& jpn_pos_map();

std::optional<KavrenPos> get_part_of_speech(std::string_view lang, std::string_view label);

}  // namespace kavren::models::pos

namespace kavren::models::form {

// A form name's sort key and its label in the other language.
using FormMap = std::unordered_map<std::string, std::pair<int32_t, std::string>>;

inline constexpr int32_t UNKNOWN_FORM_SEQUENCE = 1'000'000;

const FormMap& english_form_map();
const FormMap& jpn_form_map();

// The form map of "eng" or "jpn"; null for any other language.
const FormMap* form_map(std::string_view lang);
int32_t form_sequence(std::string_view lang, std::string_view form);
// {"jpn": label} for "eng", {"eng": label} for "jpn", {} otherwise; the label
// is absent when the form is not in the table.
std::map<std::string, std::optional<std::string>> form_translations(std::string_view lang, std::string_view form);

}  // namespace kavren::models::form
