/*
 * Looks up request paths in an asset table and checks which file comes back, its content type and
 * its decoded bytes. Most tests fill a table through a fixture and hand it to serve, which settles
 * the path, picks the file and undoes the brotli compression; path normalizing and decoding are
 * also called directly. The last test reads the table built into the program instead, and is
 * skipped when that table is empty.
 */
#include "meklo_lib/shell/assets.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace {

using meklo_lib::shell::serve;

TEST(Assets, RequestPathsResolveToTheirFileOrThePage) {
  meklo_test::AssetFixture fixture;
  fixture.add("/index.html", "<html>page</html>")
      .add("/assets/index-abc.js", "console.log(1)")
      .add("/assets/index-abc.css", ":root{}")
      .add("/assets/a b.js", "spaced")
      .add("/docs/index.html", "docs")
      .add("/about.html", "about");
  struct Case {
    const char* request;
    const char* path;
    const char* type;
  };
  // A path can match a file as it stands, with .html added, or as a directory with an index.html:
  // /about gives /about.html and /docs gives /docs/index.html. A path that matches none of these,
  // such as /onboard/locale, gets the root page, so the page can route it. Escapes are decoded
  // before the lookup, so a%20b.js finds "a b.js".
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/review", "/index.html", "text/html"},
      {"/account/", "/index.html", "text/html"},
      {"/onboard/locale", "/index.html", "text/html"},
      {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript"},
      {"/assets/index-abc.css", "/assets/index-abc.css", "text/css"},
      {"/assets/a%20b.js", "/assets/a b.js", "text/javascript"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = serve(fixture.table(), c.request);
    ASSERT_TRUE(served) << served.error().full();
    EXPECT_EQ(served->path, c.path);
    EXPECT_EQ(served->content_type, c.type);
  }
  EXPECT_EQ(serve(fixture.table(), "/assets/index-abc.js")->bytes, "console.log(1)");
}

TEST(Assets, PercentEscapesOfBadUtf8BecomeReplacementCharacters) {
  // The outer slashes go and the lone byte FF becomes U+FFFD. The expected literal is split
  // because "\xBDb" would be read as one longer hex escape.
  EXPECT_EQ(meklo_lib::shell::normalize_request_path("/a%FFb/"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(meklo_lib::shell::normalize_request_path("/%E3%81%82"), "\xE3\x81\x82");
  // A percent sign without two hex digits after it is kept as text.
  EXPECT_EQ(meklo_lib::shell::normalize_request_path("/50%"), "50%");
}

TEST(Assets, FailuresAreErrorsNotPages) {
  meklo_test::AssetFixture empty;
  EXPECT_FALSE(serve(empty.table(), "/"));

  const std::string whole = meklo_test::brotli(std::string(5000, 'x'));
  meklo_test::AssetFixture broken;
  // Half of a valid stream is stored, so the path is found and only the decoding can fail.
  broken.add_raw("/index.html", whole.substr(0, whole.size() / 2));
  auto truncated = serve(broken.table(), "/");
  ASSERT_FALSE(truncated);
  EXPECT_NE(truncated.error().full().find("truncated"), std::string::npos) << truncated.error().full();

  EXPECT_FALSE(meklo_lib::shell::brotli_decode("not brotli at all, certainly"));
  // Bytes left over after a complete stream are an error too.
  EXPECT_FALSE(meklo_lib::shell::brotli_decode(whole + "tail"));
}

// The embedded page: present whenever the page was built before the program.
TEST(Assets, TheEmbeddedPageServesItsDocumentAndDarkTokens) {
  auto table = meklo_lib::shell::embedded_assets();
  if (table.empty()) GTEST_SKIP() << "the page was not built";
  auto page = serve(table, "/review");
  ASSERT_TRUE(page) << page.error().full();
  EXPECT_NE(page->bytes.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(page->bytes.find("<title>meklo</title>"), std::string::npos);

  std::string css;
  for (const auto& asset : table) {
    // With several stylesheets the last one in table order is the one checked.
    if (asset.path.ends_with(".css")) css = serve(table, asset.path)->bytes;
  }
  ASSERT_FALSE(css.empty());
  const auto dark = css.find(".dark{");
  ASSERT_NE(dark, std::string::npos);
  // The block ends at the first closing brace after .dark{, so a nested rule would cut it short.
  const std::string block = css.substr(dark, css.find('}', dark) - dark);
  struct Token {
    const char* name;
    const char* value;
  };
  const Token tokens[] = {
      {"--background", "oklch(14.7% .004 49.25)"}, {"--foreground", "oklch(97% .001 106.424)"},
      {"--soft", "#18172a"},                       {"--surface-brand", "#2a2852"},
      {"--destructive", "oklch(50.5% .213 27.518)"}, {"--icon-active", "oklch(70.2% .183 293.541)"},
  };
  for (const auto& t : tokens) {
    SCOPED_TRACE(t.name);
    // The match is on minified text, with no space after the colon.
    EXPECT_NE(block.find(std::string(t.name) + ":" + t.value), std::string::npos) << block;
  }
}

}  // namespace
