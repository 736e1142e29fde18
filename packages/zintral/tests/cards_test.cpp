#include <cmath>

#include <gtest/gtest.h>

#include "zintral_testing/wire.hpp"
#include "zintral/api/types/cards.hpp"

namespace zintral::api::types {
namespace {

using support::json::read;
using support::json::to_value;
using testing::edit;
using testing::fixture;
using testing::instant;
using testing::reason_of;

const std::string CARD =
    R"({"accepted_answers":["a"],"entry_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
    R"("id":"12345678-9abc-4def-8123-456789abcdef","inserted_at":"2025-03-01T08:15:30Z",)"
    R"("server_updated_at":"2025-03-01T08:15:31Z","status":"later","target_lang":"eng",)"
    R"("updated_at":"2025-03-01T08:15:30Z"})";

TEST(WireCards, ReadingCards) {
  struct Case {
    std::string name;
    std::vector<testing::Edit> edits;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"no entry and no optional keys", {}, ""},
      {"entry null and optionals null",
       {{"/entry", nullptr}, {"/notes", nullptr}, {"/stability", nullptr}, {"/deleted_at", nullptr}},
       ""},
      {"empty accepted answers", {{"/accepted_answers", nlohmann::ordered_json::array()}}, ""},
      {"no server_updated_at", {{"/server_updated_at", std::nullopt}}, "missing field `server_updated_at`"},
      {"no accepted_answers", {{"/accepted_answers", std::nullopt}}, "missing field `accepted_answers`"},
      {"unknown status", {{"/status", "archived"}},
       "unknown variant `archived`, expected one of `learning`, `later`, `known`"},
      {"unknown language", {{"/target_lang", "fra"}}, "unknown variant `fra`, expected `eng` or `jpn`"},
      {"bad id", {{"/id", "12345678"}}, "UUID parsing failed: invalid uuid: invalid length 8"},
      {"bad timestamp", {{"/updated_at", "yesterday"}}, "invalid timestamp: input contains invalid characters"},
      {"bad nested entry", {{"/entry", nlohmann::ordered_json::object()}}, "missing field `headword`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read<Card>(edit(CARD, c.edits));
    EXPECT_EQ(reason_of(r), c.error.empty() ? "<read>" : c.error);
    if (r) {
      EXPECT_FALSE(r->entry);
      EXPECT_FALSE(r->notes);
      EXPECT_EQ(r->status, CardStatus::Later);
    }
  }
}

TEST(WireCards, ReadingPages) {
  const std::string page = R"({"entries":[)" + CARD + "," + CARD + R"(],"metadata":{"limit":100}})";
  auto r = read<CardsPage>(page);
  ASSERT_TRUE(r) << testing::error_of(r);
  EXPECT_EQ(r->entries.size(), 2u);
  EXPECT_FALSE(r->metadata.after);
  EXPECT_FALSE(r->metadata.before);
  EXPECT_EQ(reason_of(read<CardsPage>(edit(page, {{"/metadata/limit", std::nullopt}}))), "missing field `limit`");
  EXPECT_EQ(reason_of(read<CardsPage>(edit(page, {{"/entries/1/status", "Known"}}))),
            "unknown variant `Known`, expected one of `learning`, `later`, `known`");
  EXPECT_EQ(reason_of(read<CardsPage>(edit(page, {{"/entries", nullptr}}))), "invalid type: null, expected a sequence");
}

LocalCard never_graded() {
  LocalCard c;
  c.id = "12345678-9abc-4def-8123-456789abcdef";
  c.entry_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  c.target_lang = "jpn";
  c.inserted_at = instant("2025-03-01T08:15:30Z");
  c.updated_at = instant("2025-03-01T08:15:30.250Z");
  c.status = LocalCardStatus::Learning;
  return c;
}

TEST(WireCards, FromLocalCard) {
  EXPECT_EQ(to_value(CardParamsCard::from(never_graded())).dump(),
            R"({"entry_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","id":"12345678-9abc-4def-8123-456789abcdef",)"
            R"("inserted_at":"2025-03-01T08:15:30Z","status":"learning","target_lang":"jpn",)"
            R"("updated_at":"2025-03-01T08:15:30.250Z"})");

  LocalCard full = never_graded();
  full.id = "12345678-9ABC-4DEF-8123-456789ABCDEF";
  full.accepted_answers = {"ねこ", "猫"};
  full.notes = "n";
  full.original_url = "https://example.org/";
  full.original_page_title = "t";
  full.original_sentence = "s";
  full.stability = 2.5;
  full.difficulty = 7;
  full.next_review_at = instant("2025-03-04T00:00:00Z");
  full.last_reviewed_at = instant("2025-03-02T00:00:00.000001Z");
  full.status = LocalCardStatus::Known;
  // As a value its keys come sorted, which is the table order.
  EXPECT_EQ(to_value(CardParamsCard::from(full)).dump(),
            R"({"accepted_answers":["ねこ","猫"],"difficulty":7.0,"entry_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
            R"("id":"12345678-9abc-4def-8123-456789abcdef","inserted_at":"2025-03-01T08:15:30Z",)"
            R"("last_reviewed_at":"2025-03-02T00:00:00.000001Z","next_review_at":"2025-03-04T00:00:00Z",)"
            R"("notes":"n","original_page_title":"t","original_sentence":"s",)"
            R"("original_url":"https://example.org/","stability":2.5,"status":"known","target_lang":"jpn",)"
            R"("updated_at":"2025-03-01T08:15:30.250Z"})");

  LocalCard nan = never_graded();
  nan.stability = std::nan("");
  EXPECT_TRUE(to_value(CardParamsCard::from(nan))["stability"].is_null());
  EXPECT_TRUE(to_value(CardParamsCard::from(nan)).contains("stability"));
}

TEST(WireCards, FromLocalCardFallsBackSilently) {
  struct Case {
    std::string id;
    std::string target_lang;
    std::string sent_id;
    std::string sent_lang;
    bool unreadable;
  };
  const Case cases[] = {
      {"12345678-9abc-4def-8123-456789abcdef", "jpn", "12345678-9abc-4def-8123-456789abcdef", "jpn", false},
      {"123456789ABC4DEF8123456789ABCDEF", "eng", "12345678-9abc-4def-8123-456789abcdef", "eng", false},
      {"not a uuid", "JPN", "00000000-0000-0000-0000-000000000000", "eng", true},
      {"", "fra", "00000000-0000-0000-0000-000000000000", "eng", true},
      {"00000000-0000-0000-0000-000000000000", "", "00000000-0000-0000-0000-000000000000", "eng", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " / " + c.target_lang);
    LocalCard card = never_graded();
    card.id = c.id;
    card.target_lang = c.target_lang;
    EXPECT_EQ(CardParamsCard::has_unreadable_id(card), c.unreadable);
    auto v = to_value(CardParamsCard::from(std::move(card)));
    EXPECT_EQ(v["id"], c.sent_id);
    EXPECT_EQ(v["target_lang"], c.sent_lang);
  }
  LocalCard bad_entry = never_graded();
  bad_entry.entry_id = "x";
  EXPECT_TRUE(CardParamsCard::has_unreadable_id(bad_entry));
}

TEST(WireCards, TargetLangConversion) {
  EXPECT_EQ(CardParamsCardTargetLang::try_from("eng"), CardParamsCardTargetLang(CardParamsCardTargetLang::Eng));
  EXPECT_EQ(CardParamsCardTargetLang::try_from("jpn"), CardParamsCardTargetLang(CardParamsCardTargetLang::Jpn));
  for (const char* text : {"Eng", "JPN", "", "fra", "eng "}) {
    SCOPED_TRACE(text);
    auto r = CardParamsCardTargetLang::try_from(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "invalid value");
    EXPECT_NE(r.error().find<ConversionError>(), nullptr);
  }
}

}  // namespace
}  // namespace zintral::api::types
