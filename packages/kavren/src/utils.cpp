/*
 * Converts between UTF-8 and characters, and builds lowercase, query folding, trimming and FTS5
 * quoting on top. Decoding replaces ill-formed bytes, so going through chars and back is how the
 * other helpers get well-formed text for ICU. Lowercasing tries two cheap paths before ICU, and
 * the same function is offered to SQL so that both sides fold alike. The SQL function must be
 * registered on each connection that uses it.
 */
#include "kavren/utils.hpp"

#include <sqlcipher/sqlite3.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/stringpiece.h>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace kavren::utils {
namespace {

// Marks a connection that already has the lowercase function.
constexpr const char* UNICODE_LOWER_MARK = "kavren.unicode_lower";

bool is_ascii(std::string_view text) {
  for (char c : text) {
    // The cast matters where char is signed: byte 0xC3 would be -61 and pass as ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Kana, CJK ideographs and their punctuation have no case: lowering them is
// the identity, and dictionary headwords are mostly made of them.
bool caseless(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = support::utf8::decode(text, i);
    bool ascii_caseless = c < 0x80 && !(c >= 'A' && c <= 'Z');
    // A false answer only costs the slower path, so other caseless scripts may be missing here.
    // U+FFFD lies outside both ranges, which sends ill-formed text on to be cleaned. Full-width
    // letters such as U+FF21 are outside too, and they do have case.
    if (!ascii_caseless && !(c >= 0x3000 && c <= 0x9fff) && !(c >= 0xf900 && c <= 0xfaff)) return false;
  }
  return true;
}

void unicode_lower_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* bytes = sqlite3_value_text(argv[0]);
  // Asked after sqlite3_value_text, because that call may convert the value and change its byte
  // count.
  int size = sqlite3_value_bytes(argv[0]);
  // NULL was handled above, so no text here means that SQLite ran out of memory.
  if (bytes == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  std::string lowered = unicode_lower(std::string_view(reinterpret_cast<const char*>(bytes), size));
  // SQLITE_TRANSIENT makes SQLite copy the bytes, since `lowered` ends with this call.
  sqlite3_result_text64(ctx, lowered.data(), lowered.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// With apostrophes doubled, it's "x" becomes "it''s ""x"""; without, "it's ""x""". Going byte by
// byte is enough, as no byte of a multi-byte UTF-8 character equals a quote.
std::string quote_phrase(std::string_view text, bool double_apostrophes) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // FTS5 reads a NUL as the end of the query and fails on the open phrase.
    if (c == '\0') continue;
    out += c;
    if (c == '"' || (double_apostrophes && c == '\'')) out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::u32string chars(std::string_view text) {
  std::u32string out;
  chars_into(text, out);
  return out;
}

void chars_into(std::string_view text, std::u32string& out) {
  out.clear();
  // An upper bound, since a character takes at least one byte. Clearing first keeps the capacity
  // of a reused buffer.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) out += support::utf8::decode(text, i);
}

std::string text(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) support::utf8::append(out, c);
  return out;
}

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

std::string unicode_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  if (caseless(text)) return std::string(text);
  // ICU copies ill-formed bytes through; make the text well formed first
  // so the result is always valid UTF-8.
  std::string clean = utils::text(chars(text));
  std::string out;
  out.reserve(clean.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale is ICU's root, so the result does not depend on the machine's language.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())), sink,
                            nullptr, status);
  // On failure the text comes back well formed but with its case unchanged.
  if (U_FAILURE(status)) return clean;
  return out;
}

// Full-width "ＡＢＣ" becomes "ABC"; case is left alone. ASCII text skips NFKC, which would not
// change it. If ICU fails, the query is searched without width folding.
std::string fold_query(std::string_view text) {
  std::string folded = utils::text(chars(text));
  if (!is_ascii(folded)) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_SUCCESS(status)) {
      icu::UnicodeString normal = nfkc->normalize(icu::UnicodeString::fromUTF8(folded), status);
      if (U_SUCCESS(status)) {
        folded.clear();
        normal.toUTF8String(folded);
      }
    }
  }
  return trim_white_space(folded);
}

std::string trim_white_space(std::string_view text) {
  std::u32string c = chars(text);
  size_t first = 0, last = c.size();
  while (first < last && u_isUWhiteSpace(static_cast<UChar32>(c[first]))) ++first;
  while (last > first && u_isUWhiteSpace(static_cast<UChar32>(c[last - 1]))) --last;
  // For " a b " the range is 1 to 4, giving "a b". Text of white space alone ends with first equal
  // to last and gives an empty string.
  return utils::text(std::u32string_view(c).substr(first, last - first));
}

support::Result<void> register_unicode_lower(sqlite::native::Connection& conn) {
  sqlite3* db = conn.handle();
  if (sqlite3_get_clientdata(db, UNICODE_LOWER_MARK) != nullptr) return support::ok();
  // The std::string supplies the closing NUL that a string_view does not promise.
  // SQLITE_DETERMINISTIC allows the function in indexes, SQLITE_INNOCUOUS in views and triggers.
  int rc = sqlite3_create_function_v2(db, std::string(UNICODE_LOWER_SQL).c_str(), 1,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                      &unicode_lower_sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    return support::Error(fmt::format("failed to register {}: {}", UNICODE_LOWER_SQL, sqlite3_errstr(rc)));
  }
  // Any non-null pointer will do; nothing is owned.
  static int mark = 0;
  // Set only after the function exists, so a failed registration is tried again on the next call.
  sqlite3_set_clientdata(db, UNICODE_LOWER_MARK, &mark, nullptr);
  return support::ok();
}

std::string escape_fts_string(std::string_view text) { return quote_phrase(text, true); }

std::string fts_phrase(std::string_view text) { return quote_phrase(text, false); }

}  // namespace kavren::utils
