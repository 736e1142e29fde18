// Kana readings and typed Latin text as one canonical romaji spelling (a
// Hepburn form), and the lengthless key in which vowel length no longer
// counts. Every function is pure and never fails; keys hold only a to z.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kavren::dict::kana {

// The shipped spelling table: whitespace-separated "kana:romaji" tokens.
extern const std::string_view SPELLED_TEXT;

using SpelledMap = std::unordered_map<std::u32string, std::string>;

// The map of SPELLED_TEXT, built once on first use and then only read.
struct Spelled {
  const SpelledMap& operator*() const;
  const SpelledMap* operator->() const { return &**this; }
};
inline constexpr Spelled SPELLED{};

// What a rule that matched produces.
struct Rewrite {
  size_t consumed = 0;
  std::u32string replacement;
  bool operator==(const Rewrite&) const = default;
};

// A rewrite rule: declines (nothing) or rewrites at the index.
using Rule = std::optional<Rewrite> (*)(std::u32string_view chars, size_t index);

// Katakana U+30A1..U+30F6 to the hiragana 0x60 below; anything else unchanged.
char32_t hiragana(char32_t c);

std::string romaji(std::string_view text);

std::string short_vowels(std::string_view text);
std::string lengthless(std::string_view text);

// `pattern` at `index` gives (its length, replacement); with followers, only
// when the next character is one of them, and that character is kept.
std::optional<Rewrite> spelling(std::u32string_view chars, size_t index, std::u32string_view pattern,
                                std::u32string_view replacement, std::u32string_view followers);

// One left-to-right pass of `rule`; rewritten text is not matched again.
std::u32string rewrite(std::u32string_view chars, Rule rule);

// Geminate "tch" as "cch", and m before b or p as n.
std::string stops(std::u32string_view chars);

// The Kunrei-shiki and variant rewrites, in the order they apply.
std::span<const Rule> kunrei();

// The keys of a query typed in Latin letters, empty otherwise: the letters
// as typed, then read as Kunrei-shiki, then read as Kunrei-shiki with the
// spellings that stored readings hold as typed (the table's own ti, di, tu,
// du, wo, tyu, and nn) left alone in places; each distinct key once.
std::vector<std::string> romaji_keys(std::string_view query);
// The lengthless keys of a query, particle variants included.
std::vector<std::string> lengthless_keys(std::string_view query);

}  // namespace kavren::dict::kana
