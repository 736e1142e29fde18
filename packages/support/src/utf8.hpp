// UTF-8 as every package reads and writes it. Well-formed means what the
// standard says: no overlong forms, no surrogates, nothing past U+10FFFF.
// Where a reader meets a byte that is not well-formed, that one byte stands
// for one U+FFFD.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace support::utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// The bytes at text[i] that begin a well-formed sequence (at least one),
// and whether they are all of it.
struct Prefix {
  std::size_t length = 0;
  bool complete = false;
};
Prefix sequence_prefix(std::string_view text, std::size_t i);
// The length of the well-formed sequence at text[i], or 0 when there is none.
std::size_t sequence_length(std::string_view text, std::size_t i);
// Whether the whole text is well-formed.
bool valid(std::string_view text);
// The scalar value at text[i], advancing `i` past it; a byte that starts no
// well-formed sequence yields REPLACEMENT and advances by one.
char32_t decode(std::string_view text, std::size_t& i);
// Appends the encoding of a scalar value.
void append(std::string& out, char32_t c);
// The number of characters, counted as `decode` reads them.
std::size_t char_count(std::string_view text);
// The byte length of the first `n` characters, or none when the text has no
// more than `n`.
std::optional<std::size_t> prefix_bytes(std::string_view text, std::size_t n);

}  // namespace support::utf8
