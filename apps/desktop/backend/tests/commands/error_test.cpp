/*
 * Checks that an error built from a support::Error chain gives the page only the outermost
 * message, both as plain text and as one JSON string, while the whole chain stays readable for the
 * log.
 */
#include "meklo_lib/error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace meklo_lib::error {
namespace {

TEST(CommandError, PageGetsTheOutermostMessageAsOneJsonString) {
  struct Case {
    const char* name;
    support::Error chain;
    std::string text;
  };
  const Case cases[] = {
      {"no cause", support::Error("no pending browser login"), "no pending browser login"},
      {"context over a cause", support::Error("401 Unauthorized").context("exchange code"), "exchange code"},
      {"quotes, backslash, control, non-ASCII", support::Error("say \"hi\" \\ \t\n\x01 行く"),
       "say \"hi\" \\ \t\n\x01 行く"},
      {"empty", support::Error(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e(c.chain);
    EXPECT_EQ(e.text(), c.text);
    const auto decoded = nlohmann::json::parse(e.json());
    // Asserted, not just expected: get<std::string>() below throws on a JSON value of another
    // type.
    ASSERT_TRUE(decoded.is_string());
    EXPECT_EQ(decoded.get<std::string>(), c.text);
    // The chain stays whole for the log.
    EXPECT_EQ(e.chain().full(), c.chain.full());
  }
}

}  // namespace
}  // namespace meklo_lib::error
