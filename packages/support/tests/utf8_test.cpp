/*
 * Pins down UTF-8 handling with tables of byte strings and expected results. The first test runs
 * validity, decoding and character counting over the same texts, so the three must agree on what
 * one character is. The others cover how far a broken sequence reaches, encoding followed by
 * decoding, and cutting after a number of characters. Rows sit on both sides of each range limit,
 * such as U+D7FF and the surrogate range that follows it. Offsets and lengths are in bytes, while
 * counts are in characters.
 */
#include "support/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace support::utf8 {
namespace {

using namespace std::string_literals;

// Each text with whether it is well-formed and the characters a reader sees
// (every ill-formed byte one U+FFFD).
TEST(Utf8, ValidityAndReadCharacters) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    std::u32string chars;
  };
  // The NUL row needs the s suffix on both literals, since a plain literal would end at the NUL
  // and leave only "a". ED 9F BF gives 0xD000 + 0x7C0 + 0x3F = U+D7FF, the last value before the
  // surrogates.
  const Case cases[] = {
      {"empty", "", true, U""},
      {"ascii", "abc", true, U"abc"},
      {"nul byte", "a\0b"s, true, U"a\0b"s},
      {"two bytes", "\xC3\xA9", true, U"\u00E9"},
      {"three bytes", "\xE9\xA3\x9F", true, U"\u98DF"},
      {"four bytes", "\xF0\x9F\x98\x80", true, U"\U0001F600"},
      {"smallest two-byte", "\xC2\x80", true, U"\u0080"},
      {"smallest three-byte", "\xE0\xA0\x80", true, U"\u0800"},
      {"largest before the surrogates", "\xED\x9F\xBF", true, U"\uD7FF"},
      {"first after the surrogates", "\xEE\x80\x80", true, U"\uE000"},
      {"smallest four-byte", "\xF0\x90\x80\x80", true, U"\U00010000"},
      {"largest scalar", "\xF4\x8F\xBF\xBF", true, U"\U0010FFFF"},

      {"overlong nul", "\xC0\x80", false, U"\uFFFD\uFFFD"},
      {"overlong two-byte lead C1", "\xC1\xBF", false, U"\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\x80", false, U"\uFFFD\uFFFD\uFFFD"},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", false, U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"high surrogate", "\xED\xA0\x80", false, U"\uFFFD\uFFFD\uFFFD"},
      {"low surrogate", "\xED\xBF\xBF", false, U"\uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false, U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lead F5", "\xF5\x80\x80\x80", false, U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lone continuation", "a\x80z", false, U"a\uFFFDz"},
      {"truncated at the end", "a\xE9\xA3", false, U"a\uFFFD\uFFFD"},
      {"lead before ascii", "\xE9z", false, U"\uFFFDz"},
      {"byte FF", "\xFF", false, U"\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid(c.text), c.valid);
    std::u32string read;
    // The loop has no step of its own: decode moves i past what it read. For "a\x80z" i goes 0, 1,
    // 2, 3 and yields a, U+FFFD, z.
    for (std::size_t i = 0; i < c.text.size();) read += decode(c.text, i);
    EXPECT_EQ(read, c.chars);
    EXPECT_EQ(char_count(c.text), c.chars.size());
  }
}

// How much of a broken sequence a lossy reader replaces with one U+FFFD.
TEST(Utf8, SequencePrefixStopsAtTheFirstByteThatCannotFollow) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t length;
    bool complete;
  };
  // Unlike decode above, which gives E9 A3 two replacement characters, the prefix takes both bytes
  // together. ED A0 stops after one byte because a second byte above 9F would make a surrogate.
  const Case cases[] = {
      {"ascii", "a", 1, true},
      {"whole three bytes", "\xE9\xA3\x9F", 3, true},
      {"cut three bytes", "\xE9\xA3", 2, false},
      {"cut four bytes before ascii", "\xF0\x9F\x98z", 3, false},
      {"surrogate second byte", "\xED\xA0\x80", 1, false},
      {"overlong lead", "\xC0\x80", 1, false},
      {"no lead", "\x80", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = sequence_prefix(c.text, 0);
    EXPECT_EQ(p.length, c.length);
    EXPECT_EQ(p.complete, c.complete);
    // sequence_length reports 0 for anything incomplete, so E9 A3 has prefix length 2 but sequence
    // length 0.
    EXPECT_EQ(sequence_length(c.text, 0), c.complete ? c.length : 0);
  }
}

TEST(Utf8, AppendWritesEveryLength) {
  struct Case {
    char32_t c;
    std::string bytes;
  };
  const Case cases[] = {
      {U'a', "a"},
      {0x00, "\0"s},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    // Streaming a char32_t to a narrow stream is deleted in C++20, so the trace shows the number.
    SCOPED_TRACE(static_cast<uint32_t>(c.c));
    // The leading x shows that append keeps what is already there, and makes decode start at
    // offset 1.
    std::string out = "x";
    append(out, c.c);
    EXPECT_EQ(out, "x" + c.bytes);
    std::size_t i = 1;
    EXPECT_EQ(decode(out, i), c.c);
    // For U+FFFD the decoded value alone could also mean a failed read. The offset tells them
    // apart: 4 after the whole character, 2 after a single rejected byte.
    EXPECT_EQ(i, out.size());
  }
}

TEST(Utf8, PrefixBytesCutsBetweenCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t n;
    // No value means the text has n characters or fewer, so there is nothing to cut. That differs
    // from 0, which cuts everything away, as for "a" with n = 0.
    std::optional<std::size_t> bytes;
  };
  const Case cases[] = {
      {"empty", "", 0, std::nullopt},
      {"none of one", "a", 0, 0},
      {"all of it", "ab", 2, std::nullopt},
      {"more than there is", "ab", 5, std::nullopt},
      {"ascii", "abc", 2, 2},
      {"after a three-byte character", "\xE9\xA3\x9F\xE3\x81\xB9", 1, 3},
      {"after a four-byte character", "\xF0\x9F\x98\x80z", 1, 4},
      {"an ill-formed byte is one character", "\xC0\x80z", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prefix_bytes(c.text, c.n), c.bytes);
  }
}

}  // namespace
}  // namespace support::utf8
