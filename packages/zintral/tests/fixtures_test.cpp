// Every record family read from hand-written documents.
#include <gtest/gtest.h>

#include "zintral_testing/wire.hpp"
#include "zintral/api/types.hpp"

namespace zintral::api::types {
namespace {

using testing::fixture;
using testing::instant;
using testing::read_every_way;
using testing::uuid;

// The fixture pairs filled records with sparse ones, so optional members are seen both present and
// absent. List sizes are asserted before most indexing, because a list that came out short should
// end the test instead of being read past its end.
TEST(WireFixtures, DictionaryEntry) {
  auto e = read_every_way<DictionaryEntry>(fixture("dictionary_entry.json"));
  EXPECT_EQ(e.frequency_rank, 1204);
  EXPECT_EQ(e.headword, "食べる");
  EXPECT_EQ(e.lang, DictionaryEntryLang::Jpn);
  EXPECT_EQ(to_string(e.lang), "jpn");
  // Compared as instants, not as text, so the quarter of a second has to survive the parsing.
  EXPECT_EQ(e.updated_at, instant("2025-03-01T08:15:30.250Z"));
  ASSERT_EQ(e.inflections.size(), 2u);
  const auto& neg = e.inflections[0];
  EXPECT_EQ(neg.polarity, DictionaryInflectionPolarity::Negative);
  EXPECT_EQ(neg.tone, DictionaryInflectionTone::Plain);
  EXPECT_EQ(neg.form_translations.jpn, "否定形");
  ASSERT_EQ(neg.pronunciations.size(), 1u);
  EXPECT_FALSE(neg.pronunciations[0].dialect);
  EXPECT_EQ(neg.pronunciations[0].reading, "たべない");
  ASSERT_EQ(neg.pronunciations[0].sounds.size(), 1u);
  EXPECT_EQ(neg.pronunciations[0].sounds[0].gender, DictionaryInflectionSoundGender::Female);
  EXPECT_EQ(neg.pronunciations[0].sounds[0].alphabet, DictionaryInflectionSoundAlphabet::Phonetic);
  const auto& polite = e.inflections[1];
  EXPECT_FALSE(polite.polarity);
  EXPECT_FALSE(polite.tone);
  // This member is a plain record, not an optional, so an inflection without translations shows as
  // one equal to a default-built record.
  EXPECT_EQ(polite.form_translations, DictionaryInflectionFormTranslations{});
  ASSERT_EQ(e.pronunciations.size(), 1u);
  EXPECT_EQ(e.pronunciations[0].ipa, "tabeɾɯ");
  EXPECT_EQ(e.pronunciations[0].sounds[0].key, "audio/taberu-m.mp3");
  EXPECT_EQ(to_string(e.pronunciations[0].sounds[0].gender), "male");
  ASSERT_EQ(e.relations.size(), 1u);
  EXPECT_EQ(e.relations[0].sense_id, uuid("81111111-2222-4333-8444-555555555555"));
  ASSERT_EQ(e.senses.size(), 1u);
  const auto& sense = e.senses[0];
  EXPECT_EQ(sense.examples[0].sentences[1].lang, DictionaryExampleSentenceLang::Eng);
  ASSERT_EQ(sense.translations.size(), 2u);
  // Translations are looked up by the language's text, while the entry's own lang is an enum.
  const auto& eng = sense.translations.at("eng");
  ASSERT_EQ(eng.glosses.size(), 2u);
  EXPECT_TRUE(eng.glosses[1].readings.empty());
  EXPECT_EQ(eng.qualifier->text, "transitive");
  EXPECT_FALSE(sense.translations.at("jpn").qualifier);
  ASSERT_EQ(e.spellings.size(), 1u);
  // In this fixture the two texts line up with the two inflections above, the negative first and
  // then the polite form. The outer parentheses keep the commas inside the braces from splitting
  // the macro's arguments.
  EXPECT_EQ(e.spellings[0].inflection_texts, (std::vector<std::string>{"喰べない", "喰べます"}));
  EXPECT_FALSE(e.spellings[0].label_translations.jpn);
}

// An entry with a deletion time still carries its content here, so the nested lists are checked as
// for a live one. The three ids differ only in their last digits (678, 679, 67a), which would
// expose an id taken from the wrong level.
TEST(WireFixtures, ModifiedDictionaryEntry) {
  auto e = read_every_way<ModifiedDictionaryEntry>(fixture("modified_dictionary_entry.json"));
  EXPECT_EQ(e.deleted_at, instant("2025-04-02T08:00:00Z"));
  EXPECT_FALSE(e.frequency_rank);
  EXPECT_EQ(e.id, uuid("0a1b2c3d-4e5f-4678-9abc-def012345678"));
  EXPECT_EQ(e.lang, ModifiedDictionaryEntryLang::Eng);
  EXPECT_EQ(e.pronunciations[0].id.to_string(), "0a1b2c3d-4e5f-4678-9abc-def012345679");
  EXPECT_EQ(e.senses[0].id.to_string(), "0a1b2c3d-4e5f-4678-9abc-def01234567a");
  EXPECT_EQ(e.senses[0].translations.at("jpn").glosses[0].readings, (std::vector<std::string>{"ねこ"}));
  EXPECT_TRUE(e.relations.empty());
  EXPECT_TRUE(e.spellings.empty());
  // 1000 nanoseconds is one microsecond. A reader that kept only milliseconds would give 0 here.
  EXPECT_EQ(e.updated_at.subsec_nanos(), 1000u);
  // Equality has to hold for a plain copy first, since the round trip below relies on the same
  // comparison.
  ModifiedDictionaryEntry copy = e;
  EXPECT_EQ(copy, e);
  // Written out and read back, every field survives.
  EXPECT_EQ(read_every_way<ModifiedDictionaryEntry>(support::json::write(e)), e);
}

// Covers a card with its entry embedded and, from the page, one without it. The entry_id is a
// member of its own, apart from the embedded entry.
TEST(WireFixtures, Cards) {
  auto c = read_every_way<Card>(fixture("card.json"));
  EXPECT_EQ(c.accepted_answers, (std::vector<std::string>{"ねこ", "猫"}));
  EXPECT_FALSE(c.deleted_at);
  // 5.25 and 3.0 have exact binary forms, so plain equality is enough and no tolerance is needed.
  EXPECT_EQ(c.difficulty, 5.25);
  ASSERT_TRUE(c.entry);
  EXPECT_EQ(c.entry->headword, "猫");
  EXPECT_EQ(c.entry_id, uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"));
  EXPECT_EQ(c.last_reviewed_at, instant("2025-03-02T09:00:00.500Z"));
  EXPECT_FALSE(c.original_page_title);
  EXPECT_EQ(c.original_sentence, "猫がいる。");
  // A fraction of .123456 seconds is 123456000 nanoseconds, so all six digits must be kept.
  EXPECT_EQ(c.server_updated_at.subsec_nanos(), 123456000u);
  EXPECT_EQ(c.stability, 3.0);
  EXPECT_EQ(c.status, CardStatus::Learning);
  EXPECT_EQ(c.target_lang, CardTargetLang::Jpn);

  auto page = read_every_way<CardsPage>(fixture("cards_page.json"));
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_FALSE(page.entries[0].entry);
  EXPECT_EQ(page.entries[0].status, CardStatus::Known);
  // The cursor is compared as plain text and has no structure as far as this test is concerned.
  EXPECT_EQ(page.metadata.after, "g3QAAAACZAACaWRtAAAAJDEyMzQ");
  EXPECT_FALSE(page.metadata.before);
  EXPECT_EQ(page.metadata.limit, 100);
}

// The first review has its optional members filled and the second leaves them empty. Comparing an
// optional with a value is true only when it is filled, so the filled ones need no separate check.
TEST(WireFixtures, Reviews) {
  auto page = read_every_way<ReviewsPage>(fixture("reviews_page.json"));
  ASSERT_EQ(page.entries.size(), 2u);
  EXPECT_EQ(page.entries[0].mode, ReviewMode::Type);
  EXPECT_EQ(to_string(*page.entries[0].mode), "type");
  EXPECT_EQ(page.entries[0].duration_ms, 4200);
  // 999 milliseconds is the last step before the next second: rounding up anywhere would turn it
  // into 0.
  EXPECT_EQ(page.entries[0].reviewed_at.unix_millis() % 1000, 999);
  EXPECT_FALSE(page.entries[1].mode);
  EXPECT_FALSE(page.entries[1].duration_ms);
  EXPECT_FALSE(page.entries[1].session_id);
  EXPECT_FALSE(page.metadata.after);
  EXPECT_EQ(page.metadata.limit, 500);

  auto batch = read_every_way<ReviewBatchResult>(fixture("review_batch_result.json"));
  ASSERT_EQ(batch.sessions.size(), 2u);
  EXPECT_EQ(batch.sessions[0].holder, "desktop:abc");
  EXPECT_FALSE(batch.sessions[1].holder);

  auto weights = read_every_way<FsrsParameters>(fixture("fsrs_parameters.json"));
  ASSERT_TRUE(weights.parameters);
  EXPECT_EQ(weights.parameters->params.size(), 21u);
  // 0.212 has no exact binary form, but the literal and the parsed text must both come to the
  // nearest double, so equality still holds.
  EXPECT_EQ(weights.parameters->params[0], 0.212);
  EXPECT_EQ(weights.parameters->review_count, 1234);
  EXPECT_EQ(weights.parameters->trained_at, instant("2025-02-28T23:15:30Z"));
}

TEST(WireFixtures, ReviewSessions) {
  auto s = read_every_way<ReviewSession>(fixture("review_session.json"));
  EXPECT_EQ(s.accuracy, 0.75);
  // 5400000000 is above 4294967295, the largest unsigned 32-bit value, so this field needs 64
  // bits.
  EXPECT_EQ(s.active_ms, 5400000000);
  EXPECT_EQ(s.ended_by, ReviewSessionEndedBy::Timer);
  EXPECT_EQ(s.queue_ids.size(), 2u);
  EXPECT_EQ(s.started_local_date, (support::Date{2025, 3, 1}));
  EXPECT_EQ(s.surface, ReviewSessionSurface::Desktop);
  // 540 minutes is nine hours. The open session below has -300, five hours the other way, so the
  // sign is checked as well.
  EXPECT_EQ(s.utc_offset_minutes, 540);

  auto open = read_every_way<OpenReviewSession>(fixture("open_review_session.json"));
  EXPECT_EQ(open.feeds.cards, instant("2025-03-01T09:00:00Z"));
  // Feed times are optional one by one: this one is empty while its two neighbours are set.
  EXPECT_FALSE(open.feeds.review_sessions);
  EXPECT_EQ(open.feeds.reviews, instant("2025-03-01T09:00:00Z"));
  ASSERT_TRUE(open.session);
  EXPECT_FALSE(open.session->accuracy);
  EXPECT_FALSE(open.session->holder);
  EXPECT_EQ(open.session->utc_offset_minutes, -300);
  EXPECT_EQ(open.session->surface, ReviewSessionSurface::Www);

  // The page is built around the same fixture text, so its entry can be compared whole with the
  // session read above. Its metadata holds only a limit, which shows that the cursors may be left
  // out.
  auto page_text = R"({"entries":[)" + fixture("review_session.json") + R"(],"metadata":{"limit":50}})";
  auto page = read_every_way<ReviewSessionsPage>(page_text);
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0], s);
  EXPECT_FALSE(page.metadata.after);
}

TEST(WireFixtures, AccountAndSettings) {
  auto login = read_every_way<CreateSessionResponse>(fixture("create_session_response.json"));
  EXPECT_EQ(login.token, "tok_live_0123456789");
  EXPECT_EQ(login.expires_at, instant("2025-06-01T00:00:00Z"));
  EXPECT_EQ(login.user.email, "learner@example.org");
  EXPECT_EQ(login.user.locale, UserProfileLocale::Ja);
  EXPECT_EQ(login.user.role, UserProfileRole::Editor);
  EXPECT_FALSE(login.user.bio);
  EXPECT_FALSE(login.user.family_name);
  EXPECT_EQ(login.user.given_name, "Aki");
  EXPECT_TRUE(login.user.has_password);

  // A setting's value is free JSON whose shape differs from one setting to the next; the four rows
  // hold a text, an object, an array and null.
  auto settings = read_every_way<UserSettings>(fixture("user_settings.json"));
  ASSERT_EQ(settings.settings.size(), 4u);
  EXPECT_EQ(settings.settings[0].value, "type");
  EXPECT_EQ(settings.settings[1].kind, UserSettingKind::SessionBudget);
  // Compared as parsed JSON, so spacing and member order don't matter, but the null `cards` member
  // must still be there.
  EXPECT_EQ(settings.settings[1].value, nlohmann::json::parse(R"({"cards":null,"minutes":20})"));
  EXPECT_EQ(settings.settings[2].value, nlohmann::json::parse(R"(["Aoi","Ren"])"));
  EXPECT_TRUE(settings.settings[3].value.is_null());
}

TEST(WireFixtures, Install) {
  auto i = read_every_way<Install>(fixture("install.json"));
  EXPECT_EQ(i.os, InstallOs::Ios);
  EXPECT_EQ(i.platform, InstallPlatform::Mobile);
  EXPECT_EQ(i.version, "1.4.2");
}

// Entries are handed on as the texts they arrived as. Reading doesn't decode them, so an empty
// text and one that isn't base64 are accepted here, and any failure over them belongs to a later
// step.
TEST(WireFixtures, DictionaryFeedPage) {
  auto p = read_every_way<EncryptedModifiedDictionaryEntriesPage>(fixture("dictionary_feed_page.json"));
  EXPECT_EQ(p.entries,
            (std::vector<std::string>{"bm9uY2UAAAAAAAAAY2lwaGVydGV4dA==", "", "not base64 at all \xc3\xa9"}));
  EXPECT_EQ(p.metadata.after, "c-2");
  ASSERT_TRUE(p.metadata.artifact);
  EXPECT_EQ(p.metadata.artifact->updated_at, instant("2025-02-01T00:00:00Z"));
  // 3000000000 is beyond 2147483647, the largest signed 32-bit value.
  EXPECT_EQ(p.metadata.remaining, 3000000000);
  EXPECT_EQ(p.metadata.limit, 500);
}

// The nested entry is read with the same type as a dictionary entry on its own, and the report's
// id is plain text, not a UUID.
TEST(WireFixtures, Feedback) {
  auto report = read_every_way<FeedbackReport>(fixture("feedback_report.json"));
  EXPECT_EQ(report.id, "fr_01HQ7Z");
  EXPECT_EQ(report.issue, FeedbackReportIssue::Audio);
  EXPECT_FALSE(report.notes);
  EXPECT_FALSE(report.resolved_at);
  EXPECT_EQ(report.user.username, "aki");
  EXPECT_EQ(report.entry.lang, DictionaryEntryLang::Jpn);

  auto arg = read_every_way<CreateFeedbackReportParamsFeedbackReport>(fixture("feedback_argument.json"));
  EXPECT_EQ(arg.entry_id, uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"));
  EXPECT_EQ(arg.issue, CreateFeedbackReportParamsFeedbackReportIssue::Pronunciation);
  EXPECT_EQ(arg.notes, "the reading is wrong");
  EXPECT_EQ(debug_text(arg.issue), "Pronunciation");
}

}  // namespace
}  // namespace zintral::api::types
