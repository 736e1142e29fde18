// The study, dictionary and card commands through the dispatcher: JSON in,
// JSON out, against a temporary store.
#include <set>
#include <string>

#include "kavren/dict/search.hpp"
#include "support/command_fixture.hpp"
#include "support/time.hpp"

namespace meklo_lib::commands {
namespace {

using kavren::testing::entry_uuid;
using kavren::testing::must;

// Adds to CommandFixture only the two helpers below, one for building a command's JSON arguments
// and one for reading a time out of an answer. The store, the clock, the replicator and the calls
// `ok` and `fails` are inherited.
class Bodies : public testing::CommandFixture {
 protected:
  // `more` is spliced in as raw text after the id's closing quote, so it must be empty or start
  // with a comma: `,"correct":true` gives `{"cardId":"<id>","correct":true}`. Neither part is
  // escaped.
  std::string card_args(const std::string& id, const std::string& more = "") {
    return R"({"cardId":")" + id + "\"" + more + "}";
  }
  // Times are compared as parsed instants, so a test does not depend on how the answer formats
  // them. Text that is no RFC 3339 time fails in `must`.
  support::Instant instant(const nlohmann::json& text) { return must(support::parse_rfc3339(text.get<std::string>())); }
};

// ---- study ----------------------------------------------------------------------

TEST_F(Bodies, GradeOfANewCardSchedulesAtLeastADayAheadAndStoresOneReview) {
  add_entry(1, "ねこ");
  const auto card = put_card(1);
  // The empty context is deliberate: the NULL columns checked below come from fields the page left
  // out.
  const auto graded = ok("grade_card", card_args(card.id, R"(,"correct":true,"context":{})"));
  EXPECT_EQ(graded["id"], card.id);
  EXPECT_EQ(graded["headword"], "ねこ");
  EXPECT_EQ(graded["status"], "learning");
  // 86,400 is the number of seconds in a day. The check is a lower bound, so a change of the
  // scheduler's exact interval does not break it as long as the card stays away for a day.
  EXPECT_GE(instant(graded["next_review_at"]).unix_seconds(), T0.unix_seconds() + 86'400);
  // One grade stamps both fields with the same time; a second reading of the clock between them
  // could make them differ.
  EXPECT_EQ(graded["last_reviewed_at"], graded["updated_at"]);
  EXPECT_TRUE(graded["stability"].is_number());
  EXPECT_EQ(count("SELECT count(*) FROM reviews"), 1);
  // A correct answer is stored as rating 3; the next test finds 1 for a wrong one. Missing context
  // fields must become NULL, not 0 or an empty text.
  EXPECT_EQ(count("SELECT count(*) FROM reviews WHERE rating = 3 AND duration_ms IS NULL AND mode IS NULL "
                  "AND session_id IS NULL"),
            1);
  // Exactly one push, and of kind "updated", also shows that `put_card` itself pushes nothing.
  // Other tests here rely on that when they expect no pushes at all.
  const auto pushes = replicator.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].kind, "updated");
}

TEST_F(Bodies, GradeContextFieldsReachTheReview) {
  add_entry(1, "ねこ");
  const auto card = put_card(1);
  ok("grade_card", card_args(card.id, R"(,"correct":false,"context":{"duration_ms":1200,"mode":"type","session_id":"s-1"})"));
  // A negative duration is not refused: the review is still written, with NULL in its place. A
  // null mode counts the same as a missing one.
  ok("grade_card", card_args(card.id, R"(,"correct":false,"context":{"duration_ms":-5,"mode":null})"));
  EXPECT_EQ(count("SELECT count(*) FROM reviews WHERE rating = 1 AND duration_ms = 1200 AND mode = 'type' "
                  "AND session_id = 's-1'"),
            1);
  // The first review has both columns filled, so only the second can match.
  EXPECT_EQ(count("SELECT count(*) FROM reviews WHERE duration_ms IS NULL AND mode IS NULL"), 1);
}

TEST_F(Bodies, GradeOfAMissingCardOrEntryWritesNothing) {
  add_entry(1, "ねこ");
  const auto orphan = put_card(2);  // entry 2 is not in the dictionary
  // Taken after the setup, so that any difference later comes from the refused commands.
  const std::string before = dump_store();
  // The id is a well-formed UUID that no card has, so the refusal comes from the lookup and not
  // from the form of the id.
  EXPECT_EQ(fails("grade_card", card_args("00000000-0000-4000-8000-0000000000ff", R"(,"correct":true,"context":{})")),
            "Record not found");
  // This card does exist, but its entry does not. The answer needs the headword, so the command
  // fails, and it must do so without leaving a review behind.
  EXPECT_EQ(fails("grade_card", card_args(orphan.id, R"(,"correct":true,"context":{})")), "Record not found");
  EXPECT_EQ(dump_store(), before);
  EXPECT_TRUE(replicator.pushes().empty());
}

TEST_F(Bodies, StudyReadsAnswerTheirRecords) {
  add_entry(1, "ねこ");
  put_card(1);
  const auto queue = ok("list_cards_for_review");
  EXPECT_EQ(queue["cards"].size(), 1u);
  // With no review recorded yet there is nothing to measure, and both modes answer the same
  // default of 10 seconds a card.
  EXPECT_EQ(queue["pace"], (nlohmann::json{{"flip", 10.0}, {"type", 10.0}}));
  EXPECT_TRUE(queue["last_reviewed_at"].is_null());
  const auto stats = ok("get_review_stats");
  EXPECT_EQ(stats["today"]["cards"], 0);
  // Without a review today the accuracy is null rather than 0, which would read as every answer
  // being wrong.
  EXPECT_TRUE(stats["today"]["accuracy"].is_null());
  const auto calendar = ok("get_review_calendar");
  EXPECT_TRUE(calendar["days"].empty());
  // The calendar names its current day even when it has no days to list.
  EXPECT_TRUE(calendar["today"].is_string());
}

// ---- dictionary -----------------------------------------------------------------

TEST_F(Bodies, EntryPagesFollowTheRankingAndOnlyAFirstNonRefreshPageIsRecorded) {
  // The padded numbers give ねこ01 to ねこ25, all starting with the searched text, so one query finds
  // all 25.
  for (int n = 1; n <= 25; ++n) add_entry(n, fmt::format("ねこ{:02}", n));
  // The reference order is read straight from the dictionary, past the command. It asks for 30
  // entries, more than the 25 there are, so one page holds the whole ranking.
  const auto ranking = must(kavren::dict::read_entries(pool, "jpn", "ねこ", 1, 30));
  ASSERT_EQ(ranking.entries.size(), 25u);

  const auto page2 = ok("paginate_entries", R"({"lang":"jpn","q":"ねこ","page":2,"perPage":10,"refresh":false})");
  ASSERT_EQ(page2["entries"].size(), 10u);
  // Page 2 at 10 a page skips (2 - 1) * 10 = 10 entries, so its entry i is entry 10 + i of the
  // full ranking.
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(page2["entries"][i]["id"], ranking.entries[10 + i].id) << i;
  EXPECT_EQ(page2["next_page"], 3);
  const auto page3 = ok("paginate_entries", R"({"lang":"jpn","q":"ねこ","page":3,"perPage":10,"refresh":true})");
  // 25 entries less the 20 of the first two pages leave 5, and a null `next_page` tells the page
  // to stop asking.
  EXPECT_EQ(page3["entries"].size(), 5u);
  EXPECT_TRUE(page3["next_page"].is_null());

  const std::string searches = "SELECT count(*) FROM event_spool WHERE name = 'dictionary.search'";
  EXPECT_EQ(count(searches), 0);  // page 2 records nothing
  // A null page means the first one, so here it is `refresh` alone that keeps the search from
  // being recorded.
  ok("paginate_entries", R"({"lang":"jpn","q":"ねこ","page":null,"refresh":true})");
  EXPECT_EQ(count(searches), 0);
  ok("paginate_entries", R"({"lang":"jpn","q":"ねこ","refresh":false})");
  EXPECT_EQ(count(searches), 1);
  // Naming page 1 counts the same as leaving it out, and repeating a search records it again: the
  // count goes from 1 to 2.
  ok("paginate_entries", R"({"lang":"jpn","q":"ねこ","page":1,"refresh":false})");
  EXPECT_EQ(count(searches), 2);
}

TEST_F(Bodies, EntryPagesCarryTheUsersLiveCard) {
  add_entry(1, "ねこ");
  // ねこじた starts with ねこ, so the search below returns both entries.
  add_entry(2, "ねこじた");
  const auto created = ok("create_card", R"({"entryId":")" + entry_uuid(1) + R"(","targetLang":"eng"})");
  const auto deleted = put_card(2);
  // The deleted card's row stays in the store, so the page query has to leave it out itself.
  ok("delete_card", card_args(deleted.id));
  const auto page = ok("paginate_entries", R"({"lang":"jpn","q":"ねこ","refresh":true})");
  ASSERT_EQ(page["entries"].size(), 2u);
  // Entries are told apart by id because their order is not what this test is about.
  for (const auto& e : page["entries"]) {
    if (e["id"] == entry_uuid(1)) {
      EXPECT_EQ(e["card"]["id"], created["id"]);
    } else {
      EXPECT_TRUE(e["card"].is_null()) << e["card"];
    }
  }
}

TEST_F(Bodies, EntryPageSizesOutsideTheirRangeAreRefused) {
  add_entry(1, "ねこ");
  // The values sit just outside the range: page 0 is below the first page, and 101 is one above
  // the page size of 100 that the next test uses with success.
  for (const char* args : {R"({"lang":"jpn","q":"ねこ","page":0,"refresh":true})",
                           R"({"lang":"jpn","q":"ねこ","perPage":-1,"refresh":true})",
                           R"({"lang":"jpn","q":"ねこ","perPage":101,"refresh":true})"}) {
    SCOPED_TRACE(args);
    fails("paginate_entries", args);
  }
}

// A page past the last entry is empty, however far past.
TEST_F(Bodies, EntryPagesPastTheEndAreEmpty) {
  add_entry(1, "ねこ");
  // The first case is one page past a single entry. The second skips (2147483647 - 1) * 100 =
  // 214,748,364,600 entries, which does not fit in 32 bits, and a next page number would overflow
  // as well. Both must still answer an empty page.
  for (const char* args : {R"({"lang":"jpn","q":"ねこ","page":2,"perPage":1,"refresh":true})",
                           R"({"lang":"jpn","q":"ねこ","page":2147483647,"perPage":100,"refresh":true})"}) {
    SCOPED_TRACE(args);
    const auto page = ok("paginate_entries", args);
    EXPECT_EQ(page["entries"], nlohmann::json::array());
    EXPECT_TRUE(page["next_page"].is_null());
  }
}

TEST_F(Bodies, DictionaryPairs) {
  const std::string eng_jpn = R"({"langAlpha":"eng","langBeta":"jpn"})";
  const std::string jpn_eng = R"({"langAlpha":"jpn","langBeta":"eng"})";
  const auto enabled = ok("enable_dictionary", eng_jpn);
  EXPECT_EQ(enabled["key"], "eng-jpn");
  // Enabling a pair that is already enabled answers the existing record, with the same id, instead
  // of adding another.
  EXPECT_EQ(ok("enable_dictionary", eng_jpn)["id"], enabled["id"]);
  EXPECT_EQ(ok("get_dictionary", eng_jpn), enabled);
  // This is the only enabled pair, so it cannot go. Once the reversed pair is enabled too, the
  // same call succeeds below.
  EXPECT_EQ(fails("disable_dictionary", eng_jpn), "at least one dictionary must stay enabled");
  EXPECT_EQ(ok("list_dictionaries").size(), 1u);

  // The reversed pair is another pair.
  ok("enable_dictionary", jpn_eng);
  EXPECT_TRUE(ok("disable_dictionary", eng_jpn).is_null());
  EXPECT_FALSE(fails("get_dictionary", eng_jpn).empty());
  const auto left = ok("list_dictionaries");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["lang_alpha"], "jpn");
}

TEST_F(Bodies, DictionarySyncStartsOneRunThroughTheController) {
  EXPECT_TRUE(ok("sync_dictionaries").is_null());
  EXPECT_TRUE(ok("sync_dictionaries").is_null());
  // Both commands reach the controller, 2 starts, and it is there that the second joins the run
  // already under way, leaving 1 run.
  EXPECT_EQ(dictionary_sync->start_calls(), 2);
  EXPECT_EQ(dictionary_sync->runs_started(), 1);
}

// ---- card edits -----------------------------------------------------------------

TEST_F(Bodies, CreateCardMakesANewLearningCardEachTime) {
  add_entry(1, "ねこ");
  // The target language is not checked against a list: any text is accepted and stored as given.
  const std::string args = R"({"entryId":")" + entry_uuid(1) + R"(","targetLang":"xx-not-a-lang"})";
  const auto a = ok("create_card", args);
  const auto b = ok("create_card", args);
  // Nothing limits an entry to one card, so the same arguments twice give two cards with different
  // ids.
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_EQ(a["status"], "learning");
  EXPECT_EQ(a["target_lang"], "xx-not-a-lang");
  // A new card is due at once: its next review is the fixture clock's time, which has not moved.
  EXPECT_EQ(instant(a["next_review_at"]), T0);
  EXPECT_EQ(count("SELECT count(*) FROM cards WHERE user_id IS NULL"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM event_spool WHERE name = 'card.create'"), 2);
  EXPECT_EQ(replicator.pushes().size(), 2u);

  const std::string before = dump_store();
  // Entry 9 was never added. The dump was taken after the two cards were made, so it shows that
  // this refusal adds nothing to them.
  EXPECT_EQ(fails("create_card", R"({"entryId":")" + entry_uuid(9) + R"(","targetLang":"eng"})"), "Record not found");
  EXPECT_EQ(dump_store(), before);
}

TEST_F(Bodies, SentenceIsTrimmedAndCut) {
  add_entry(1, "ねこ");
  const auto card = put_card(1);
  // `stored` is what the answer must hold afterwards; null means the column is empty, not that it
  // holds an empty text.
  struct Case {
    const char* name;
    nlohmann::json sentence;
    nlohmann::json stored;
  };
  // 1,000 one-byte characters and one of three bytes: 1,001 characters in 1,003 bytes. The cut
  // removes the wide character whole.
  const std::string long_text = std::string(1'000, 'x') + "猫";
  // The limit counts characters, not bytes. The last case has 999 + 1 = 1,000 characters but 1,002
  // bytes and is kept complete; a limit in bytes would cut into its last character.
  const Case cases[] = {
      {"blanks", " \t\n ", nullptr},
      {"null", nullptr, nullptr},
      {"trimmed", "  a cat  ", "a cat"},
      {"1,001 characters", long_text, std::string(1'000, 'x')},
      {"1,000 characters with a wide one last", std::string(999, 'x') + "猫", std::string(999, 'x') + "猫"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ok("set_card_sentence", nlohmann::json{{"cardId", card.id}, {"sentence", c.sentence}}.dump());
    EXPECT_EQ(got["original_sentence"], c.stored);
    EXPECT_EQ(row(card.id).original_sentence.has_value(), !c.stored.is_null());
  }
}

TEST_F(Bodies, NotesOverTheLimitFailAndLeaveTheRow) {
  add_entry(1, "ねこ");
  const auto card = put_card(1);
  // Takes JSON rather than a string, so that a null can be sent the same way as a text.
  const auto input = [&](nlohmann::json notes) {
    return nlohmann::json{{"cardInput", {{"id", card.id}, {"notes", notes}}}}.dump();
  };
  EXPECT_EQ(ok("update_card", input(std::string(500, 'n')))["notes"], std::string(500, 'n'));
  const auto stored = row(card.id);
  // 500 characters are accepted and 501 refused. Unlike a sentence, notes that are too long are
  // not cut.
  fails("update_card", input(std::string(501, 'n')));
  EXPECT_EQ(row(card.id), stored);
  // Null clears the notes while an empty text is stored as an empty text, unlike a blank sentence,
  // which becomes null.
  EXPECT_TRUE(ok("update_card", input(nullptr))["notes"].is_null());
  EXPECT_EQ(ok("update_card", input(""))["notes"], "");
  EXPECT_EQ(fails("update_card", nlohmann::json{{"cardInput", {{"id", entry_uuid(77)}}}}.dump()), "Record not found");
}

// An id that names no card, a UUID or any other text, fails the whole list:
// no card of it is changed and none is pushed.
TEST_F(Bodies, SeveralCardsChangeNotAtAllWhenOneIsMissing) {
  add_entry(1, "ねこ");
  auto log = kavren::testing::LogCapture::install(support::log::Level::Trace);
  for (const std::string missing : {"00000000-0000-4000-8000-0000000000ff", "card-7"}) {
    SCOPED_TRACE(missing);
    const auto a = put_card(1);
    const auto b = put_card(1);
    const auto pushed = replicator.pushes().size();
    // The missing id stands between two real ones, so a command that worked through the list one
    // by one would already have changed the first card.
    const std::string args = nlohmann::json{{"cardIds", {a.id, missing, b.id}}, {"status", "known"}}.dump();
    EXPECT_EQ(fails("set_cards_status", args), "Record not found");
    EXPECT_EQ(row(a.id), a);
    EXPECT_EQ(row(b.id), b);
    // The request line counts the ids as sent, 3 with the missing one, because it is written
    // before any is looked up.
    EXPECT_TRUE(log->wait_for("request:set_cards_status 3 Known"));
    EXPECT_TRUE(log->wait_for("error:set_cards_status Record not found"));

    const std::string deletions = nlohmann::json{{"cardIds", {b.id, missing, a.id}}}.dump();
    EXPECT_EQ(fails("delete_cards", deletions), "Record not found");
    EXPECT_EQ(row(a.id), a);
    EXPECT_EQ(row(b.id), b);
    EXPECT_EQ(replicator.pushes().size(), pushed);
  }
  const auto a = put_card(1);
  const auto b = put_card(1);
  const auto changed = ok("set_cards_status", nlohmann::json{{"cardIds", {b.id, a.id}}, {"status", "known"}}.dump());
  ASSERT_EQ(changed.size(), 2u);
  // The answer follows the order of the request, b before a, although a was created first.
  EXPECT_EQ(changed[0]["id"], b.id);
  EXPECT_EQ(changed[1]["id"], a.id);
  EXPECT_EQ(row(a.id).status, kavren::models::card::CardStatus::Known);
  EXPECT_TRUE(ok("delete_cards", nlohmann::json{{"cardIds", {a.id, b.id}}}.dump()).is_null());
  EXPECT_TRUE(row(a.id).deleted_at && row(b.id).deleted_at);

  // An empty list is no error: it answers an empty array and still writes its response line.
  EXPECT_EQ(ok("set_cards_status", R"({"cardIds":[],"status":"learning"})"), nlohmann::json::array());
  EXPECT_TRUE(log->wait_for("response:set_cards_status 0 card(s)"));
  const auto c = put_card(1);
  (void)ok("set_card_status", card_args(c.id, R"(,"status":"known")"));
  // Going back from known to learning makes the card due now, at the fixture clock's unmoved time.
  const auto back = ok("set_card_status", card_args(c.id, R"(,"status":"learning")"));
  EXPECT_EQ(instant(back["next_review_at"]), T0);
}

// An id argument that is no UUID names no record: the command answers
// "Record not found" with its error line, and the store is not asked.
TEST_F(Bodies, IdsThatAreNoUuidNameNoRecord) {
  add_entry(1, "ねこ");
  const auto card = put_card(1);
  // Each call is complete and of the right types apart from the id's form, so the argument reader
  // lets it through and the refusal is the one for a missing record.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"show_card", R"({"cardId":"card-1"})"},
      {"set_card_status", R"({"cardId":"card-1","status":"known"})"},
      {"set_card_sentence", R"({"cardId":"card-1","sentence":"s"})"},
      {"delete_card", R"({"cardId":"card-1"})"},
      {"grade_card", R"({"cardId":"card-1","correct":true,"context":{}})"},
      {"create_card", R"({"entryId":"' OR 1=1 --","targetLang":"eng"})"},
      {"delete_cards", R"({"cardIds":["x"]})"},
      {"update_card", R"({"cardInput":{"id":"card-1","notes":"n"}})"},
      // A list refused at its second id changes its first card neither.
      {"set_cards_status", R"({"cardIds":[")" + card.id + R"(","not-a-uuid"],"status":"known"})"},
      {"delete_cards", R"({"cardIds":[")" + card.id + R"(","x"]})"},
  };
  const std::string before = dump_store();
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    // A fresh capture for each call: `delete_cards` appears twice, and its second round must not
    // be satisfied by the first one's line.
    auto log = kavren::testing::LogCapture::install(support::log::Level::Trace);
    EXPECT_EQ(fails(name, args), "Record not found");
    EXPECT_TRUE(log->wait_for("error:" + name + " Record not found"));
  }
  // Selecting cards by entry, such a text selects none.
  EXPECT_TRUE(ok("delete_card_by_entry_id", R"({"entryId":"' OR 1=1 --"})").is_null());
  EXPECT_EQ(dump_store(), before);
  EXPECT_TRUE(replicator.pushes().empty());
  EXPECT_EQ(ok("show_card", R"({"cardId":")" + card.id + R"("})")["id"], card.id);
}

TEST_F(Bodies, DeletionsAreSoftAndPushed) {
  add_entry(1, "ねこ");
  add_entry(2, "いぬ");
  const auto a = put_card(1);
  const auto b = put_card(1);
  // A card of the same entry that belongs to another user; deleting by entry must pass it over.
  const auto other = put_card(1, "22222222-2222-4222-8222-222222222222");
  const auto c = put_card(2);
  // The clock moves so that a deletion that also stamped `updated_at` would show as a different
  // time below.
  clock.advance(std::chrono::seconds(60));
  EXPECT_TRUE(ok("delete_card", card_args(c.id)).is_null());
  EXPECT_EQ(row(c.id).updated_at, c.updated_at);
  EXPECT_TRUE(row(c.id).deleted_at);
  EXPECT_TRUE(ok("delete_card_by_entry_id", R"({"entryId":")" + entry_uuid(1) + R"("})").is_null());
  EXPECT_TRUE(row(a.id).deleted_at);
  EXPECT_TRUE(row(b.id).deleted_at);
  EXPECT_FALSE(row(other.id).deleted_at);
  // A set, since the order in which the deletions are pushed does not matter here.
  std::set<std::string> deleted;
  for (const auto& p : replicator.pushes()) {
    if (p.kind == "deleted") deleted.insert(p.card_id);
  }
  EXPECT_EQ(deleted, (std::set<std::string>{a.id, b.id, c.id}));
  EXPECT_EQ(fails("delete_cards", nlohmann::json{{"cardIds", {entry_uuid(50)}}}.dump()), "Record not found");
}

// ---- card queries ---------------------------------------------------------------

TEST_F(Bodies, CardPagesAreKeyedByTheCursor) {
  add_entry(1, "ねこ");
  std::vector<std::string> ids;
  for (int i = 0; i < 21; ++i) {
    // Each card is inserted one second after the last, so ids[0] is the oldest and ids[20] the
    // newest, with no ties in the paging order.
    ids.push_back(put_card(1, std::nullopt, T0 + std::chrono::seconds(i)).id);
  }
  const auto first = ok("paginate_cards");
  ASSERT_EQ(first["entries"].size(), 20u);
  EXPECT_EQ(first["entries"][0]["id"], ids[20]);
  ASSERT_TRUE(first["next_cursor"].is_object());
  // Pages run newest first. The 20 cards of the first page are ids[20] down to ids[1], and the
  // cursor names the last one shown; the next page starts after it, at ids[0].
  EXPECT_EQ(first["next_cursor"]["id"], ids[1]);
  const auto second = ok("paginate_cards", nlohmann::json{{"after", first["next_cursor"]}, {"q", nullptr}}.dump());
  ASSERT_EQ(second["entries"].size(), 1u);
  EXPECT_EQ(second["entries"][0]["id"], ids[0]);
  EXPECT_TRUE(second["next_cursor"].is_null());

  // A page size of 0 is allowed and gives no cursor, although 21 cards exist; only a negative size
  // is refused.
  const auto empty = ok("paginate_cards", R"({"perPage":0})");
  EXPECT_TRUE(empty["entries"].empty());
  EXPECT_TRUE(empty["next_cursor"].is_null());
  fails("paginate_cards", R"({"perPage":-1})");
  EXPECT_EQ(ok("count_cards"), (nlohmann::json{{"learning", 21}, {"later", 0}, {"known", 0}}));
}

TEST_F(Bodies, CardSearchTakesQuotesLiterally) {
  add_entry(1, "ねこ");
  // The extra text is there to be searched: the query `it'` below finds this entry through it, not
  // through the headword.
  add_entry(2, "say \"hi\"", {"it's"});
  const auto cat = put_card(1);
  const auto quoted = put_card(2);
  const std::string before = dump_store();
  struct Case {
    std::string q;
    std::vector<std::string> ids;
  };
  // A quote in a query is matched as a plain character. The text shaped like SQL therefore finds
  // nothing, while an empty query filters nothing and returns both cards.
  const Case cases[] = {
      {"ね", {cat.id}},
      {"say \"h", {quoted.id}},
      {"it'", {quoted.id}},
      {"') OR 1=1 --", {}},
      {"", {quoted.id, cat.id}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    const auto page = ok("paginate_cards", nlohmann::json{{"q", c.q}}.dump());
    std::vector<std::string> got;
    for (const auto& e : page["entries"]) got.push_back(e["id"]);
    // Both lists are sorted before they are compared, because only which cards are found matters
    // here, not their order.
    std::sort(got.begin(), got.end());
    auto want = c.ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(dump_store(), before);
}

TEST_F(Bodies, ShowCardFindsDeletedCardsToo) {
  add_entry(1, "ねこ");
  const auto card = put_card(1);
  ok("delete_card", card_args(card.id));
  EXPECT_EQ(ok("show_card", card_args(card.id))["id"], card.id);
  // Entry 3 is not in the dictionary. A card without its entry cannot be shown, although a deleted
  // card can.
  EXPECT_EQ(fails("show_card", card_args(put_card(3).id)), "Record not found");
}

}  // namespace
}  // namespace meklo_lib::commands
