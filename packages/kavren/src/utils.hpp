// Small text helpers shared by the dictionary and card searches: characters
// of a UTF-8 text, the full Unicode lowercase mapping (also as an SQL
// function) and the FTS5 phrase forms.
#pragma once

#include <string>
#include <string_view>

#include "sqlite/native/connection.hpp"
#include "support/error.hpp"

namespace kavren::utils {

// The Unicode scalar values of a UTF-8 text; an ill-formed byte becomes U+FFFD.
std::u32string chars(std::string_view text);
// `chars` into a buffer the caller reuses.
void chars_into(std::string_view text, std::u32string& out);
// The UTF-8 text of characters.
std::string text(std::u32string_view chars);

// "?,?,?" for `n` bound parameters, for an IN list.
std::string placeholders(std::size_t n);

// The full Unicode lowercase mapping (root locale, so "İ" gains its dot and a
// final sigma becomes "ς").
std::string unicode_lower(std::string_view text);

// A query as it is searched: white space trimmed at both ends, and width
// folded by NFKC (full-width Latin letters from an IME, half-width kana).
std::string fold_query(std::string_view text);
// The text without Unicode white space at either end.
std::string trim_white_space(std::string_view text);

// The SQL function that applies `unicode_lower` to one text argument; NULL
// stays NULL. SQLite's own LOWER folds ASCII letters only.
inline constexpr std::string_view UNICODE_LOWER_SQL = "unicode_lower";
// Registers UNICODE_LOWER_SQL on the connection once; later calls do nothing.
support::Result<void> register_unicode_lower(sqlite::native::Connection& conn);

// The text as one FTS5 phrase, to be written inside a quoted SQL text:
// apostrophes and double quotes doubled, NUL characters dropped, the whole
// in double quotes.
std::string escape_fts_string(std::string_view text);
// The same phrase for a bound parameter: only the double quotes are doubled,
// since the apostrophe doubling serves a quoted SQL text alone.
std::string fts_phrase(std::string_view text);

}  // namespace kavren::utils
