// Part-of-speech labels in both languages, from tables carried by the
// program. Each language's labels are looked up in its own table; keys match
// byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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
