/*
 * Reading rests on one classifier: sequence_prefix judges the bytes at an offset, sequence_length
 * turns that into a length or 0, valid and decode step by it, and char_count and prefix_bytes step
 * by decode. Offsets count bytes and must be below text.size() on entry, because the lead byte is
 * read unchecked.
 */
#include "support/utf8.hpp"

#include <cstdint>

namespace support::utf8 {

Prefix sequence_prefix(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return {1, true};
  std::size_t n = 0;
  // The second byte's range is what rules out overlong forms, surrogates
  // and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could lead only overlong forms, so they fall to the last branch with stray
  // continuation bytes and F5..FF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t k = 1;
  while (k < n && i + k < text.size()) {
    auto next = static_cast<unsigned char>(text[i + k]);
    if (next < lo || next > hi) break;
    // The narrowed range binds the second byte only; later ones may be any of 80..BF.
    lo = 0x80;
    hi = 0xBF;
    ++k;
  }
  // E2 82 at the end of the text gives {2, false}: sound so far but cut short.
  return {k, k == n};
}

std::size_t sequence_length(std::string_view text, std::size_t i) {
  auto p = sequence_prefix(text, i);
  return p.complete ? p.length : 0;
}

bool valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char32_t decode(std::string_view text, std::size_t& i) {
  std::size_t n = sequence_length(text, i);
  auto b = static_cast<unsigned char>(text[i]);
  if (n == 0) {
    ++i;
    return REPLACEMENT;
  }
  // The lead byte gives its payload bits, then each continuation byte adds six: E2 82 AC goes 0x2,
  // 0x82, 0x20AC.
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += n;
  return c;
}

// The value is not checked: a surrogate would be written as three bytes that valid rejects.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) decode(text, i);
  return count;
}

std::optional<std::size_t> prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t seen = 0; seen < n; ++seen) {
    if (i == text.size()) return std::nullopt;
    decode(text, i);
  }
  // A text of exactly n characters gives none, so a result means something is left to cut: "abc"
  // gives 2 for n = 2 and none for n = 3.
  if (i == text.size()) return std::nullopt;
  return i;
}

}  // namespace support::utf8
