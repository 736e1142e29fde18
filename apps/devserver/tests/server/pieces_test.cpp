// The server's small pieces on their own: address checks, escaping, the
// fault switches, the editions of the dictionary and the text forms.
#include <gtest/gtest.h>

#include <algorithm>

#include "devserver/server/edition.hpp"
#include "devserver/server/faults.hpp"
#include "devserver/server/server.hpp"
#include "devserver/server/text_codec.hpp"

namespace {

using namespace devserver::server;

TEST(DevserverPieces, OnlyLoopbackAddressesAreLoopback) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {{"127.0.0.1", true},      {"127.1.2.3", true},     {"::1", true},
                        {"::ffff:127.0.0.1", true}, {"10.0.0.1", false},     {"192.168.1.127", false},
                        {"::ffff:10.0.0.1", false}, {"", false},            {"1127.0.0.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_loopback(c.address), c.loopback);
  }
}

// The input holds all five escaped characters at once, which also pins the order of the work: were
// the ampersand replaced after the quote, &#39; would come out as &amp;#39;.
TEST(DevserverPieces, PageTextIsEscaped) {
  EXPECT_EQ(html_escape(R"(<a href="x">'&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(html_escape("plain"), "plain");
}

TEST(DevserverPieces, FaultsMatchTheirRouteAndRunOut) {
  Faults faults;
  // This fault names no method and has two uses; the one below names PUT and has no count. Both
  // stay loaded together, so each take also shows that the other fault's route does not match.
  faults.add(*read_fault(nlohmann::json{{"route", "/artifacts/*"}, {"times", 2}, {"status", 503}}));
  faults.add(*read_fault(nlohmann::json{{"route", "/settings"}, {"method", "PUT"}, {"drop_after", 10}}));
  EXPECT_FALSE(faults.take("GET", "/settings"));
  EXPECT_TRUE(faults.take("PUT", "/settings"));
  EXPECT_TRUE(faults.take("PUT", "/settings"));  // no count: every time
  // Reading the status here spends the first of the two uses, the next line spends the second, and
  // the third request finds nothing left.
  EXPECT_EQ(faults.take("GET", "/artifacts/dictionary-6.bin")->status, 503);
  EXPECT_TRUE(faults.take("GET", "/artifacts/x"));
  EXPECT_FALSE(faults.take("GET", "/artifacts/x"));

  struct Bad {
    const char* name;
    nlohmann::json value;
  };
  // Each value is wrong in one respect, so a refusal can be put down to that respect alone. The
  // array shows that a body of the wrong JSON kind comes back as an empty optional.
  const Bad bad[] = {{"no route", {{"status", 500}}},
                     {"status out of range", {{"route", "/x"}, {"status", 99}}},
                     {"unknown silence", {{"route", "/x"}, {"silent", "later"}}},
                     {"wrong type", {{"route", "/x"}, {"times", "two"}}},
                     {"not an object", nlohmann::json::array()}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(read_fault(b.value).has_value());
  }
}

TEST(DevserverPieces, EditionTwoChangesAddsAndDeletesAShare) {
  std::vector<zintral::api::types::ModifiedDictionaryEntry> entries(100);
  for (size_t i = 0; i < entries.size(); ++i) {
    // The second byte is 1 here and 2 in the later loop, which keeps the ids of the two groups
    // apart although both count i from zero.
    entries[i].id = support::Uuid::from_bytes({static_cast<uint8_t>(i), 1});
    entries[i].headword = std::to_string(i);
    entries[i].updated_at = support::Instant::from_unix(1'000'000);
  }
  auto editions = derive_editions(entries);
  // A hundred entries are fourteen sevens and two over; one of the two left over falls to the
  // added kind, hence 15 beside 14 and 14. That makes 43 changes and an artifact of 85.
  EXPECT_EQ(editions.added, 15u);  // one in seven of each kind
  EXPECT_EQ(editions.deleted, 14u);
  EXPECT_EQ(editions.changed, 14u);
  // Added entries are the ones the artifact lacks; deleted and changed ones are still in it, since
  // a client must hold them before the feed can alter them.
  EXPECT_EQ(editions.artifact.size(), 100u - editions.added);
  EXPECT_EQ(editions.changes.size(), editions.added + editions.deleted + editions.changed);
  EXPECT_EQ(editions.artifact_at, support::Instant::from_unix(1'000'000));
  for (const auto& e : editions.changes) EXPECT_EQ(e.updated_at, editions.changes_at);
  size_t deleted = 0;
  for (const auto& e : editions.changes) deleted += e.deleted_at.has_value();
  EXPECT_EQ(deleted, editions.deleted);
  // The same input, the same editions.
  auto again = derive_editions(entries);
  EXPECT_EQ(again.changes, editions.changes);

  // A second language gets its own share, however few its entries.
  for (size_t i = 0; i < 14; ++i) {
    zintral::api::types::ModifiedDictionaryEntry e;
    e.id = support::Uuid::from_bytes({static_cast<uint8_t>(i), 2});
    // The headword stays empty, so the kept words further down cannot match one of these entries.
    e.lang = zintral::api::types::ModifiedDictionaryEntryLang::Jpn;
    e.updated_at = support::Instant::from_unix(1'000'000);
    entries.push_back(e);
  }
  auto both = derive_editions(entries);
  size_t japanese = 0;
  for (const auto& e : both.changes) japanese += e.lang == zintral::api::types::ModifiedDictionaryEntryLang::Jpn;
  EXPECT_EQ(japanese, 6u);  // positions 1, 3, 5, 8, 10 and 12 of the fourteen
  EXPECT_EQ(both.changes.size() - japanese, editions.changes.size());

  // Kept words stay as edition 1 has them; the others still share the
  // changes.
  auto kept = derive_editions(entries, {"1", "3"});
  for (const auto& e : kept.changes) EXPECT_NE(e.headword, "1");
  for (const auto& e : kept.changes) EXPECT_NE(e.headword, "3");
  // A kept word must also be present in the artifact, exactly once: had it been picked as an
  // addition, it would be missing here.
  EXPECT_EQ(std::count_if(kept.artifact.begin(), kept.artifact.end(), [](const auto& e) { return e.headword == "1"; }), 1);
  EXPECT_EQ(kept.artifact.size() + kept.added, entries.size());
  // Keeping two words leaves 98, which is fourteen sevens exactly, so each kind takes 14: 42
  // changes, plus the 6 of the second language, 48 in all.
  EXPECT_EQ(kept.changes.size(), 14u * 3 + 6);  // one in seven of the other 98, and the fourteen as before
}

TEST(DevserverPieces, TextFormsRoundTrip) {
  // A control byte and a byte above 0x7F show that the coding works on raw bytes and not on valid
  // text.
  const std::string text = "\x01\xff text";
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto decoded = from_base64(base64(bytes));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), text);
  EXPECT_EQ(cursor_from(cursor_text("1700000000000000:abc")), "1700000000000000:abc");
  EXPECT_FALSE(cursor_from("!!").has_value());
  // Three characters are not a whole group of four, so unpadded input is refused here, although
  // base64url below writes its output without padding.
  EXPECT_FALSE(from_base64("abc").has_value());
  // SHA-256 of "abc" (ba7816bf...15ad), unpadded URL-safe.
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base64url(sha256("abc")), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
}

}  // namespace
