// The rules every record follows, shown on small records of several Parts.
#include <gtest/gtest.h>

#include "zintral_testing/wire.hpp"
#include "zintral/api/types.hpp"

namespace zintral::api::types {
namespace {

using support::json::read;
using support::json::write;
using testing::error_of;
using testing::instant;
using testing::reason_of;
using testing::uuid;

constexpr const char* USER = R"({"id":"a2345678-9abc-4def-8123-456789abcdef","username":"aki"})";

TEST(WireConventions, KeysAndPresence) {
  struct Case {
    std::string name;
    std::string input;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"unknown object and array keys are skipped",
       R"({"x":{"y":[1,{"z":null}]},"id":"a2345678-9abc-4def-8123-456789abcdef","w":[[]],"username":"aki","x":1})",
       ""},
      {"keys in any order", R"({"username":"aki","id":"a2345678-9abc-4def-8123-456789abcdef"})", ""},
      {"same key twice with the same value",
       R"({"id":"a2345678-9abc-4def-8123-456789abcdef","username":"aki","username":"aki"})",
       "duplicate field `username` at line 1 column 72"},
      {"required null is a type error", R"({"id":"a2345678-9abc-4def-8123-456789abcdef","username":null})",
       "invalid type: null, expected a string at line 1 column 60"},
      {"missing", R"({"username":"aki"})", "missing field `id` at line 1 column 18"},
      {"key case counts", R"({"ID":"a2345678-9abc-4def-8123-456789abcdef","username":"aki"})",
       "missing field `id` at line 1 column 62"},
      {"escaped key matches after decoding", R"({"\u0069d":"a2345678-9abc-4def-8123-456789abcdef","username":"aki"})",
       ""},
      {"white space after the body", std::string(USER) + " \n\t\r", ""},
      {"a second value after the body", std::string(USER) + " {}", "trailing characters at line 1 column 64"},
      {"not an object", R"(["a2345678-9abc-4def-8123-456789abcdef","aki"])",
       "invalid type: sequence, expected struct User at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read<User>(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << error_of(r);
      EXPECT_EQ(*r, (User{uuid("a2345678-9abc-4def-8123-456789abcdef"), "aki"}));
    } else {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
}

TEST(WireConventions, OptionalNullAndMissingReadTheSameAndAreNotWritten) {
  auto missing = read<ReviewSessionRef>(R"({"id":"52345678-9abc-4def-8123-456789abcdef"})");
  auto null = read<ReviewSessionRef>(R"({"holder":null,"id":"52345678-9abc-4def-8123-456789abcdef"})");
  ASSERT_TRUE(missing && null);
  EXPECT_EQ(*missing, *null);
  EXPECT_FALSE(missing->holder);
  EXPECT_EQ(write(UpdateUserParams{}), "{}");
  // Records whose keys are all optional read from "{}".
  EXPECT_TRUE(read<FeedHeads>("{}"));
  EXPECT_TRUE(read<FsrsParameters>("{}"));
  EXPECT_TRUE(read<DictionarySensePosTranslations>("{}"));
}

TEST(WireConventions, DefaultedListsAreNeverNull) {
  const std::string base =
      R"({"headword":"h","id":"6f1c2a1e-5b3d-4c8e-9a7f-0d2e4b6c8a10","inflections":[],"lang":"eng",)"
      R"("pronunciations":[],"senses":[],"updated_at":"2025-03-01T08:15:30Z")";
  auto missing = read<DictionaryEntry>(base + "}");
  ASSERT_TRUE(missing) << error_of(missing);
  EXPECT_TRUE(missing->relations.empty());
  EXPECT_EQ(reason_of(read<DictionaryEntry>(base + R"(,"relations":null})")),
            "invalid type: null, expected a sequence");
  ReviewSessionUpdateParams update;
  update.updated_at = instant("2025-03-01T08:15:30Z");
  EXPECT_EQ(write(update), R"({"updated_at":"2025-03-01T08:15:30Z"})");
}

TEST(WireConventions, Timestamps) {
  struct Case {
    std::string text;
    std::string written;  // empty: the read fails
  };
  const Case cases[] = {
      {"2025-03-01 08:15:30+09:00", "2025-02-28T23:15:30Z"},
      {"2025-03-01t08:15:30z", "2025-03-01T08:15:30Z"},
      {"2025-03-01T08:15:30+0900", "2025-02-28T23:15:30Z"},
      {"2025-03-01T08:15:30-00:30", "2025-03-01T08:45:30Z"},
      {"2025-03-01T08:15:30.25Z", "2025-03-01T08:15:30.250Z"},
      {"2025-03-01T08:15:30.000250Z", "2025-03-01T08:15:30.000250Z"},
      {"2025-03-01T08:15:30.000000250Z", "2025-03-01T08:15:30.000000250Z"},
      {"2025-03-01T08:15:30.0000002509Z", "2025-03-01T08:15:30.000000250Z"},
      {"2025-03-01T08:15:30.000Z", "2025-03-01T08:15:30Z"},
      {"2025-03-01T08:15:30+09", ""},
      {"2025-03-01T08:15:30", ""},
      {"2025-03-01T08:15Z", ""},
      {"2025-02-29T08:15:30Z", ""},
      {"2025-03-01T24:00:00Z", ""},
      {"2025-03-01T08:15:30+24:00", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto heads = read<FeedHeads>(R"({"cards":")" + c.text + R"("})");
    if (c.written.empty()) {
      EXPECT_FALSE(heads);
      continue;
    }
    ASSERT_TRUE(heads) << error_of(heads);
    ReviewSessionUpdateParams update;
    update.updated_at = *heads->cards;
    EXPECT_EQ(write(update), R"({"updated_at":")" + c.written + R"("})");
  }
  EXPECT_EQ(reason_of(read<FeedHeads>(R"({"cards":"2025-03-01T08:15:30+09"})")),
            "invalid timestamp: premature end of input");
  EXPECT_EQ(reason_of(read<FeedHeads>(R"({"cards":1740816930})")),
            "invalid type: integer `1740816930`, expected an RFC 3339 timestamp");
}

TEST(WireConventions, UuidForms) {
  const std::string forms[] = {
      "b2345678-9abc-4def-8123-456789abcdef",
      "B2345678-9ABC-4DEF-8123-456789ABCDEF",
      "b23456789abc4def8123456789abcdef",
      "{b2345678-9abc-4def-8123-456789abcdef}",
      "urn:uuid:B2345678-9abc-4def-8123-456789abcdef",
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    auto u = read<User>(R"({"id":")" + form + R"(","username":"u"})");
    ASSERT_TRUE(u) << error_of(u);
    CreateInstallParams body{{u->id, CreateInstallParamsInstallOs::Linux,
                              CreateInstallParamsInstallPlatform::Desktop, "1.0.0"}};
    EXPECT_EQ(write(body),
              R"({"install":{"id":"b2345678-9abc-4def-8123-456789abcdef","os":"linux","platform":"desktop",)"
              R"("version":"1.0.0"}})");
  }
  EXPECT_EQ(reason_of(read<User>(R"({"id":"b2345678-9abc-4def-8123-456789abcdeg","username":"u"})")),
            "UUID parsing failed: invalid uuid: invalid character at 36");
}

TEST(WireConventions, Numbers) {
  const std::string meta = R"({"limit":)";
  struct Case {
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"2147483647", ""},
      {"-2147483648", ""},
      {"2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"1.0", "invalid type: floating point `1.0`, expected i32"},
      {"1e3", "invalid type: floating point `1e3`, expected i32"},
      {"\"5\"", "invalid type: string, expected i32"},
      {"null", "invalid type: null, expected i32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = read<CardsPageMetadata>(meta + c.value + "}");
    EXPECT_EQ(reason_of(r), c.error.empty() ? "<read>" : c.error);
  }
  // A float64 takes any number, and writes integral values with ".0".
  auto p = read<FsrsParametersParameters>(R"({"params":[3,-0.5,1e2],"review_count":1,"trained_at":"2025-03-01T08:15:30Z"})");
  ASSERT_TRUE(p) << error_of(p);
  EXPECT_EQ(p->params, (std::vector<double>{3.0, -0.5, 100.0}));
  CardParamsCard body;
  body.stability = 3;
  body.difficulty = 1e21;
  EXPECT_EQ(support::json::to_value(body).dump(),
            R"({"difficulty":1e+21,"entry_id":"00000000-0000-0000-0000-000000000000",)"
            R"("id":"00000000-0000-0000-0000-000000000000","stability":3.0,"target_lang":"eng"})");
  EXPECT_EQ(write(body),
            R"({"difficulty":1e21,"entry_id":"00000000-0000-0000-0000-000000000000",)"
            R"("id":"00000000-0000-0000-0000-000000000000","stability":3.0,"target_lang":"eng"})");
}

TEST(WireConventions, Enumerations) {
  EXPECT_EQ(reason_of(read<Install>(R"({"os":"Linux"})")),
            "unknown variant `Linux`, expected one of `macos`, `windows`, `linux`, `ios`, `android`");
  EXPECT_EQ(reason_of(read<Install>(R"({"platform":"tablet"})")),
            "unknown variant `tablet`, expected one of `desktop`, `extension`, `mobile`");
  EXPECT_EQ(reason_of(read<DictionaryExampleSentence>(R"({"lang":"ENG"})")),
            "unknown variant `ENG`, expected `eng` or `jpn`");
  for (const char* v : {"1", "true", "null", "[\"eng\"]", "{\"eng\":null}"}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(reason_of(read<DictionaryExampleSentence>(std::string(R"({"lang":)") + v + "}")), "expected value");
  }
}

TEST(WireConventions, ConversionErrorDisplaysItsMessage) {
  auto e = support::Error::from(ConversionError("invalid value"));
  EXPECT_EQ(fmt::format("{}", e), "invalid value");
  EXPECT_NE(e.find<ConversionError>(), nullptr);
  EXPECT_FALSE(NonZeroU32::create(0));
  EXPECT_EQ(NonZeroU32::create(4294967295u)->get(), 4294967295u);
}

}  // namespace
}  // namespace zintral::api::types
