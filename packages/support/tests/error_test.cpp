/*
 * Exercises error chains from a typed cause at the root through the contexts wrapped around it,
 * and the way TRY hands a failure to the caller. The helpers come in pairs, parse_digit under
 * sum_digits and must_be_even under half, so that a failure has to cross a function boundary
 * before a test looks at it.
 */
#include "support/error.hpp"

#include <gtest/gtest.h>

namespace support {
namespace {

// message ends the one-line chain and debug fills the innermost source of the multi-line form;
// code lets a test check that find returns the original data.
struct DatabaseCause final : Cause {
  int code;
  explicit DatabaseCause(int c) : code(c) {}
  std::string message() const override { return fmt::format("database is locked (code {})", code); }
  // Doubled braces are fmt's escape for literal ones, so code 5 prints as Database { code: 5 }.
  std::string debug() const override { return fmt::format("Database {{ code: {} }}", code); }
};

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error(fmt::format("not a digit: {}", c));
  return c - '0';
}

Result<int> sum_digits(std::string_view s) {
  int total = 0;
  // The context is added before TRY looks at the result, so an error leaves the function already
  // labelled.
  for (char c : s) total += TRY(parse_digit(c).context("read digit"));
  return total;
}

Result<void> must_be_even(int n) {
  // A negative odd number leaves -1, which also counts as true.
  if (n % 2) return Error("odd");
  return ok();
}

Result<int> half(int n) {
  // There is no value to take here; TRY serves only to return early, carrying the error from a
  // Result<void> into a Result<int>.
  TRY(must_be_even(n));
  return n / 2;
}

TEST(Error, RenderingsOfAChain) {
  // Each context wraps what is already there, so the last one added is outermost and prints first.
  Error e = Error::from(DatabaseCause{5}).context("load card").context("grade card");
  EXPECT_EQ(e.display(), "grade card");
  EXPECT_EQ(e.full(), "grade card: load card: database is locked (code 5)");
  EXPECT_EQ(fmt::format("{}", e), "grade card");
  EXPECT_EQ(fmt::format("{:#}", e), "grade card: load card: database is locked (code 5)");
  EXPECT_EQ(fmt::format("{:#?}", e),
            "Error {\n"
            "    context: \"grade card\",\n"
            "    source: Error {\n"
            "        context: \"load card\",\n"
            "        source: Database { code: 5 },\n"
            "    },\n"
            "}");
  // Without a source there is no nesting, just the quoted message.
  EXPECT_EQ(fmt::format("{:#?}", Error("plain")), "\"plain\"");
}

TEST(Error, FindsTypedCauseAnywhereInTheChain) {
  // The outer context makes find look below the top of the chain.
  Error e = Error::from(DatabaseCause{7}).context("outer");
  ASSERT_NE(e.find<DatabaseCause>(), nullptr);
  EXPECT_EQ(e.find<DatabaseCause>()->code, 7);
  EXPECT_EQ(Error("x").find<DatabaseCause>(), nullptr);
  EXPECT_EQ(e.root().message, "database is locked (code 7)");
}

TEST(Error, TryPropagatesAndYields) {
  struct Case {
    std::string_view input;
    std::optional<int> value;
    std::string error;
  };
  // Empty text is a success with total 0, as the loop never runs. In "1x3" the 1 is added, then x
  // ends the function before 3 is read.
  const Case cases[] = {
      {"123", 6, ""},
      {"", 0, ""},
      {"1x3", std::nullopt, "read digit: not a digit: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = sum_digits(c.input);
    if (c.value) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().full(), c.error);
    }
  }
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().full(), "odd");
}

TEST(Error, ContextOnSuccessIsANoOp) {
  auto r = parse_digit('4').context("unused");
  EXPECT_EQ(r.value(), 4);
  // Counts the calls to show that the failure builds its context text exactly once.
  int calls = 0;
  auto r2 = parse_digit('a').with_context([&] {
    ++calls;
    return std::string("lazy");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r2.error().full(), "lazy: not a digit: a");
}

}  // namespace
}  // namespace support
