/*
 * Pins down the exact texts and values that the JSON reader and writer produce. Sample enums and
 * records in namespace probe describe themselves through json_enum and json_record; the tests push
 * JSON into them through read, read_bytes or from_value and back out through write or to_value.
 * Failures are compared as whole messages, usually with line and column, so a mere change of
 * wording in the reader shows up here. The larger tests walk a table of cases with a trace that
 * names the case, and no test leaves state behind for another.
 */
#include "support/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace probe {

enum class Color { Red, Green, Blue };
// The tag<Color> argument makes probe an associated namespace, so an unqualified call finds this
// overload by argument-dependent lookup; it has to stay in the enum's own namespace. The texts
// stand in the order of the enumerators: Blue comes third and is expected to read and write as
// "blue". Keep the two lists in step.
constexpr auto json_enum(support::json::tag<Color>) {
  return support::json::texts<Color>("red", "green", "blue");
}
enum class Lang { Eng, Jpn };
// Two texts here against three above, because the error wording differs: two are joined as "`eng`
// or `jpn`", three are listed after "one of".
constexpr auto json_enum(support::json::tag<Lang>) { return support::json::texts<Lang>("eng", "jpn"); }

struct Inner {
  // The initial 0 does not make the key optional: {"inner":{}} must fail with "missing field `n`".
  // Only s may be left out or null.
  int32_t n = 0;
  std::optional<std::string> s;
  bool operator==(const Inner&) const = default;
};
constexpr auto json_record(support::json::tag<Inner>) {
  using support::json::field;
  // The quoted record name is what type errors print, as in "expected struct Inner". Without
  // also_from_array, a positional array such as [1,null] is refused.
  return support::json::record<Inner>("Inner", field("n", &Inner::n), field("s", &Inner::s));
}

// Keys deliberately out of alphabetical order: writing follows declaration.
struct Probe {
  // count and name are the two required keys, and count is checked first: "{}" reports `count`,
  // and `name` is reported once count is present.
  int32_t count = 0;
  std::string name;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::optional<Lang> lang;
  std::optional<Color> color;
  std::optional<double> score;
  std::optional<float> weight;
  std::optional<int64_t> big;
  std::optional<uint32_t> small;
  std::optional<bool> flag;
  std::optional<nlohmann::json> extra;
  std::map<std::string, int32_t> counts;
  std::optional<Inner> inner;
  std::optional<support::Instant> at;
  std::optional<support::Date> day;
  std::optional<support::Uuid> uid;
  // Compares member by member, so the round-trip tests can check a whole record at once and a new
  // member joins the comparison by itself.
  bool operator==(const Probe&) const = default;
};
constexpr auto json_record(support::json::tag<Probe>) {
  using support::json::field;
  namespace j = support::json;
  // Three presence rules meet here. A plain optional field is left out when it has no value,
  // null_when_absent writes null instead, and defaults_to_empty accepts a missing key as an empty
  // container and leaves the key out when the container is empty. That last option does not accept
  // null: {"tags":null} is a type error. The order of the fields is the order in which write emits
  // the keys.
  return j::record<Probe>(
      "Probe", field("count", &Probe::count), field("name", &Probe::name),
      field("tags", &Probe::tags, j::defaults_to_empty), field("note", &Probe::note, j::null_when_absent),
      field("lang", &Probe::lang), field("color", &Probe::color), field("score", &Probe::score),
      field("weight", &Probe::weight), field("big", &Probe::big), field("small", &Probe::small),
      field("flag", &Probe::flag), field("extra", &Probe::extra),
      field("counts", &Probe::counts, j::defaults_to_empty), field("inner", &Probe::inner),
      field("at", &Probe::at), field("day", &Probe::day), field("uid", &Probe::uid));
}

// A record that may also come as an array of its values.
struct Triple {
  support::Uuid id;
  Color color = Color::Red;
  std::optional<std::string> notes;
  bool operator==(const Triple&) const = default;
};
constexpr auto json_record(support::json::tag<Triple>) {
  using support::json::field;
  // In the array form values match fields by position, so the order given here decides what each
  // element means: first the id, then the color, then the notes.
  return support::json::record<Triple>("Triple", field("id", &Triple::id), field("color", &Triple::color),
                                       field("notes", &Triple::notes))
      .also_from_array();
}

}  // namespace probe

namespace support::json {
namespace {

using probe::Probe;
using probe::Triple;

// A successful read yields "<read>", which matches no expected message, so input that wrongly
// passes fails the comparison with a readable difference.
std::string error_of(const auto& result) {
  if (result) return "<read>";
  return result.error().full();
}

// nested(3) gives "[[[]]]". The opening bracket at depth n stands in column n, which lets the
// nesting tests predict the error column.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The expected column follows a pattern. A misplaced scalar is reported at its last character: in
// {"count":"1"} the string fills columns 10 to 12 and 12 is reported. A misplaced array is
// reported at its opening bracket, a missing field at the closing brace of its object, and a
// duplicate at the end of the second key.
TEST(JsonRead, ErrorsCarryTheirTextAndPosition) {
  struct Case {
    std::string name;
    std::string input;
    std::string error;
  };
  // Integers are judged by their spelling first: 1.0 and 1e2 are type errors although both are
  // whole numbers, while 2147483648 is an integer one past the int32 maximum and so an "invalid
  // value". A key that held null still counts as seen, hence "duplicate after null". The NUL cases
  // are joined from std::string pieces because a plain literal converted to a string would end at
  // the NUL.
  const Case cases[] = {
      {"missing first required", "{}", "missing field `count` at line 1 column 2"},
      {"missing later required", R"({"count":1})", "missing field `name` at line 1 column 11"},
      {"duplicate", R"({"count":1,"count":1,"name":"n"})", "duplicate field `count` at line 1 column 18"},
      {"duplicate after null", R"({"note":null,"note":"x"})", "duplicate field `note` at line 1 column 19"},
      {"required null is a type error", R"({"count":1,"name":null})",
       "invalid type: null, expected a string at line 1 column 22"},
      {"string for int", R"({"count":"1"})", "invalid type: string, expected i32 at line 1 column 12"},
      {"int for string", R"({"count":1,"name":5})", "invalid type: integer `5`, expected a string at line 1 column 19"},
      {"int32 too big", R"({"count":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 19"},
      {"int32 too small", R"({"count":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 20"},
      {"int32 fraction", R"({"count":1.0})", "invalid type: floating point `1.0`, expected i32 at line 1 column 12"},
      {"int32 exponent", R"({"count":1e2})", "invalid type: floating point `1e2`, expected i32 at line 1 column 12"},
      {"int64 beyond", R"({"big":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {"uint32 negative", R"({"small":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {"float overflow", R"({"score":1e400})", "number out of range at line 1 column 14"},
      {"float32 overflow", R"({"weight":1e39})", "invalid value: floating point `1e39`, expected f32 at line 1 column 14"},
      {"string for float", R"({"score":"1.5"})", "invalid type: string, expected f64 at line 1 column 14"},
      {"bool from int", R"({"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {"enum two texts", R"({"lang":"fra"})", "unknown variant `fra`, expected `eng` or `jpn` at line 1 column 13"},
      {"enum case differs", R"({"color":"Red"})",
       "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 14"},
      {"enum number", R"({"lang":5})", "expected value at line 1 column 9"},
      {"enum boolean", R"({"lang":true})", "expected value at line 1 column 12"},
      {"enum array", R"({"lang":["eng"]})", "expected value at line 1 column 9"},
      {"list null", R"({"tags":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {"list element", R"({"tags":["a",2]})", "invalid type: integer `2`, expected a string at line 1 column 14"},
      {"map null", R"({"counts":null})", "invalid type: null, expected a map at line 1 column 14"},
      {"map array", R"({"counts":[]})", "invalid type: sequence, expected a map at line 1 column 11"},
      {"record from text", R"("a secret")", "invalid type: string, expected struct Probe at line 1 column 10"},
      {"record from array", "[1]", "invalid type: sequence, expected struct Probe at line 1 column 1"},
      {"record from null", "null", "invalid type: null, expected struct Probe at line 1 column 4"},
      {"nested record refuses arrays", R"({"inner":[1,null]})",
       "invalid type: sequence, expected struct Inner at line 1 column 10"},
      {"nested missing", R"({"inner":{}})", "missing field `n` at line 1 column 11"},
      {"trailing value", R"({"count":1,"name":"n"}{})", "trailing characters at line 1 column 23"},
      {"trailing letter", R"({"count":1,"name":"n"} x)", "trailing characters at line 1 column 24"},
      {"trailing number", R"({"count":1,"name":"n"} 5)", "trailing characters at line 1 column 24"},
      {"NUL then a value", std::string(R"({"count":1,"name":"n"})") + '\0' + R"({"count":2,"name":"m"})",
       "trailing characters at line 1 column 23"},
      {"NUL then a letter", std::string(R"({"count":1,"name":"n"})") + "\n" + '\0' + "x",
       "trailing characters at line 2 column 1"},
      {"second line", "{\n  \"count\": \"x\"\n}", "invalid type: string, expected i32 at line 2 column 14"},
      {"timestamp", R"({"at":"2025-03-01T08:15:30+09"})",
       "invalid timestamp: premature end of input at line 1 column 30"},
      {"date", R"({"day":"2025-02-30"})", "invalid date: input is out of range at line 1 column 19"},
      {"uuid", R"({"uid":"nope"})", "UUID parsing failed: invalid uuid: invalid length 4 at line 1 column 13"},
      {"uuid not text", R"({"uid":7})", "invalid type: integer `7`, expected a formatted UUID string at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read<Probe>(c.input);
    EXPECT_EQ(error_of(r), c.error);
    // The ReadError is looked up inside the general error, and its position must exist as data,
    // not just as words in the message. The null check is an ASSERT because the next line
    // dereferences the pointer; a failure there ends the whole test, not just this case.
    if (!r) {
      auto* cause = r.error().find<ReadError>();
      ASSERT_NE(cause, nullptr);
      EXPECT_TRUE(cause->position().has_value());
    }
  }
}

// Text that is not valid JSON is reported as such even when the record rules would fail too: "{}"
// alone lacks `count`, yet "{} // no" is reported for its trailing characters at column 4.
TEST(JsonRead, MalformedTextFailsWithAPosition) {
  struct Case {
    std::string name;
    std::string input;
    std::string error;
  };
  // The position of a NUL decides the message. After a complete value it counts as trailing
  // characters; inside an open array it acts as the end of the input, so the error stays at column
  // 1, the last character before it. Empty input gives column 0 because no character was read.
  const Case cases[] = {
      {"empty", "", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal "
                    "at line 1 column 0"},
      {"unclosed", R"({"count":1)",
       "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 10"},
      {"invalid utf-8", "{\"name\":\"ab\xff\"}",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 12"},
      {"lone surrogate", R"({"name":"\ud800"})",
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF at line 1 column 16"},
      {"comment", "{} // no", "trailing characters at line 1 column 4"},
      {"byte order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"NUL after an array", std::string("[]") + '\0' + "x", "trailing characters at line 1 column 3"},
      {"NUL after an object", std::string(R"({"a":1})") + '\0' + R"({"b":2})", "trailing characters at line 1 column 8"},
      {"NUL inside a value", std::string("[") + '\0' + "]",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
      {"single quotes", "{'count':1}",
       "syntax error while parsing object key - invalid literal; expected string literal at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(read<Probe>(c.input)), c.error);
  }
}

// Tokens and e-mail addresses pass through these readers; errors reach logs.
TEST(JsonRead, ErrorsNeverQuoteTheContentOfAText) {
  const std::string secret = "hunter2@example.org";
  // R"(")" is a single quote character, so the first entry becomes a string where count needs a
  // number. The entries place the secret in front of a bad escape, a raw control character and a
  // cut-off UTF-8 sequence, in an unterminated string, in a key without a value, in the UUID and
  // time parsers, and after a finished record, since each of these can fail with a different
  // message.
  const std::string inputs[] = {
      R"({"count":")" + secret + R"("})",
      R"(")" + secret + R"(")",
      R"({"count":1,"name":")" + secret + "\\q\"}",
      R"({"count":1,"name":")" + secret + "\x01\"}",
      R"({"count":1,"name":")" + secret + "\xc3\"}",
      R"({"count":1,"name":")" + secret,
      R"({"count":1,"name":")" + secret + R"(",)" + "\"" + secret + "\"}",
      R"({")" + secret + R"(":)",
      R"({"uid":")" + secret + R"("})",
      R"({"at":")" + secret + R"("})",
      R"({"day":")" + secret + R"("})",
      R"({"tags":[")" + secret + R"(",1]})",
      R"({"score":")" + secret + R"("})",
      R"({"inner":")" + secret + R"("})",
      R"({"count":1,"name":"n"} ")" + secret + R"(")",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    auto r = read<Probe>(input);
    ASSERT_FALSE(r);
    // Searching for the first part alone also catches a message that quotes a shortened piece of
    // the text.
    EXPECT_EQ(r.error().full().find("hunter2"), std::string::npos) << r.error().full();
  }
  // The one exception: an unknown enumeration text is quoted.
  EXPECT_EQ(error_of(read<Probe>(R"({"lang":"hunter2"})")),
            "unknown variant `hunter2`, expected `eng` or `jpn` at line 1 column 17");
}

TEST(JsonRead, AcceptsWhatTheRulesAllow) {
  // Unknown keys are skipped whatever they hold, even when repeated, as "zzz" is. Repeated keys
  // are refused only for the record's own fields: inside a map or a free JSON value the last one
  // wins, so "counts" ends as x = 2 and "extra" keeps b = 2.
  const std::string text =
      " {\"zzz\":{\"a\":[1,2,{\"b\":null}],\"c\":\"x\"},\"name\":\"n\",\"zzz\":[],\"count\":-5,"
      "\"note\":null,\"lang\":null,\"score\":3,\"weight\":0.1,\"big\":9223372036854775807,"
      "\"small\":4294967295,\"flag\":false,\"extra\":{\"b\":1,\"a\":[true,null,1.5],\"b\":2},"
      "\"counts\":{\"x\":1,\"x\":2},\"inner\":{\"n\":1,\"s\":null},\"at\":\"2025-03-01 08:15:30+09:00\","
      "\"day\":\"2025-03-01\",\"uid\":\"{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}\"} \n\t\r ";
  auto r = read<Probe>(text);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->count, -5);
  EXPECT_EQ(r->name, "n");
  EXPECT_TRUE(r->tags.empty());
  EXPECT_FALSE(r->note);
  EXPECT_FALSE(r->lang);
  // The input holds the integer 3; floating point fields accept integers, though integer fields
  // refuse 3.0.
  EXPECT_EQ(r->score, 3.0);
  EXPECT_EQ(r->weight, 0.1f);
  EXPECT_EQ(r->big, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(r->small, 4294967295u);
  EXPECT_EQ(r->flag, false);
  EXPECT_EQ(r->extra, nlohmann::json::parse(R"({"a":[true,null,1.5],"b":2})"));
  EXPECT_EQ(r->counts, (std::map<std::string, int32_t>{{"x", 2}}));
  EXPECT_EQ(r->inner, (probe::Inner{1, std::nullopt}));
  // A space may replace the T, and the offset is subtracted: 08:15:30 at +09:00 is 23:15:30 UTC on
  // the day before.
  EXPECT_EQ(r->at, Instant::from_unix(1740784530));  // 2025-02-28T23:15:30Z
  EXPECT_EQ(r->day, (Date{2025, 3, 1}));
  // Braces and capitals are accepted on reading and vanish in the canonical form.
  EXPECT_EQ(r->uid->to_string(), "0a1b2c3d-4e5f-6789-abcd-ef0123456789");

  // The same document as bytes and as an already parsed value.
  std::vector<uint8_t> bytes(text.begin(), text.end());
  auto from_bytes = read_bytes<Probe>(bytes);
  ASSERT_TRUE(from_bytes);
  EXPECT_EQ(*from_bytes, *r);
  // Parsing first keeps the last of the repeated keys, as the direct reader does for maps, so all
  // three routes must give equal records.
  auto value = from_value<Probe>(nlohmann::json::parse(text));
  ASSERT_TRUE(value) << value.error().full();
  EXPECT_EQ(*value, *r);
}

TEST(JsonRead, FromValueHasNoPosition) {
  // The nested braces build an object with one key, not an array. A parsed value has no source
  // text left, so the messages keep their wording but lose the "at line" part.
  auto r = from_value<Probe>(nlohmann::json{{"count", "x"}});
  EXPECT_EQ(error_of(r), "invalid type: string, expected i32");
  EXPECT_FALSE(r.error().find<ReadError>()->position());
  EXPECT_EQ(error_of(from_value<Probe>(nlohmann::json{{"count", 1}})), "missing field `name`");
  EXPECT_EQ(error_of(from_value<Probe>(nlohmann::json("text"))), "invalid type: string, expected struct Probe");
}

// The limit is 128 open levels. The bracket that opens level 129 is the one reported, so
// nested(129) fails at column 129.
TEST(JsonRead, NestingLimit) {
  EXPECT_TRUE(read<nlohmann::json>(nested(128)));
  EXPECT_EQ(error_of(read<nlohmann::json>(nested(129))), "recursion limit exceeded at line 1 column 129");
  // Inside a record the record's own object counts as one level, skipped
  // values included.
  EXPECT_TRUE(read<Probe>(R"({"skip":)" + nested(127) + R"(,"count":1,"name":"n"})"));
  // The prefix {"skip": takes 8 columns and the object is level 1, so the 128th bracket opens
  // level 129 at column 8 + 128 = 136.
  EXPECT_EQ(error_of(read<Probe>(R"({"skip":)" + nested(128) + "}")),
            "recursion limit exceeded at line 1 column 136");
  // Far deeper than any stack would hold: fails without recursing.
  std::string deep = R"({"skip":)" + std::string(100000, '[');
  EXPECT_EQ(error_of(read<Probe>(deep)), "recursion limit exceeded at line 1 column 136");

  nlohmann::json value = nlohmann::json::array();
  // array({value}) wraps the value in a new one-element array; bare braces could be taken as a
  // copy and add no level. The result is 201 levels deep.
  for (int i = 0; i < 200; ++i) value = nlohmann::json::array({value});
  EXPECT_EQ(error_of(from_value<nlohmann::json>(value)), "recursion limit exceeded");
}

TEST(JsonRead, PositionalArrayOnlyWhereAllowed) {
  // A UUID without hyphens is accepted here too, and null stands for the absent notes.
  auto r = read<Triple>(R"(["0A1B2C3D4E5F6789ABCDEF0123456789","blue",null])");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->id.to_string(), "0a1b2c3d-4e5f-6789-abcd-ef0123456789");
  EXPECT_EQ(r->color, probe::Color::Blue);
  EXPECT_FALSE(r->notes);
  auto o = read<Triple>(R"({"id":"0a1b2c3d-4e5f-6789-abcd-ef0123456789","color":"blue"})");
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, *r);
  // The array needs all three elements: notes may be null but not left off the end. The wrong
  // length is reported at the closing bracket, 1 + 38 + 1 = column 40.
  EXPECT_EQ(error_of(read<Triple>(R"(["0a1b2c3d-4e5f-6789-abcd-ef0123456789"])")),
            "invalid length 1, expected struct Triple with 3 elements at line 1 column 40");
  EXPECT_EQ(error_of(read<Triple>(R"(["0a1b2c3d-4e5f-6789-abcd-ef0123456789","red",null,1])")),
            "invalid length 4, expected struct Triple with 3 elements at line 1 column 53");
  EXPECT_EQ(error_of(read<Triple>(R"([1,"red",null])")),
            "invalid type: integer `1`, expected a formatted UUID string at line 1 column 2");
}

TEST(JsonWrite, KeysInDeclarationOrderAndPresence) {
  Probe p;
  p.count = 7;
  p.name = "n";
  // With nothing else set, only the required keys and note remain. The empty tags and counts and
  // the plain optional fields leave no key at all.
  EXPECT_EQ(write(p), R"({"count":7,"name":"n","note":null})");
  p.tags = {"a", "b"};
  p.note = "x";
  p.lang = probe::Lang::Jpn;
  p.color = probe::Color::Green;
  p.score = 3;
  p.weight = 0.1f;
  p.big = -1;
  p.small = 4294967295u;
  p.flag = true;
  p.extra = nlohmann::json::parse(R"({"z":null,"a":[1,2.5]})");
  p.counts = {{"b", 2}, {"a", 1}};
  p.inner = probe::Inner{1, std::nullopt};
  // The second argument counts nanoseconds: 250,000 ns are 250 µs, written as the six digits
  // .000250.
  p.at = Instant::from_unix(1740817330, 250'000);
  p.day = Date{2025, 3, 1};
  p.uid = *Uuid::parse("0A1B2C3D4E5F6789ABCDEF0123456789");
  const std::string all =
      R"({"count":7,"name":"n","tags":["a","b"],"note":"x","lang":"jpn","color":"green","score":3.0,)"
      R"("weight":0.1,"big":-1,"small":4294967295,"flag":true,"extra":{"a":[1,2.5],"z":null},)"
      R"("counts":{"a":1,"b":2},"inner":{"n":1},"at":"2025-03-01T08:22:10.000250Z","day":"2025-03-01",)"
      R"("uid":"0a1b2c3d-4e5f-6789-abcd-ef0123456789"})";
  EXPECT_EQ(write(p), all);
  // Reading the text back and comparing the whole record catches a field that is written in a form
  // its own reader does not take.
  auto back = read<Probe>(all);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, p);

  // As a value, keys come in byte order.
  EXPECT_EQ(to_value(p).dump(),
            R"({"at":"2025-03-01T08:22:10.000250Z","big":-1,"color":"green","count":7,"counts":{"a":1,"b":2},)"
            R"("day":"2025-03-01","extra":{"a":[1,2.5],"z":null},"flag":true,"inner":{"n":1},"lang":"jpn",)"
            R"("name":"n","note":"x","score":3.0,"small":4294967295,"tags":["a","b"],"uid":)"
            R"("0a1b2c3d-4e5f-6789-abcd-ef0123456789","weight":0.1})");
}

TEST(JsonWrite, FloatTexts) {
  struct Case {
    double value;
    std::string text;
  };
  // The neighbours mark where the notation switches: 0.00001 stays decimal and 0.000001 becomes
  // 1e-6, while 1e15 is written out and 1e16 is not. A whole number keeps ".0" so that it still
  // reads as floating point. NaN and the infinities have no JSON form and become null.
  const Case cases[] = {
      {3.0, "3.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e21, "1e21"},
      {1.5e300, "1.5e300"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {123456789.125, "123456789.125"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(write(c.value), c.text);
    // A null cannot be read back as a double, so those cases end here.
    if (c.text != "null") {
      auto back = read<double>(c.text);
      ASSERT_TRUE(back);
      // -0.0 == 0.0 holds, so the equality check alone would not notice a lost sign.
      EXPECT_EQ(std::signbit(*back), std::signbit(c.value));
      EXPECT_EQ(*back, c.value);
    }
  }
  // A float gets the shortest digits for its own precision; widened to double first, 0.1f would
  // print as 0.10000000149011612.
  EXPECT_EQ(write(0.1f), "0.1");
  EXPECT_EQ(write(16777216.0f), "16777216.0");
  EXPECT_EQ(write(std::numeric_limits<float>::max()), "3.4028235e38");
  EXPECT_EQ(write(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(to_value(3.0).dump(), "3.0");
  EXPECT_TRUE(to_value(std::nan("")).is_null());
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string value;
    std::string text;
  };
  // The literal "a\xff" "b\xc3" is split because the hex escape would otherwise take the b as
  // another digit. Each ill-formed byte becomes one U+FFFD (EF BF BD), so the three bytes of an
  // encoded surrogate give three of them. The NUL case passes its length explicitly, as the text
  // would otherwise end at once.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"é日本🙂", "\"é日本🙂\""},
      {"a\xff" "b\xc3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(write(c.value), c.text);
    auto back = read<std::string>(c.text);
    ASSERT_TRUE(back) << back.error().full();
    // Replaced bytes cannot come back, so the two ill-formed cases are only checked to be
    // readable.
    if (c.value.find('\xff') == std::string::npos && c.value.find('\xed') == std::string::npos) {
      EXPECT_EQ(*back, c.value);
    }
  }
  // Keys are written by the same rules.
  EXPECT_EQ(write(std::map<std::string, int32_t>{{"a\"\n", 1}}), R"({"a\"\n":1})");
}

TEST(JsonWrite, JsonValuesKeepKeysInByteOrder) {
  // The repeated b keeps its last value, 3, and capital B sorts before a because bytes are
  // compared (0x42 against 0x61). 18446744073709551615 is the largest uint64 value and must not
  // turn negative or lose digits.
  auto v = read<nlohmann::json>(R"({"b":1,"a":{"y":[1,-2,18446744073709551615,2.50],"x":"t"},"B":null,"b":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v), R"({"B":null,"a":{"x":"t","y":[1,-2,18446744073709551615,2.5]},"b":3})");
  EXPECT_EQ(write(nlohmann::json(1e21)), "1e21");
}

TEST(JsonEnum, OneTableForTextAndReading) {
  EXPECT_EQ(enum_text(probe::Color::Blue), "blue");
  EXPECT_EQ(enum_from_text<probe::Color>("green"), probe::Color::Green);
  // Matching is case-sensitive and an unknown text gives no value rather than an error.
  EXPECT_EQ(enum_from_text<probe::Color>("Green"), std::nullopt);
  EXPECT_EQ(write(probe::Lang::Eng), R"("eng")");
  EXPECT_EQ(detail::unknown_variant("x", std::array<std::string_view, 1>{"only"}), "unknown variant `x`, expected `only`");
}

}  // namespace
}  // namespace support::json
