#include <map>

#include <gtest/gtest.h>

#include "meklo_lib/config.hpp"
#include "meklo_lib/mode.hpp"

namespace meklo_lib {
namespace {

TEST(SelectMode, Flags) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Mode expected;
  };
  const Case cases[] = {
      {"no arguments at all", {}, Mode::Gui},
      {"program name only", {"meklo"}, Mode::Gui},
      {"sync once", {"meklo", "--sync-once"}, Mode::SyncOnce},
      {"agent", {"meklo", "--sync-agent"}, Mode::SyncAgent},
      {"both, agent first", {"meklo", "--sync-agent", "--sync-once"}, Mode::SyncAgent},
      {"both, once first", {"meklo", "--sync-once", "--sync-agent"}, Mode::SyncAgent},
      {"agent flag with a value", {"meklo", "--sync-agent=1"}, Mode::Gui},
      {"agent flag with a value and once", {"meklo", "--sync-agent=1", "--sync-once"}, Mode::SyncOnce},
      {"letter case", {"meklo", "--Sync-Agent", "--SYNC-ONCE"}, Mode::Gui},
      {"trailing blank", {"meklo", "--sync-agent "}, Mode::Gui},
      {"deep link", {"meklo", "meklo://cards?id=1"}, Mode::Gui},
      {"flag as program name", {"--sync-once"}, Mode::SyncOnce},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select_mode(c.args), c.expected);
  }
}

TEST(AppDataDir, FromEnvironment) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"xdg absolute", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/meklo"},
      {"xdg relative falls back to home", {{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/meklo"},
      {"xdg empty falls back to home", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/meklo"},
      {"home only", {{"HOME", "/home/u"}}, "/home/u/.local/share/meklo"},
      {"relative xdg and no home", {{"XDG_DATA_HOME", "rel"}}, std::nullopt},
      {"no home at all", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto dir = config::try_app_data_dir(env);
    if (c.expected) {
      ASSERT_TRUE(dir.has_value());
      EXPECT_EQ(dir->string(), *c.expected);
    } else {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error().full(), "Could not determine data dir");
    }
  }
}

TEST(Release, FromEmbeddedConfiguration) {
  struct Case {
    std::string config;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"version":"0.2.9"})", "v0.2.9-linux"},
      {R"({"productName":"meklo","version":"1.0.0-beta.1"})", "v1.0.0-beta.1-linux"},
      {R"({"version":3})", "v-linux"},
      {R"({"version":null})", "v-linux"},
      {R"({})", "v-linux"},
      {R"(["0.2.9"])", "v-linux"},
      {"not json", "v-linux"},
      {"", "v-linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(config::release_from(c.config), c.expected);
  }
  EXPECT_EQ(config::release(), "v0.2.9-linux");
}

}  // namespace
}  // namespace meklo_lib
