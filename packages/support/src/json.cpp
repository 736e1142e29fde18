/*
 * Turns JSON text or an nlohmann value into a flat list of tokens, lets codecs pull typed values
 * off that list, and writes values back as compact text. For text, nlohmann's SAX parser pulls
 * bytes through CountingIterator, which moves a shared Cursor, and reports to TokenSink, which
 * stamps tokens with the Cursor's place. A codec then calls Reader::next() and, if the token does
 * not suit, asks the Reader for an error, which is placed at the token taken last; so next() has
 * to come before fail(). Tokens made from an nlohmann value carry no positions.
 */
#include "support/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include "support/utf8.hpp"

namespace support::json {
namespace {

// ---- reading text -----------------------------------------------------------

// Where the lexer is. The lexer reads one byte past a number before it hands
// the number over, so the place before the last byte is kept as well.
struct Cursor {
  Position now{1, 0};
  Position before{1, 0};
  // Set once the lexer has asked for a byte beyond the last one. No byte was consumed by that
  // request, so `now` is then already the place of the last byte.
  bool at_end = false;
};

// Counts lines and columns as nlohmann's lexer pulls bytes through it.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, Cursor* cursor) : p_(p), cursor_(cursor) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    // Saved before the byte is counted, so `before` lags `now` by exactly one byte. After the
    // bytes of "[12]", `now` is column 4 and `before` column 3, the last digit.
    cursor_->before = cursor_->now;
    if (*p_ == '\n') {
      ++cursor_->now.line;
      // A newline counts as column 0 of the line it starts, so the first byte after it is column
      // 1.
      cursor_->now.column = 0;
    } else {
      ++cursor_->now.column;
    }
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    bool same = a.p_ == b.p_;
    // The comparison has a side effect: the lexer learns of the end of input by comparing with the
    // end iterator, and this is the one place where that moment can be recorded.
    if (same) a.cursor_->at_end = true;
    return same;
  }
  friend bool operator!=(const CountingIterator& a, const CountingIterator& b) { return !(a == b); }

 private:
  const char* p_;
  // Copies of the iterator share one Cursor, so the counts stay right when nlohmann copies the
  // iterator into its own adapter. The Cursor must outlive them, and a second pass over the text
  // would count its bytes twice.
  Cursor* cursor_;
};

// Lexer messages carry "; last read: '<token>'", which may be the content of
// a text value: cut it out.
std::string syntax_reason(const std::string& what) {
  std::string msg = what;
  // Drops nlohmann's prefix with the exception id and its own line and column; ReadError adds the
  // position counted here.
  if (auto at = msg.find("syntax error"); at != std::string::npos) msg = msg.substr(at);
  if (auto at = msg.find("; last read: '"); at != std::string::npos) {
    // Searched from the back, because the quoted token may itself contain these words. The +1
    // below skips the closing quote, so the message goes on with "; expected ...".
    auto expected = msg.rfind("'; expected ");
    if (expected != std::string::npos && expected >= at) {
      msg = msg.substr(0, at) + msg.substr(expected + 1);
    } else {
      msg = msg.substr(0, at);
    }
  }
  if (msg.find("control character") != std::string::npos) {
    // Keeps the text up to the dash, which says what was being parsed, and puts fixed wording in
    // place of the detail that names the character.
    msg = msg.substr(0, msg.find(" - ") + 3) + "invalid string: unescaped control character";
  }
  return msg;
}

// SAX handler that records the parser's events as tokens. A callback that returns false stops the
// parser; that happens through fail(), which stores the reason for tokenize to pick up.
class TokenSink {
 public:
  using json = nlohmann::json;
  explicit TokenSink(Cursor* cursor) : cursor_(cursor) {}

  // The flag tells scalar() whether the lexer had to read past the value to find its end. Literals
  // and strings end at a known byte, numbers do not.
  bool null() { return scalar(Token{.kind = TokenKind::Null}, false); }
  bool boolean(bool b) { return scalar(Token{.kind = TokenKind::Bool, .boolean = b}, false); }
  bool number_integer(json::number_integer_t n) {
    return scalar(Token{.kind = TokenKind::Integer, .integer = n}, true);
  }
  bool number_unsigned(json::number_unsigned_t n) {
    return scalar(Token{.kind = TokenKind::Unsigned, .unsigned_integer = n}, true);
  }
  bool number_float(json::number_float_t d, const json::string_t& spelling) {
    return scalar(Token{.kind = TokenKind::Float, .number = d, .text = spelling}, true);
  }
  // The text is moved out of the lexer's buffer, which the SAX interface allows as it passes a
  // mutable reference.
  bool string(json::string_t& s) { return scalar(Token{.kind = TokenKind::String, .text = std::move(s)}, false); }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }
  bool key(json::string_t& s) {
    tokens_.push_back(Token{.kind = TokenKind::Key, .text = std::move(s), .position = cursor_->now});
    return true;
  }
  bool start_object(std::size_t) { return open(TokenKind::BeginObject); }
  bool end_object() { return close(TokenKind::EndObject); }
  bool start_array(std::size_t) { return open(TokenKind::BeginArray); }
  bool end_array() { return close(TokenKind::EndArray); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Once the outermost value is closed, a parse error can come just from what follows it, as
    // with the 2 in "1 2".
    if (complete_) return fail("trailing characters");
    // Id 406 is nlohmann's out_of_range for a number too large for a double, such as 1e999.
    if (ex.id == 406) {
      // Raised after the lexer has looked one byte past the number.
      if (!cursor_->at_end) cursor_->now = cursor_->before;
      return fail("number out of range");
    }
    return fail(syntax_reason(ex.what()));
  }

  std::vector<Token> take() && { return std::move(tokens_); }
  std::optional<Error>& error() { return error_; }

 private:
  bool scalar(Token t, bool looked_ahead) {
    // In "[12]" the lexer has already consumed the "]" when the 12 arrives, so column 3 is taken
    // from `before`. In a bare "12" it met the end of input instead, and `now` is still column 2.
    t.position = looked_ahead && !cursor_->at_end ? cursor_->before : cursor_->now;
    tokens_.push_back(std::move(t));
    // At depth 0 a scalar is the whole document.
    if (depth_ == 0) complete_ = true;
    return true;
  }
  bool open(TokenKind kind) {
    // Counted before the check, so 128 nested containers pass and the 129th fails. Skipped values
    // are bounded too, since this runs before a codec sees a token.
    if (++depth_ > MAX_DEPTH) return fail("recursion limit exceeded");
    tokens_.push_back(Token{.kind = kind, .position = cursor_->now});
    return true;
  }
  bool close(TokenKind kind) {
    --depth_;
    tokens_.push_back(Token{.kind = kind, .position = cursor_->now});
    if (depth_ == 0) complete_ = true;
    return true;
  }
  bool fail(std::string reason) {
    // The first reason wins; a later report cannot replace it.
    if (!error_) error_ = Error::from(ReadError(std::move(reason), cursor_->now));
    return false;
  }

  Cursor* cursor_;
  std::vector<Token> tokens_;
  std::size_t depth_ = 0;
  bool complete_ = false;
  std::optional<Error> error_;
};

// ---- writing ----------------------------------------------------------------

// Lays out shortest digits the way the peers do: plain decimals for moderate
// exponents ("3.0", "0.0001", "1000000000000000.0"), otherwise "1e21",
// "1.5e-7".
std::string lay_out(std::string_view scientific, int max_plain) {
  // scientific is like "-1.2345e+21" or "0e+00"
  std::string out;
  // Collects the digits without sign and point: "-1.2345e+21" gives "12345", with the minus
  // already in `out`.
  std::size_t i = 0;
  if (scientific[0] == '-') {
    out += '-';
    i = 1;
  }
  auto e = scientific.find('e');
  std::string digits;
  for (std::size_t j = i; j < e; ++j) {
    if (scientific[j] != '.') digits += scientific[j];
  }
  int exp10 = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over.
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0),
                  scientific.data() + scientific.size(), exp10);
  // value = 0.digits * 10^kk
  const int length = static_cast<int>(digits.size());
  // kk is where the decimal point falls, counted from the first digit, and k is how many zeros are
  // needed to reach it. For 1.2345e+21, kk is 22 and k is 17.
  const int kk = exp10 + 1;
  const int k = kk - length;
  // Integral values. "3e+00" has kk 1 and k 0 and becomes "3.0"; with max_plain 16, 1e15 has kk 16
  // and stays plain, while 1e16 has kk 17 and falls through to "1e16".
  if (k >= 0 && kk <= max_plain) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// A template so that to_chars sees the real type: the shortest digits that restore a float 0.1 are
// "1", while the same value widened to double would need many more. Infinities and NaN have no
// JSON form and become null.
template <class F>
std::string format_shortest(F value, int max_plain) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return lay_out(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), max_plain);
}

void write_escaped(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A length of 0 marks a byte that starts no valid sequence. Just that byte is replaced, and
      // scanning resumes at the next one, so valid text after it survives.
      std::size_t n = utf8::sequence_length(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // a byte that is not UTF-8 becomes U+FFFD
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// ---- building a JSON value from tokens ----------------------------------------

nlohmann::json scalar_value(const Token& t) {
  switch (t.kind) {
    case TokenKind::Bool: return t.boolean;
    case TokenKind::Integer: return t.integer;
    case TokenKind::Unsigned: return t.unsigned_integer;
    case TokenKind::Float: return t.number;
    case TokenKind::String: return t.text;
    // Null lands here. Keys and brackets do not reach this function, because
    // Codec<nlohmann::json>::read handles them itself.
    default: return nullptr;
  }
}

}  // namespace

// ---- ReadError ----------------------------------------------------------------

std::string ReadError::message() const {
  if (!position_) return reason_;
  return fmt::format("{} at line {} column {}", reason_, position_->line, position_->column);
}

// ---- Reader -------------------------------------------------------------------

std::string describe(const Token& t) {
  switch (t.kind) {
    case TokenKind::Null: return "null";
    case TokenKind::Bool: return fmt::format("boolean `{}`", t.boolean);
    case TokenKind::Integer: return fmt::format("integer `{}`", t.integer);
    case TokenKind::Unsigned: return fmt::format("integer `{}`", t.unsigned_integer);
    case TokenKind::Float:
      // Tokens from text keep the spelling, so 1.50 is reported as 1.50. Tokens from an nlohmann
      // value have none and are formatted.
      return fmt::format("floating point `{}`", t.text.empty() ? format_double(t.number) : t.text);
    case TokenKind::String:
    case TokenKind::Key: return "string";
    case TokenKind::BeginArray:
    case TokenKind::EndArray: return "sequence";
    case TokenKind::BeginObject:
    case TokenKind::EndObject: return "map";
  }
  return "value";
}

Error Reader::fail(std::string reason) const {
  std::optional<Position> pos;
  // The bound check covers an empty token list. The last token taken gives the place, so a missing
  // field, found after the closing brace was taken, is reported at that brace.
  if (with_positions_ && last_ < tokens_.size()) pos = tokens_[last_].position;
  return Error::from(ReadError(std::move(reason), pos));
}

Error Reader::invalid_type(const Token& found, std::string_view expected) const {
  return fail(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

Error Reader::invalid_value(const Token& found, std::string_view expected) const {
  return fail(fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

// Must be called at the start of a value, not at a closing token, as depth is unsigned. A scalar
// ends the loop after one token; for {"a":[1]} depth runs 1, 1, 2, 2, 1, 0, with keys passing
// through uncounted.
void Reader::skip_value() {
  std::size_t depth = 0;
  do {
    switch (next().kind) {
      case TokenKind::BeginArray:
      case TokenKind::BeginObject: ++depth; break;
      case TokenKind::EndArray:
      case TokenKind::EndObject: --depth; break;
      default: break;
    }
  } while (depth > 0);
}

Result<std::string> Reader::string(std::string_view expected) {
  const Token& t = next();
  if (t.kind != TokenKind::String) return invalid_type(t, expected);
  return t.text;
}

// ---- built-in codecs -----------------------------------------------------------

Result<bool> Codec<bool>::read(Reader& r) {
  const Token& t = r.next();
  if (t.kind != TokenKind::Bool) return r.invalid_type(t, "a boolean");
  return t.boolean;
}

Result<float> Codec<float>::read(Reader& r) {
  double d = TRY(detail::read_double(r, "f32"));
  auto f = static_cast<float>(d);
  // A double beyond the float range, such as 1e39, turns infinite in the cast. read_double took
  // exactly one token, so last() is still that number.
  if (!std::isfinite(f)) return r.invalid_value(r.last(), "f32");
  return f;
}

// The readers' reasons name what was wrong, never the text itself.
Result<Instant> Codec<Instant>::read(Reader& r) {
  std::string text = TRY(r.string("an RFC 3339 timestamp"));
  auto parsed = parse_rfc3339(text);
  // The string token was the last one taken, so the error points at the timestamp although parsing
  // happens afterwards.
  if (!parsed) return r.fail(parsed.error().full());
  return *parsed;
}
void Codec<Instant>::write(Writer& w, const Instant& v) { w.string(to_rfc3339_z(v)); }

Result<Date> Codec<Date>::read(Reader& r) {
  std::string text = TRY(r.string("a date YYYY-MM-DD"));
  auto parsed = parse_date(text);
  if (!parsed) return r.fail(parsed.error().full());
  return *parsed;
}
void Codec<Date>::write(Writer& w, const Date& v) { w.string(to_date_text(v)); }

Result<Uuid> Codec<Uuid>::read(Reader& r) {
  std::string text = TRY(r.string("a formatted UUID string"));
  auto parsed = Uuid::parse(text);
  if (!parsed) return r.fail("UUID parsing failed: " + parsed.error().full());
  return *parsed;
}
void Codec<Uuid>::write(Writer& w, const Uuid& v) { w.string(v.to_string()); }

namespace detail {

// Expects min <= 0 <= max. A number written with a fraction or exponent, even 5.0, is a Float
// token and fails as a wrong kind, here and in read_unsigned.
Result<int64_t> read_signed(Reader& r, int64_t min, int64_t max, std::string_view expected) {
  const Token& t = r.next();
  if (t.kind == TokenKind::Integer) {
    if (t.integer < min || t.integer > max) return r.invalid_value(t, expected);
    return t.integer;
  }
  if (t.kind == TokenKind::Unsigned) {
    // Compared as unsigned, so a value above the int64 range is refused before the cast below
    // could turn it negative. For i8, 200 exceeds 127 and fails. The lower bound needs no check,
    // as the token cannot be negative.
    if (t.unsigned_integer > static_cast<uint64_t>(max)) return r.invalid_value(t, expected);
    return static_cast<int64_t>(t.unsigned_integer);
  }
  return r.invalid_type(t, expected);
}

Result<uint64_t> read_unsigned(Reader& r, uint64_t max, std::string_view expected) {
  const Token& t = r.next();
  if (t.kind == TokenKind::Unsigned) {
    if (t.unsigned_integer > max) return r.invalid_value(t, expected);
    return t.unsigned_integer;
  }
  if (t.kind == TokenKind::Integer) return r.invalid_value(t, expected);
  return r.invalid_type(t, expected);
}

Result<double> read_double(Reader& r, std::string_view expected) {
  const Token& t = r.next();
  switch (t.kind) {
    // Integers are accepted for floating-point fields; beyond 2^53 the nearest double is returned.
    case TokenKind::Integer: return static_cast<double>(t.integer);
    case TokenKind::Unsigned: return static_cast<double>(t.unsigned_integer);
    case TokenKind::Float:
      // Text cannot bring a non-finite number this far, since the lexer stage fails with "number
      // out of range", but an nlohmann value built in code can hold one.
      if (!std::isfinite(t.number)) return r.invalid_value(t, expected);
      return t.number;
    default: return r.invalid_type(t, expected);
  }
}

std::string unknown_variant(std::string_view text, std::span<const std::string_view> known) {
  std::string out = fmt::format("unknown variant `{}`, ", text);
  if (known.empty()) return out + "there are no variants";
  if (known.size() == 1) return out + fmt::format("expected `{}`", known[0]);
  if (known.size() == 2) return out + fmt::format("expected `{}` or `{}`", known[0], known[1]);
  out += "expected one of ";
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", known[i]);
  }
  return out;
}

// Returns the index into `known`, which Codec<E> casts straight to the enumeration; the order of
// the texts therefore has to match the values 0..N-1. Matching is exact, case included.
Result<std::size_t> read_variant(Reader& r, std::span<const std::string_view> known) {
  const Token& t = r.next();
  if (t.kind != TokenKind::String) return r.fail("expected value");
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (known[i] == t.text) return i;
  }
  return r.fail(unknown_variant(t.text, known));
}

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string invalid_length(std::size_t got, std::string_view name, std::size_t want) {
  return fmt::format("invalid length {}, expected struct {} with {} elements", got, name, want);
}

// The first NUL byte outside a string, or npos.
std::size_t nul_outside_string(std::string_view text) {
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // The byte after a backslash is passed over, so the \" in "a\"b" does not close the string.
      // A NUL inside a string is left to the lexer, which refuses it as a control character.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '\0') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Where the lexer would stand after reading the byte at `index`.
Position position_at(std::string_view text, std::size_t index) {
  Position at{1, 0};
  for (std::size_t i = 0; i <= index; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      at.column = 0;
    } else {
      ++at.column;
    }
  }
  return at;
}

Result<std::vector<Token>> tokenize(std::string_view text) {
  // nlohmann skips a byte order mark; nothing but white space may surround
  // the value here.
  if (text.starts_with("\xEF\xBB\xBF")) return Error::from(ReadError("expected value", Position{1, 1}));
  // nlohmann's lexer takes a NUL byte for the end of the input, so whatever
  // follows one would pass unread.
  if (std::size_t nul = nul_outside_string(text); nul != std::string_view::npos) {
    // The part before the NUL is read first, so that an error in it is reported instead. This
    // recurses once at most, because that part has no NUL outside a string.
    TRY(tokenize(text.substr(0, nul)));
    return Error::from(ReadError("trailing characters", position_at(text, nul)));
  }
  Cursor cursor;
  TokenSink sink(&cursor);
  CountingIterator first(text.data(), &cursor);
  CountingIterator last(text.data() + text.size(), &cursor);
  bool ok = false;
  try {
    // The two flags demand that the whole input is consumed and keep comments an error.
    ok = nlohmann::json::sax_parse(first, last, &sink, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    // The SAX parser reports through parse_error; nothing else should throw.
    return Error::from(ReadError(e.what(), cursor.now));
  }
  // Checked before `ok`, which is also false when the sink stopped the parser; the sink's error
  // holds the precise reason and place.
  if (sink.error()) return std::move(*sink.error());
  if (!ok) return Error::from(ReadError("invalid JSON", cursor.now));
  return std::move(sink).take();
}

Result<std::vector<Token>> tokenize(const nlohmann::json& value) {
  using json = nlohmann::json;
  std::vector<Token> out;
  // An explicit stack: a value built elsewhere may be nested arbitrarily deep.
  struct Frame {
    // Points into the caller's value, which must stay alive and unchanged during the walk.
    const json* node;
    json::const_iterator it;
  };
  std::vector<Frame> stack;
  auto fail_deep = [] { return Error::from(ReadError("recursion limit exceeded", std::nullopt)); };
  auto push_value = [&](const json& v) -> bool {
    switch (v.type()) {
      case json::value_t::object:
        out.push_back(Token{.kind = TokenKind::BeginObject});
        stack.push_back({&v, v.begin()});
        // The frame is already pushed when the size is tested, so the limit matches the text path:
        // 128 levels pass, the 129th fails.
        return stack.size() <= MAX_DEPTH;
      case json::value_t::array:
        out.push_back(Token{.kind = TokenKind::BeginArray});
        stack.push_back({&v, v.begin()});
        return stack.size() <= MAX_DEPTH;
      case json::value_t::boolean: out.push_back(Token{.kind = TokenKind::Bool, .boolean = v.get<bool>()}); break;
      case json::value_t::number_integer:
        out.push_back(Token{.kind = TokenKind::Integer, .integer = v.get<int64_t>()});
        break;
      case json::value_t::number_unsigned:
        out.push_back(Token{.kind = TokenKind::Unsigned, .unsigned_integer = v.get<uint64_t>()});
        break;
      case json::value_t::number_float:
        out.push_back(Token{.kind = TokenKind::Float, .number = v.get<double>()});
        break;
      case json::value_t::string:
        out.push_back(Token{.kind = TokenKind::String, .text = v.get_ref<const std::string&>()});
        break;
      // Kinds without a JSON text become null, just as Writer::value writes them.
      case json::value_t::null:
      case json::value_t::discarded:
      case json::value_t::binary: out.push_back(Token{.kind = TokenKind::Null}); break;
    }
    return true;
  };
  if (!push_value(value)) return fail_deep();
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.it == top.node->end()) {
      out.push_back(Token{.kind = top.node->is_object() ? TokenKind::EndObject : TokenKind::EndArray});
      stack.pop_back();
      continue;
    }
    // Advance and copy the iterator before push_value: it may grow the stack, which would leave
    // `top` dangling.
    auto it = top.it++;
    // The key goes out ahead of its value, the order in which the text path emits them and the
    // codecs read them.
    if (top.node->is_object()) out.push_back(Token{.kind = TokenKind::Key, .text = it.key()});
    if (!push_value(*it)) return fail_deep();
  }
  return out;
}

nlohmann::json parse_written(const std::string& text) {
  // With exceptions switched off, a failed parse returns a discarded value instead of throwing.
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace detail

Result<nlohmann::json> Codec<nlohmann::json>::read(Reader& r) {
  // Nesting is bounded by the tokenizer, so the stack is too.
  std::vector<nlohmann::json> stack;
  // Keys still waiting for their value, innermost last. For {"a":{"b":1}} it holds a, then a and
  // b; placing the 1 removes b, and closing the inner object removes a.
  std::vector<std::string> keys;
  nlohmann::json result;
  auto place = [&](nlohmann::json v) {
    if (stack.empty()) {
      result = std::move(v);
      return;
    }
    auto& top = stack.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
    } else {
      top[keys.back()] = std::move(v);  // a repeated key keeps its last value
      keys.pop_back();
    }
  };
  do {
    const Token& t = r.next();
    switch (t.kind) {
      case TokenKind::BeginObject: stack.emplace_back(nlohmann::json::object()); break;
      case TokenKind::BeginArray: stack.emplace_back(nlohmann::json::array()); break;
      case TokenKind::Key: keys.push_back(t.text); break;
      case TokenKind::EndObject:
      case TokenKind::EndArray: {
        // The finished container leaves the stack before place() runs, so that place() finds its
        // parent on top, or an empty stack when it was the outermost value.
        nlohmann::json done = std::move(stack.back());
        stack.pop_back();
        place(std::move(done));
        break;
      }
      default: place(scalar_value(t)); break;
    }
  } while (!stack.empty());
  return result;
}

// ---- Writer -------------------------------------------------------------------

std::string format_double(double d) { return format_shortest(d, 16); }
std::string format_float(float f) { return format_shortest(f, 16); }

void Writer::integer(int64_t n) { out_ += std::to_string(n); }
void Writer::unsigned_integer(uint64_t n) { out_ += std::to_string(n); }
void Writer::number(double d) { out_ += format_double(d); }
void Writer::number(float f) { out_ += format_float(f); }
void Writer::string(std::string_view text) { write_escaped(out_, text); }

// Containers recurse, and scalars go through the same methods the codecs use, so a number inside a
// free-form value gets the same text as one in a double field.
void Writer::value(const nlohmann::json& v) {
  using json = nlohmann::json;
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
    case json::value_t::binary: null(); return;
    case json::value_t::boolean: boolean(v.get<bool>()); return;
    case json::value_t::number_integer: integer(v.get<int64_t>()); return;
    case json::value_t::number_unsigned: unsigned_integer(v.get<uint64_t>()); return;
    case json::value_t::number_float: number(v.get<double>()); return;
    case json::value_t::string: string(v.get_ref<const std::string&>()); return;
    case json::value_t::array: {
      raw("[");
      bool first = true;
      for (const auto& e : v) {
        if (!first) raw(",");
        first = false;
        value(e);
      }
      raw("]");
      return;
    }
    case json::value_t::object: {
      raw("{");
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) raw(",");
        first = false;
        string(it.key());
        raw(":");
        value(it.value());
      }
      raw("}");
      return;
    }
  }
}

}  // namespace support::json
