// The strict JSON record layer.
//
// A record describes itself once, with `json_record(support::json::tag<T>)`
// found by argument-dependent lookup in the record's namespace:
//
//   constexpr auto json_record(support::json::tag<Card>) {
//     using support::json::field;
//     return support::json::record<Card>("Card",
//         field("accepted_answers", &Card::accepted_answers),
//         field("deleted_at", &Card::deleted_at), ...);
//   }
//
// and an enumeration its texts once, in declaration order (values 0..N-1):
//
//   constexpr auto json_enum(support::json::tag<CardStatus>) {
//     return support::json::texts<CardStatus>("learning", "later", "known");
//   }
//
// That one description drives the reader, the writer and the display text.
// Other kinds plug in by specialising `support::json::Codec<T>`.
//
// Reading is strict: duplicate known keys, missing required keys, wrong kinds,
// out-of-range numbers, invalid UTF-8, nesting deeper than 128 and anything
// after the value fail. Messages never quote the content of a text value
// (tokens and e-mail addresses pass through here and errors reach logs); only
// "unknown variant" quotes the text it did not know.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace support::json {

// Values nested deeper than this fail to read, skipped values included.
inline constexpr std::size_t MAX_DEPTH = 128;

struct Position {
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // bytes consumed on the line
  bool operator==(const Position&) const = default;
};

// The one error of every read. Its message is the reason, followed by
// " at line L column C" when the input was text.
class ReadError final : public Cause {
 public:
  ReadError(std::string reason, std::optional<Position> position)
      : reason_(std::move(reason)), position_(position) {}
  [[nodiscard]] std::string message() const override;
  [[nodiscard]] const std::string& reason() const { return reason_; }
  [[nodiscard]] const std::optional<Position>& position() const { return position_; }

 private:
  std::string reason_;
  std::optional<Position> position_;
};

template <class T>
struct tag {};

// ---- tokens and the reader ------------------------------------------------

enum class TokenKind : uint8_t {
  Null,
  Bool,
  Integer,   // negative integer (int64)
  Unsigned,  // non-negative integer (uint64)
  Float,     // a number with fraction or exponent, or beyond 64 bits
  String,
  Key,
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
};

struct Token {
  TokenKind kind = TokenKind::Null;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  double number = 0;
  std::string text;  // a string or key; the spelling of a float
  Position position;
};

// A pull reader over the tokens of exactly one well-formed JSON value.
class Reader {
 public:
  Reader(std::vector<Token> tokens, bool with_positions)
      : tokens_(std::move(tokens)), with_positions_(with_positions) {}

  [[nodiscard]] const Token& peek() const { return tokens_[next_]; }
  const Token& next() {
    last_ = next_;
    return tokens_[next_++];
  }
  // The last token taken.
  [[nodiscard]] const Token& last() const { return tokens_[last_]; }

  // An error at the last token taken.
  [[nodiscard]] Error fail(std::string reason) const;
  // "invalid type: <what found is>, expected <expected>"
  [[nodiscard]] Error invalid_type(const Token& found, std::string_view expected) const;
  // "invalid value: <what found is>, expected <expected>"
  [[nodiscard]] Error invalid_value(const Token& found, std::string_view expected) const;

  // Takes the next value whole, whatever it is.
  void skip_value();
  // The next value as text, or a wrong-kind failure naming `expected`.
  Result<std::string> string(std::string_view expected = "a string");

 private:
  std::vector<Token> tokens_;
  std::size_t next_ = 0;
  std::size_t last_ = 0;
  bool with_positions_;
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string",
// "sequence", "map": never the content of a text.
std::string describe(const Token& token);

// ---- the writer -------------------------------------------------------------

class Writer {
 public:
  void raw(std::string_view text) { out_ += text; }
  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void integer(int64_t n);
  void unsigned_integer(uint64_t n);
  // Shortest text that reads back as the same value, "3.0" for integral
  // values, null when not finite.
  void number(double d);
  void number(float f);
  void string(std::string_view text);
  void value(const nlohmann::json& v);

  [[nodiscard]] std::string take() && { return std::move(out_); }

 private:
  std::string out_;
};

// The writer's float texts, exposed for other writers of the same forms.
std::string format_double(double d);
std::string format_float(float f);

// ---- codecs -----------------------------------------------------------------

// One specialisation per value kind:
//   static Result<T> read(Reader&);
//   static void write(Writer&, const T&);
template <class T>
struct Codec;

template <class T>
concept Readable = requires(Reader& r) {
  { Codec<T>::read(r) } -> std::same_as<Result<T>>;
};
template <class T>
concept Writable = requires(Writer& w, const T& v) { Codec<T>::write(w, v); };

template <>
struct Codec<bool> {
  static Result<bool> read(Reader& r);
  static void write(Writer& w, bool v) { w.boolean(v); }
};

namespace detail {
Result<int64_t> read_signed(Reader& r, int64_t min, int64_t max, std::string_view expected);
Result<uint64_t> read_unsigned(Reader& r, uint64_t max, std::string_view expected);
Result<double> read_double(Reader& r, std::string_view expected);

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
struct Codec<I> {
  static Result<I> read(Reader& r) {
    if constexpr (std::is_signed_v<I>) {
      auto v = TRY(detail::read_signed(r, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                       detail::integer_name<I>()));
      return static_cast<I>(v);
    } else {
      auto v = TRY(detail::read_unsigned(r, std::numeric_limits<I>::max(), detail::integer_name<I>()));
      return static_cast<I>(v);
    }
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.integer(v);
    } else {
      w.unsigned_integer(v);
    }
  }
};

template <>
struct Codec<double> {
  static Result<double> read(Reader& r) { return detail::read_double(r, "f64"); }
  static void write(Writer& w, double v) { w.number(v); }
};

template <>
struct Codec<float> {
  static Result<float> read(Reader& r);
  static void write(Writer& w, float v) { w.number(v); }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(Reader& r) { return r.string(); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

// Any JSON value; objects keep one entry per key (the last), in byte order.
template <>
struct Codec<nlohmann::json> {
  static Result<nlohmann::json> read(Reader& r);
  static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
};

// null reads as absent and absent writes as null; records decide by their
// presence words whether an absent value is written at all.
template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(Reader& r) {
    if (r.peek().kind == TokenKind::Null) {
      r.next();
      return std::optional<T>();
    }
    return std::optional<T>(TRY(Codec<T>::read(r)));
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(Reader& r) {
    const Token& t = r.next();
    if (t.kind != TokenKind::BeginArray) return r.invalid_type(t, "a sequence");
    std::vector<T> out;
    while (r.peek().kind != TokenKind::EndArray) out.push_back(TRY(Codec<T>::read(r)));
    r.next();
    return out;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.raw("[");
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) w.raw(",");
      Codec<T>::write(w, v[i]);
    }
    w.raw("]");
  }
};

// A key given twice keeps its last value; written in byte order of the keys.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(Reader& r) {
    const Token& t = r.next();
    if (t.kind != TokenKind::BeginObject) return r.invalid_type(t, "a map");
    std::map<std::string, T> out;
    while (r.peek().kind != TokenKind::EndObject) {
      std::string key = r.next().text;
      out.insert_or_assign(std::move(key), TRY(Codec<T>::read(r)));
    }
    r.next();
    return out;
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.raw("{");
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) w.raw(",");
      first = false;
      w.string(key);
      w.raw(":");
      Codec<T>::write(w, value);
    }
    w.raw("}");
  }
};

// RFC 3339 text with any offset; written in UTC with "Z" (0, 3, 6 or 9 digits).
template <>
struct Codec<Instant> {
  static Result<Instant> read(Reader& r);
  static void write(Writer& w, const Instant& v);
};

// "YYYY-MM-DD", a real date.
template <>
struct Codec<Date> {
  static Result<Date> read(Reader& r);
  static void write(Writer& w, const Date& v);
};

// Any of the UUID text forms; written lower-case hyphenated.
template <>
struct Codec<Uuid> {
  static Result<Uuid> read(Reader& r);
  static void write(Writer& w, const Uuid& v);
};

// ---- enumerations -----------------------------------------------------------

template <class E, std::size_t N>
struct EnumTexts {
  std::array<std::string_view, N> texts;
};

// The texts of enumeration E in declaration order; E's values are 0..N-1.
template <class E, class... S>
constexpr EnumTexts<E, sizeof...(S)> texts(S... s) {
  static_assert(std::is_enum_v<E>);
  return {{std::string_view(s)...}};
}

template <class E>
concept Enumerated = std::is_enum_v<E> && requires { json_enum(tag<E>{}); };

template <Enumerated E>
inline constexpr auto enum_texts_of = json_enum(tag<E>{}).texts;

// The display and wire text of an enumeration value.
template <Enumerated E>
constexpr std::string_view enum_text(E e) {
  const auto& t = enum_texts_of<E>;
  auto i = static_cast<std::size_t>(e);
  return i < t.size() ? t[i] : std::string_view();
}

template <Enumerated E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  const auto& t = enum_texts_of<E>;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

namespace detail {
// "unknown variant `x`, expected one of `a`, `b`, `c`" and its short forms.
std::string unknown_variant(std::string_view text, std::span<const std::string_view> known);
Result<std::size_t> read_variant(Reader& r, std::span<const std::string_view> known);
}  // namespace detail

template <Enumerated E>
struct Codec<E> {
  static Result<E> read(Reader& r) {
    return static_cast<E>(TRY(detail::read_variant(r, enum_texts_of<E>)));
  }
  static void write(Writer& w, E v) { w.string(enum_text(v)); }
};

// ---- records ----------------------------------------------------------------

enum class Presence {
  Required,         // must be present; always written
  Optional,         // missing or null reads as absent; absent is not written
  OptionalNull,     // as Optional, but absent is written as null
  DefaultsToEmpty,  // missing reads as empty, null fails; empty is not written
};

template <Presence P>
struct PresenceWord {};
inline constexpr PresenceWord<Presence::Required> required{};
inline constexpr PresenceWord<Presence::Optional> omitted_when_absent{};
inline constexpr PresenceWord<Presence::OptionalNull> null_when_absent{};
inline constexpr PresenceWord<Presence::DefaultsToEmpty> defaults_to_empty{};

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace detail

template <class T, class M, Presence P>
struct Field {
  using member_type = M;
  static constexpr Presence presence = P;
  std::string_view key;
  M T::*member;
};

// A field; a std::optional member is Optional, any other Required.
template <class T, class M>
constexpr auto field(std::string_view key, M T::*member) {
  constexpr Presence p = detail::is_optional<M> ? Presence::Optional : Presence::Required;
  return Field<T, M, p>{key, member};
}
template <class T, class M, Presence P>
constexpr auto field(std::string_view key, M T::*member, PresenceWord<P>) {
  static_assert(P != Presence::Optional || detail::is_optional<M>, "an optional field needs std::optional");
  static_assert(P != Presence::OptionalNull || detail::is_optional<M>, "an optional field needs std::optional");
  static_assert(P != Presence::DefaultsToEmpty || requires(const M& m) { m.empty(); },
                "a defaulted field needs a list");
  return Field<T, M, P>{key, member};
}

template <class T, class... F>
struct RecordDescriptor {
  std::string_view name;
  std::tuple<F...> fields;
  // Also read from a JSON array of the fields' values in declaration order.
  bool from_array = false;

  [[nodiscard]] constexpr RecordDescriptor also_from_array() const {
    RecordDescriptor d = *this;
    d.from_array = true;
    return d;
  }
};

template <class T, class... F>
constexpr RecordDescriptor<T, F...> record(std::string_view name, F... fields) {
  return {name, std::tuple<F...>(fields...)};
}

template <class T>
concept Described = std::is_class_v<T> && requires { json_record(tag<T>{}); };

template <Described T>
inline constexpr auto record_of = json_record(tag<T>{});

namespace detail {
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
std::string invalid_length(std::size_t got, std::string_view name, std::size_t want);

}  // namespace detail

namespace detail {
// The codec of every described record; Codec<T> below is this unless the
// record's header declared its codec compiled elsewhere (SUPPORT_JSON_EXTERN).
template <Described T>
struct RecordCodec {
  static constexpr auto& desc = record_of<T>;
  static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(desc.fields)>>;

  static Result<T> read(Reader& r) {
    const Token& open = r.next();
    if (open.kind == TokenKind::BeginArray && desc.from_array) return read_array(r);
    if (open.kind != TokenKind::BeginObject) {
      return r.invalid_type(open, "struct " + std::string(desc.name));
    }
    T out{};
    std::array<bool, N> seen{};
    while (r.peek().kind != TokenKind::EndObject) {
      const Token& key = r.next();
      std::optional<Result<void>> done;
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (!done && f.key == key.text) {
                    if (seen[index]) {
                      done = Result<void>(r.fail(detail::duplicate_field(f.key)));
                    } else {
                      seen[index] = true;
                      done = read_field(r, out, f);
                    }
                  }
                  ++index;
                }(),
                ...);
          },
          desc.fields);
      if (!done) {
        r.skip_value();
      } else if (!done->has_value()) {
        return std::move(*done).error();
      }
    }
    r.next();
    std::optional<Error> missing;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using Fd = std::remove_cvref_t<decltype(f)>;
                if (!missing && !seen[index] && Fd::presence == Presence::Required) {
                  missing = r.fail(detail::missing_field(f.key));
                }
                ++index;
              }(),
              ...);
        },
        desc.fields);
    if (missing) return std::move(*missing);
    return out;
  }

  static void write(Writer& w, const T& v) {
    w.raw("{");
    bool first = true;
    std::apply([&](const auto&... f) { (write_field(w, v, f, first), ...); }, desc.fields);
    w.raw("}");
  }

 private:
  template <class F>
  static Result<void> read_field(Reader& r, T& out, const F& f) {
    using M = typename F::member_type;
    out.*(f.member) = TRY(Codec<M>::read(r));
    return ok();
  }

  template <class F>
  static void write_field(Writer& w, const T& v, const F& f, bool& first) {
    using M = typename F::member_type;
    const M& m = v.*(f.member);
    if constexpr (F::presence == Presence::Optional) {
      if (!m) return;
    } else if constexpr (F::presence == Presence::DefaultsToEmpty) {
      if (m.empty()) return;
    }
    if (!first) w.raw(",");
    first = false;
    w.string(f.key);
    w.raw(":");
    Codec<M>::write(w, m);
  }

  static Result<T> read_array(Reader& r) {
    T out{};
    std::size_t count = 0;
    std::optional<Error> failed;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (failed) return;
                if (r.peek().kind == TokenKind::EndArray) {
                  r.next();
                  failed = r.fail(detail::invalid_length(count, desc.name, N));
                  return;
                }
                if (auto res = read_field(r, out, f); !res) failed = std::move(res).error();
                ++count;
              }(),
              ...);
        },
        desc.fields);
    if (failed) return std::move(*failed);
    if (r.peek().kind != TokenKind::EndArray) {
      std::size_t got = count;
      while (r.peek().kind != TokenKind::EndArray) {
        r.skip_value();
        ++got;
      }
      r.next();
      return r.fail(detail::invalid_length(got, desc.name, N));
    }
    r.next();
    return out;
  }
};
}  // namespace detail

template <Described T>
struct Codec<T> : detail::RecordCodec<T> {};

// ---- entry points -----------------------------------------------------------

namespace detail {
// The tokens of one JSON value in text, or the failure with its position.
Result<std::vector<Token>> tokenize(std::string_view text);
// The tokens of an already parsed value (no positions).
Result<std::vector<Token>> tokenize(const nlohmann::json& value);
nlohmann::json parse_written(const std::string& text);
}  // namespace detail

template <Readable T>
Result<T> read(std::string_view text) {
  Reader r(TRY(detail::tokenize(text)), true);
  return Codec<T>::read(r);
}

template <Readable T>
Result<T> read_bytes(std::span<const uint8_t> bytes) {
  return read<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

template <Readable T>
Result<T> read_bytes(std::span<const std::byte> bytes) {
  return read<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

template <Readable T>
Result<T> from_value(const nlohmann::json& value) {
  Reader r(TRY(detail::tokenize(value)), false);
  return Codec<T>::read(r);
}

// Compact JSON text: no white space, record keys in declaration order.
template <Writable T>
std::string write(const T& value) {
  Writer w;
  Codec<T>::write(w, value);
  return std::move(w).take();
}

// The written form as a JSON value; its objects hold their keys in byte order.
template <Writable T>
nlohmann::json to_value(const T& value) {
  return detail::parse_written(write(value));
}

}  // namespace support::json

// A record's codec and entry points compiled once, in one source file, and
// called from everywhere else: expanding a nested record's codec in every file
// that reads it costs more than all the rest of such a file. In the record's
// header, after its json_record and outside any namespace:
//   SUPPORT_JSON_EXTERN(zintral::api::types::Card)
// and in exactly one source file, outside any namespace:
//   SUPPORT_JSON_INSTANTIATE(zintral::api::types::Card)
#define SUPPORT_JSON_EXTERN(...)                                               \
  template <>                                                                  \
  struct support::json::Codec<__VA_ARGS__> {                                   \
    static support::Result<__VA_ARGS__> read(support::json::Reader& r);        \
    static void write(support::json::Writer& w, const __VA_ARGS__& v);         \
  };                                                                           \
  SUPPORT_JSON_ENTRY_POINTS_(extern template, __VA_ARGS__)

#define SUPPORT_JSON_INSTANTIATE(...)                                                             \
  support::Result<__VA_ARGS__> support::json::Codec<__VA_ARGS__>::read(support::json::Reader& r) { \
    return support::json::detail::RecordCodec<__VA_ARGS__>::read(r);                              \
  }                                                                                               \
  void support::json::Codec<__VA_ARGS__>::write(support::json::Writer& w, const __VA_ARGS__& v) { \
    support::json::detail::RecordCodec<__VA_ARGS__>::write(w, v);                                 \
  }                                                                                               \
  SUPPORT_JSON_ENTRY_POINTS_(template, __VA_ARGS__)

#define SUPPORT_JSON_ENTRY_POINTS_(kw, T)                                         \
  kw support::Result<T> support::json::read<T>(std::string_view);                 \
  kw support::Result<T> support::json::read_bytes<T>(std::span<const uint8_t>);   \
  kw support::Result<T> support::json::read_bytes<T>(std::span<const std::byte>); \
  kw support::Result<T> support::json::from_value<T>(const nlohmann::json&);      \
  SUPPORT_JSON_WRITER_ENTRY_POINTS_(kw, T)

// The same for a record that is only written (a field of it has no reader).
#define SUPPORT_JSON_EXTERN_WRITE_ONLY(...)                                    \
  template <>                                                                  \
  struct support::json::Codec<__VA_ARGS__> {                                   \
    static void write(support::json::Writer& w, const __VA_ARGS__& v);         \
  };                                                                           \
  SUPPORT_JSON_WRITER_ENTRY_POINTS_(extern template, __VA_ARGS__)

#define SUPPORT_JSON_INSTANTIATE_WRITE_ONLY(...)                                                  \
  void support::json::Codec<__VA_ARGS__>::write(support::json::Writer& w, const __VA_ARGS__& v) { \
    support::json::detail::RecordCodec<__VA_ARGS__>::write(w, v);                                 \
  }                                                                                               \
  SUPPORT_JSON_WRITER_ENTRY_POINTS_(template, __VA_ARGS__)

#define SUPPORT_JSON_WRITER_ENTRY_POINTS_(kw, T)          \
  kw std::string support::json::write<T>(const T&);       \
  kw nlohmann::json support::json::to_value<T>(const T&)
