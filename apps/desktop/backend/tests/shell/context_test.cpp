/*
 * Holds the app's configuration to a single source. The tests read app-config.json from the source
 * tree, fill in the build's updater settings and compare the result with the text embedded in the
 * program. They then build the shell's context and check its parsed window, scheme, updater and
 * icon values against the build settings and the files on disk. Further tests feed the parser
 * broken configurations and build the context on a separate thread.
 */
#include "meklo_lib/shell/context.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "meklo/app_config.hpp"
#include "meklo/build_settings.hpp"
#include "meklo_lib/config.hpp"
#include "meklo_lib/self_update/updater.hpp"

namespace {

// A file that cannot be opened reads as an empty string, so callers check for empty before they
// rely on the text. Binary mode keeps the bytes as they are, which the icon comparison needs.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The one source the program and the page both take the configuration from.
const std::string SOURCE = std::string(MEKLO_SOURCE_DIR) + "/apps/desktop/app-config.json";

// The source with the build's updater settings in their places.
std::string filled(std::string text) {
  const std::pair<std::string, std::string_view> values[] = {
      {"@MEKLO_UPDATE_PUBKEY@", meklo::build_settings::UPDATE_PUBKEY},
      {"@MEKLO_UPDATE_ENDPOINT@", meklo::build_settings::UPDATE_ENDPOINT},
  };
  for (const auto& [name, value] : values) {
    const auto at = text.find(name);
    // A missing placeholder empties the whole result, so the comparison with the embedded text
    // fails instead of passing on a source that no longer has the placeholder.
    if (at == std::string::npos) return "";
    // Only the first occurrence of each placeholder is replaced.
    text.replace(at, name.size(), value);
  }
  return text;
}

TEST(AppConfig, OneTextInEveryCopy) {
  const std::string source = read_text(SOURCE);
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(meklo::embedded::APP_CONFIG, filled(source));
  // The release name is the version with a "v" before it and the platform after it: 0.2.9 gives
  // v0.2.9-linux. A version change has to be made here as well as in the window and shell test.
  EXPECT_EQ(meklo_lib::config::release_from(source), "v0.2.9-linux");
  EXPECT_EQ(meklo_lib::config::release(), "v0.2.9-linux");
  // The page imports the same file: its copy is this one.
  const std::string page = read_text(std::string(MEKLO_SOURCE_DIR) + "/apps/desktop/src/frame/crash.ts");
  EXPECT_NE(page.find("from \"../../app-config.json\""), std::string::npos);
}

// The build's own version (crash reports' agent and SDK) is the
// configuration's, and the page's package names none of its own.
TEST(AppConfig, TheVersionHasOneSource) {
  auto context = meklo_lib::shell::build_context();
  ASSERT_TRUE(context) << context.error().full();
  EXPECT_EQ(meklo::build_settings::VERSION, context->config.version);
  const std::string package = read_text(std::string(MEKLO_SOURCE_DIR) + "/apps/desktop/package.json");
  ASSERT_FALSE(package.empty());
  EXPECT_FALSE(nlohmann::json::parse(package).contains("version"));
}

TEST(AppConfig, TheWindowAndShellSettings) {
  auto context = meklo_lib::shell::build_context();
  ASSERT_TRUE(context) << context.error().full();
  const auto& c = context->config;
  EXPECT_EQ(c.product_name, "meklo");
  EXPECT_EQ(c.version, "0.2.9");
  EXPECT_EQ(c.identifier, "com.mirrowell.meklo");
  // The fields are given by position, so a reordered WindowConfig changes what this row means.
  EXPECT_EQ(c.window, (meklo_lib::shell::WindowConfig{"main", "index.html", "meklo", 736, 624, 700, 500, true, false,
                                                        true}));
  EXPECT_EQ(c.schemes, std::vector<std::string>{"meklo"});
  ASSERT_EQ(c.updater_endpoints.size(), 1u);
  // Only the ending is fixed, because the front comes from the build's settings. The names in
  // double braces are still unfilled at this point.
  EXPECT_TRUE(c.updater_endpoints[0].ends_with("/releases/desktop/{{target}}/{{arch}}/{{current_version}}"));
}

// The updater's feed and key in the configuration are the ones the updater
// takes: the build's. The page, which imports the source, carries neither.
TEST(AppConfig, TheUpdaterSettingsAreTheBuilds) {
  auto context = meklo_lib::shell::build_context();
  ASSERT_TRUE(context) << context.error().full();
  // Answers every lookup as unset, so variables on the test machine cannot replace the built-in
  // endpoint and key.
  const auto no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  const auto updater = meklo_lib::self_update::built_in_config(no_env);
  EXPECT_EQ(context->config.updater_endpoints, std::vector<std::string>{updater.endpoint});
  EXPECT_EQ(context->config.updater_pubkey, updater.pubkey);
  // An empty key would be found at position 0 of any text and fail every asset below, so the test
  // stops here first.
  ASSERT_FALSE(updater.pubkey.empty());
  for (const auto& asset : context->assets) {
    // The search runs on served bytes, since the text would not show up in the compressed ones.
    // With no assets in the table the loop checks nothing.
    const std::string bytes = meklo_lib::shell::serve(context->assets, asset.path).value().bytes;
    EXPECT_EQ(bytes.find(updater.endpoint), std::string::npos) << asset.path;
    EXPECT_EQ(bytes.find(updater.pubkey), std::string::npos) << asset.path;
  }
}

// Every icon the packaging names is there, and the window's default one is
// the 32 by 32 of them.
TEST(AppConfig, TheIconsAreThereAndTheWindowsIsEmbedded) {
  const auto config = nlohmann::json::parse(read_text(SOURCE));
  const std::string backend = std::string(MEKLO_SOURCE_DIR) + "/apps/desktop/backend/";
  ASSERT_EQ(config["bundle"]["icon"].size(), 5u);
  for (const auto& icon : config["bundle"]["icon"]) {
    SCOPED_TRACE(icon.get<std::string>());
    // Icon paths are relative to the backend directory, and an empty file counts as missing.
    EXPECT_FALSE(read_text(backend + icon.get<std::string>()).empty());
  }
  auto context = meklo_lib::shell::build_context();
  ASSERT_TRUE(context) << context.error().full();
  const std::string png = read_text(backend + "icons/32x32.png");
  EXPECT_EQ(std::string(context->window_icon_png.begin(), context->window_icon_png.end()), png);
}

TEST(AppConfig, BadConfigurationsFail) {
  // The rows get further into the text one by one: not an object, no app, no windows, a width that
  // is not a number, a label with a star in it, and a devUrl that does not parse.
  const char* cases[] = {
      "[]",
      R"({"productName":"meklo","identifier":"x"})",
      R"({"productName":"meklo","identifier":"x","app":{"windows":[]}})",
      R"({"productName":"meklo","identifier":"x","app":{"windows":[{"width":"wide"}]}})",
      R"({"productName":"meklo","identifier":"x","app":{"windows":[{"label":"ma*in"}]}})",
      R"({"productName":"meklo","identifier":"x","build":{"devUrl":"not a url"},"app":{"windows":[{}]}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(meklo_lib::shell::parse_app_config(text));
  }
}

TEST(AppConfig, TheContextIsBuiltOnItsOwnThread) {
  // Starts as true so that the check below proves the call itself cleared it, meaning the thread
  // was started.
  bool no_thread = true;
  auto context = meklo_lib::shell::build_context_on_own_thread(no_thread);
  EXPECT_FALSE(no_thread);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->config.window.title, "meklo");
}

}  // namespace
