// Inflection form names in both languages, from tables carried by the
// program: each form's sort key and its label in the other language. Each
// language's names are looked up in its own table; keys match byte for byte.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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
