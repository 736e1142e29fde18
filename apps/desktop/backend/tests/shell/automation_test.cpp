/*
 * Runs a table of argument lists through automation_requested. An argument counts when it equals
 * --automation whole, wherever it stands after the program's name.
 */
#include "meklo_lib/shell/automation.hpp"

#include <gtest/gtest.h>

namespace {

using meklo_lib::shell::automation_built_in;
using meklo_lib::shell::automation_requested;

TEST(Automation, OnlyTheExactArgumentAsksForIt) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool asks;
  };
  const Case cases[] = {
      {"plain launch", {"meklo"}, false},
      {"asked", {"meklo", "--automation"}, true},
      {"asked among others", {"meklo", "--flag", "--automation"}, true},
      {"a value is another argument", {"meklo", "--automation=1"}, false},
      {"inside a deep link", {"meklo", "meklo://x?--automation"}, false},
      {"another spelling", {"meklo", "-automation"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In a build without automation each row expects false, so one table serves both kinds of
    // build.
    EXPECT_EQ(automation_requested(c.args), c.asks && automation_built_in());
  }
}

}  // namespace
