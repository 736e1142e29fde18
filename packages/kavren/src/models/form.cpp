/*
 * Answers two questions about an inflection form name: where it sorts and what the other language
 * calls it. Both go through `find_form`, which picks the language's map with `form_map` and
 * searches it. The maps are copied from constant arrays on first use and only read afterwards, so
 * pointers into them stay valid.
 */
#include "kavren/models/form.hpp"

#include <array>

namespace kavren::models::form {

namespace {

struct FormRow {
  std::string_view form;
  int32_t sequence;
  std::string_view other;
};

// Steps of ten leave room to put a form between two others without renumbering. The array size
// must follow the row count.
constexpr std::array<FormRow, 7> ENGLISH_FORM{{
    {"past tense", 10, "過去形"},
    {"past participle", 20, "過去分詞"},
    {"present participle", 30, "現在分詞"},
    {"third-person present", 40, "三人称単数現在形"},
    {"plural", 50, "複数形"},
    {"comparative", 60, "比較級"},
    {"superlative", 70, "最上級"},
}};

constexpr std::array<FormRow, 18> JPN_FORM{{
    {"現在形", 10, "present"},
    {"過去形", 20, "past"},
    {"意向形", 30, "volitional"},
    {"命令形", 40, "imperative"},
    {"可能形", 50, "potential"},
    {"受身形", 60, "passive"},
    {"使役形", 70, "causative"},
    {"て形", 80, "-te form"},
    {"仮定形", 90, "conditional"},
    {"たら形", 100, "conditional (-tara)"},
    {"連体形", 110, "attributive"},
    {"副詞形", 120, "adverbial"},
    {"連用形", 130, "stem"},
    {"たい形", 140, "desire (-tai)"},
    {"たかった形", 150, "desire, past (-takatta)"},
    {"ず形", 160, "negative (-zu)"},
    {"ぬ形", 170, "negative (-nu)"},
    {"ねば形", 180, "negative conditional (-neba)"},
}};

template <std::size_t N>
FormMap build_form_map(const std::array<FormRow, N>& rows) {
  FormMap map;
  for (const auto& row : rows) {
    map.insert_or_assign(std::string(row.form), std::pair(row.sequence, std::string(row.other)));
  }
  return map;
}

const std::pair<int32_t, std::string>* find_form(std::string_view lang, std::string_view form) {
  const FormMap* map = form_map(lang);
  if (map == nullptr) return nullptr;
  // The map is keyed by `std::string` with the default hash, so the view is copied for the search.
  auto it = map->find(std::string(form));
  return it == map->end() ? nullptr : &it->second;
}

}  // namespace

const FormMap& english_form_map() {
  static const FormMap map = build_form_map(ENGLISH_FORM);
  return map;
}

const FormMap& jpn_form_map() {
  static const FormMap map = build_form_map(JPN_FORM);
  return map;
}

const FormMap* form_map(std::string_view lang) {
  if (lang == "eng") return &english_form_map();
  if (lang == "jpn") return &jpn_form_map();
  return nullptr;
}

int32_t form_sequence(std::string_view lang, std::string_view form) {
  const auto* row = find_form(lang, form);
  // An unknown language and an unknown form both end here, sorting after the highest table key,
  // 180.
  return row == nullptr ? UNKNOWN_FORM_SEQUENCE : row->first;
}

std::map<std::string, std::optional<std::string>> form_translations(std::string_view lang, std::string_view form) {
  std::map<std::string, std::optional<std::string>> out;
  const auto* row = find_form(lang, form);
  // Copies the label out of the shared map, so the moves below leave the table untouched.
  std::optional<std::string> translation = row == nullptr ? std::nullopt : std::optional(row->second);
  if (lang == "eng") {
    out.emplace("jpn", std::move(translation));
  } else if (lang == "jpn") {
    out.emplace("eng", std::move(translation));
  }
  return out;
}

}  // namespace kavren::models::form
