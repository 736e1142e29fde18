/*
 * Pins how the login answer, the user settings and the profile update are read from JSON and
 * written back, down to the exact text of each refusal. The reading tests start from a fixture,
 * change single places in it with edit, and compare the reason that read gives. An edit to
 * std::nullopt takes the key away, while nullptr leaves it there with a JSON null, and the two are
 * tested apart because a required field reports them differently. The writing tests compare whole
 * strings, so key order and spacing are part of what they hold fixed.
 */
#include <gtest/gtest.h>

#include "zintral_testing/wire.hpp"
#include "zintral/api/types/account.hpp"

namespace zintral::api::types {
namespace {

using support::json::read;
using support::json::write;
using testing::edit;
using testing::error_of;
using testing::fixture;
using testing::instant;
using testing::reason_of;

TEST(WireAccount, ReadingTheLoginAnswer) {
  const std::string login = fixture("create_session_response.json");
  // An empty error means the read must succeed.
  struct Case {
    std::string name;
    std::vector<testing::Edit> edits;
    std::string error;
  };
  // Each row is applied to the untouched login answer, so rows do not build on one another. Where
  // email and username are both gone, only email is reported: reading stops at the first missing
  // field. An unknown variant is quoted in its message, but a string in place of the user object
  // is named by type alone.
  const Case cases[] = {
      {"six optional profile keys missing",
       {{"/user/bio", std::nullopt}, {"/user/confirmed_at", std::nullopt}, {"/user/family_name", std::nullopt},
        {"/user/given_name", std::nullopt}, {"/user/role", std::nullopt}, {"/user/time_zone", std::nullopt}},
       ""},
      {"six optional profile keys null",
       {{"/user/bio", nullptr}, {"/user/confirmed_at", nullptr}, {"/user/family_name", nullptr},
        {"/user/given_name", nullptr}, {"/user/role", nullptr}, {"/user/time_zone", nullptr}},
       ""},
      {"expires_at missing", {{"/expires_at", std::nullopt}}, ""},
      {"expires_at null", {{"/expires_at", nullptr}}, ""},
      {"no token", {{"/token", std::nullopt}}, "missing field `token`"},
      {"no developer", {{"/user/developer", std::nullopt}}, "missing field `developer`"},
      {"developer null", {{"/user/developer", nullptr}}, "invalid type: null, expected a boolean"},
      {"email and username missing", {{"/user/email", std::nullopt}, {"/user/username", std::nullopt}},
       "missing field `email`"},
      {"no locale", {{"/user/locale", std::nullopt}}, "missing field `locale`"},
      {"unknown role", {{"/user/role", "owner"}}, "unknown variant `owner`, expected one of `admin`, `editor`, `agent`"},
      {"role in another case", {{"/user/role", "Admin"}},
       "unknown variant `Admin`, expected one of `admin`, `editor`, `agent`"},
      {"unknown locale", {{"/user/locale", "fr"}}, "unknown variant `fr`, expected `en` or `ja`"},
      {"token not a text", {{"/token", 12345}}, "invalid type: integer `12345`, expected a string"},
      {"user not an object", {{"/user", "aki"}}, "invalid type: string, expected struct UserProfile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read<CreateSessionResponse>(edit(login, c.edits));
    // reason_of gives "<read>" for a successful read, so a row that wrongly succeeds or wrongly
    // fails shows up as a text difference.
    EXPECT_EQ(reason_of(r), c.error.empty() ? "<read>" : c.error);
  }
  // The table shows only that nulls are accepted; this read shows that they end up as empty
  // optionals.
  auto bare = read<CreateSessionResponse>(edit(
      login, {{"/expires_at", nullptr}, {"/user/bio", nullptr}, {"/user/confirmed_at", nullptr},
              {"/user/family_name", nullptr}, {"/user/given_name", nullptr}, {"/user/role", nullptr},
              {"/user/time_zone", nullptr}}));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->expires_at);
  const auto& u = bare->user;
  EXPECT_FALSE(u.bio || u.confirmed_at || u.family_name || u.given_name || u.role || u.time_zone);
}

// The token and the address must never reach an error text.
TEST(WireAccount, ReadErrorsKeepSecretsOut) {
  const std::string login = fixture("create_session_response.json");
  // Four of the rows put a token or an address where another kind of value is expected, so the
  // refused value itself is the secret. The locale row fails on a null instead, with the rest of
  // the login answer intact around it.
  const std::vector<testing::Edit> edits[] = {
      {{"/user/locale", nullptr}},
      {{"/user/developer", "tok_live_0123456789"}},
      {{"/user/id", "learner@example.org"}},
      {{"/expires_at", "tok_live_0123456789"}},
      {{"/user", "learner@example.org"}},
  };
  for (const auto& e : edits) {
    auto r = read<CreateSessionResponse>(edit(login, e));
    // Every row has to fail, since a successful read would have no error text to search.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full().find("tok_live"), std::string::npos) << r.error().full();
    EXPECT_EQ(r.error().full().find("learner@"), std::string::npos) << r.error().full();
  }
}

TEST(WireAccount, Settings) {
  const std::string settings = fixture("user_settings.json");
  EXPECT_EQ(reason_of(read<UserSettings>("{}")), "missing field `settings`");
  // The list may be empty, but neither null nor a missing key stands for an empty list.
  EXPECT_EQ(reason_of(read<UserSettings>(R"({"settings":null})")), "invalid type: null, expected a sequence");
  EXPECT_TRUE(read<UserSettings>(R"({"settings":[]})")->settings.empty());
  // The value key is required even though null is a legal value for it, as the reminder entry in
  // the round trip below shows.
  EXPECT_EQ(reason_of(read<UserSettings>(edit(settings, {{"/settings/3/value", std::nullopt}}))),
            "missing field `value`");
  EXPECT_EQ(reason_of(read<UserSettings>(edit(settings, {{"/settings/2/kind", "theme"}}))),
            "unknown variant `theme`, expected one of `answer_mode`, `session_budget`, `voices`, `review_reminder`");
  // A date without a time is refused, not taken as midnight.
  EXPECT_EQ(reason_of(read<UserSettings>(edit(settings, {{"/settings/1/updated_at", "2025-03-01"}}))),
            "invalid timestamp: premature end of input");

  // A value is held as JSON and written back compact, object keys in byte
  // order, one entry per key (the last), the literal null kept.
  auto read_back = read<UserSettings>(settings);
  ASSERT_TRUE(read_back) << error_of(read_back);
  // The half second comes back as .500, not shortened to .5, and times without a fraction gain
  // none. Null survives both inside an object (cards) and as a whole value (review_reminder).
  EXPECT_EQ(write(UpdateUserSettingsParams{read_back->settings}),
            R"({"settings":[{"kind":"answer_mode","updated_at":"2025-03-01T08:15:30Z","value":"type"},)"
            R"({"kind":"session_budget","updated_at":"2025-03-01T08:15:30.500Z","value":{"cards":null,"minutes":20}},)"
            R"({"kind":"voices","updated_at":"2025-03-01T08:15:30Z","value":["Aoi","Ren"]},)"
            R"({"kind":"review_reminder","updated_at":"2025-03-01T08:15:30Z","value":null}]})");
  // An empty list is still written, unlike the unset fields of UpdateUserParams, which are left
  // out.
  EXPECT_EQ(write(UpdateUserSettingsParams{}), R"({"settings":[]})");
  // Numbers are kept by value and not by their source text, so 1.50 is written as 1.5.
  auto number = read<UserSetting>(R"({"kind":"voices","updated_at":"2025-03-01T08:15:30Z","value":1.50})");
  ASSERT_TRUE(number);
  EXPECT_EQ(write(*number), R"({"kind":"voices","updated_at":"2025-03-01T08:15:30Z","value":1.5})");
}

TEST(WireAccount, WritingTheUpdate) {
  // Unset fields are omitted and not written as null, so an update names only what it changes.
  EXPECT_EQ(write(UpdateUserParams{}), "{}");
  UpdateUserParams u;
  u.locale = UpdateUserParamsLocale::Ja;
  u.time_zone = "Asia/Tokyo";
  EXPECT_EQ(write(u), R"({"locale":"ja","time_zone":"Asia/Tokyo"})");
  // Filled by position: bio, family name, given name, locale, time zone, username. Five of the six
  // take plain text, so swapping two of those fields in the struct would still compile, and the
  // distinct letters are what reveal it.
  u = {"b", "f", "g", UpdateUserParamsLocale::En, "UTC", "u"};
  EXPECT_EQ(write(u),
            R"({"bio":"b","family_name":"f","given_name":"g","locale":"en","time_zone":"UTC","username":"u"})");
}

TEST(WireAccount, LocaleConversion) {
  EXPECT_EQ(UpdateUserParamsLocale::try_from("en"), UpdateUserParamsLocale(UpdateUserParamsLocale::En));
  EXPECT_EQ(UpdateUserParamsLocale::try_from("ja"), UpdateUserParamsLocale(UpdateUserParamsLocale::Ja));
  // Matching is exact: another case, the empty text and a region suffix are refused just like an
  // unknown language.
  for (const char* text : {"EN", "", "fr", "ja-JP"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_of(UpdateUserParamsLocale::try_from(text)), "invalid value");
  }
}

}  // namespace
}  // namespace zintral::api::types
