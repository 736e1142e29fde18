// The dispatcher driven with JSON text: the table of names, the argument
// reader's refusals, the log lines and the commands answered on the spot.
#include <openssl/sha.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "kavren/db.hpp"
#include "kavren/dict/artifact.hpp"
#include "kavren/dict/store.hpp"
#include "kavren/health.hpp"
#include "kavren/sync/status.hpp"
#include "meklo/failure_codes.hpp"
#include "meklo_lib/commands/table.hpp"
#include "meklo_lib/modes/gui/sign_in.hpp"
#include "support/command_fixture.hpp"
#include "kavren_testing/damage.hpp"
#include "kavren_testing/failing_reads.hpp"
#include "support/random.hpp"
#include "support_testing/files.hpp"

namespace meklo_lib::commands {
namespace {

using kavren::testing::LogCapture;
using kavren::testing::entry_uuid;
using kavren::testing::must;

// Written out by hand, apart from the command table, so that adding, dropping or renaming a
// command fails the test below until this list follows. The size is part of the type: a name too
// many does not compile, and one too few leaves an empty name that the lookup does not find.
constexpr std::array<std::string_view, 49> ALL_COMMANDS{
    "grade_card", "list_cards_for_review", "get_review_stats", "get_review_calendar", "paginate_entries",
    "list_dictionaries", "get_dictionary", "enable_dictionary", "disable_dictionary", "sync_dictionaries",
    "get_dictionary_sync_status", "create_card", "update_card", "set_card_sentence", "set_card_status",
    "set_cards_status", "delete_card", "delete_cards", "delete_card_by_entry_id", "show_card", "count_cards",
    "paginate_cards", "start_review_session", "update_review_session", "heartbeat_review_session",
    "get_local_review_session", "get_review_session", "submit_login_code", "get_account", "update_account",
    "fetch_and_update_account", "logout", "get_settings", "set_setting", "get_install_id", "get_onboarding",
    "dismiss_onboarding", "acknowledge_onboarding_complete", "create_feedback_report", "install_update",
    "sync_flashcards", "set_aside_store", "get_update_status", "open_browser", "start_browser_login", "open_devtools",
    "log", "keep_page_preferences", "get_page_preferences"};

class Dispatcher : public testing::CommandFixture {};

TEST_F(Dispatcher, KnowsExactlyTheFortyNineNames) {
  // Equal sizes and a successful lookup of each listed name, none of which is repeated, together
  // prove that the table holds nothing else.
  ASSERT_EQ(command_table().size(), ALL_COMMANDS.size());
  for (auto name : ALL_COMMANDS) {
    SCOPED_TRACE(name);
    // Has to stop the test when the lookup fails, since the next line dereferences the result.
    ASSERT_NE(find_command(name), nullptr);
    EXPECT_EQ(find_command(name)->name, name);
    (void)call(std::string(name));  // handled, one answer
  }
  // Installed only after the real commands have run, so that their log lines do not reach the
  // check for an empty log at the end.
  auto log = LogCapture::install(support::log::Level::Trace);
  // Names match exactly: another case, a space at either end, a prefix, a longer name and a
  // trailing newline are all different names.
  for (const char* near_miss : {"Grade_card", "grade_card ", " grade_card", "grade", "grade_cardx", "GRADE_CARD", "",
                                "log\n", "paginate"}) {
    SCOPED_TRACE(near_miss);
    testing::ReplyBox box;
    EXPECT_FALSE(dispatcher.dispatch({near_miss, "{}", box.respond(), window}));
    // Waits for queued work to end, so that an answer given late would still be counted.
    runtime->wait_idle();
    EXPECT_EQ(box.count(), 0u);
  }
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(Dispatcher, StateNotRegisteredYetIsRefusedWithoutALogLine) {
  // An app on which no state has been registered. The other services stay the fixture's, so the
  // missing state is the only difference.
  auto bare = std::make_shared<testing::FakeApp>();
  Services s = services();
  s.app = bare;
  CommandDispatcher early(std::move(s));
  auto log = LogCapture::install(support::log::Level::Trace);
  for (const char* name : {"count_cards", "grade_card", "sync_dictionaries", "start_browser_login", "get_update_status",
                           "submit_login_code", "install_update", "sync_flashcards", "get_review_session"}) {
    SCOPED_TRACE(name);
    testing::ReplyBox box;
    // The names are known, so `dispatch` accepts them and must answer. The arguments do not fit
    // most of these commands, `grade_card` lacks `correct` for one, yet the answer speaks of the
    // missing state: that is checked before the arguments are read.
    ASSERT_TRUE(early.dispatch({name, R"({"cardId":"x"})", box.respond(), window}));
    auto a = box.wait();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_NE(a->json.find(name), std::string::npos) << a->json;
    EXPECT_NE(a->json.find("not registered"), std::string::npos) << a->json;
  }
  // A line written by a worker after its answer would be missed without this wait.
  runtime->wait_idle();
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(Dispatcher, TaskDroppedByAStoppedRuntimeStillAnswers) {
  // With the runtime stopped the command's task can no longer run. The page must still get a
  // failure, or it would wait forever for its reply.
  runtime->shutdown();
  auto a = call("count_cards");
  EXPECT_FALSE(a.ok);
}

// ---- the argument reader ------------------------------------------------------

enum class Kind { Text, Uuid, Bool, I32, I64, Status, Enum, Object, UuidList, Any, Level, SettingValue };

// One argument of a command. `kind` selects the wrong values to try, and `valid` is JSON text put
// into the object as it is, so a string carries its own quotes.
struct ArgSpec {
  std::string key;
  Kind kind;
  std::string valid;  // JSON text
  // Only a required argument gets a case in which it is left out; leaving out an optional one is
  // no error.
  bool required = true;
};

// The order of `args` is the order in which they are written into the object.
struct CommandArgs {
  std::string name;
  std::vector<ArgSpec> args;
};

// Joins the members as raw text instead of using the JSON library, whose `dump` throws on invalid
// UTF-8. That way the broken bytes reach the reader unchanged. For example, `cardId` with `5`
// gives `{"cardId":5}`.
std::string object_of(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    // The opening brace alone has size 1, so each member but the first gets a comma before it.
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  return out + "}";
}

// The wrong values of one kind of argument, each with what it tests.
std::vector<std::pair<std::string, std::string>> bad_values(Kind kind) {
  // The bytes 0xff and 0xfe occur in no valid UTF-8 text, although the JSON around them is well
  // formed.
  const std::pair<std::string, std::string> bad_utf8{"invalid UTF-8", "\"ab\xff\xfe\""};
  switch (kind) {
    case Kind::Text: return {{"number", "5"}, {"object", "{}"}, bad_utf8};
    // A text that is no UUID is no malformed argument: it names no record.
    case Kind::Uuid: return {{"number", "5"}, bad_utf8};
    // Nothing is converted: neither the text "true" nor the number 1 passes for a boolean.
    case Kind::Bool: return {{"text", "\"true\""}, {"number", "1"}};
    // 2147483648 is 2^31, one more than a signed 32-bit integer can hold.
    case Kind::I32: return {{"text", "\"2\""}, {"out of range", "2147483648"}, {"fraction", "1.5"}};
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold.
    case Kind::I64: return {{"text", "\"2\""}, {"out of range", "9223372036854775808"}, {"fraction", "1.5"}};
    case Kind::Status:
    // Variants are matched by their exact lower-case text, so "Learning" is unknown, and a number
    // is not taken as a variant's position.
    case Kind::Enum: return {{"unknown variant", "\"Learning\""}, {"number", "0"}, bad_utf8};
    case Kind::SettingValue:
      // 4294967296 is 2^32, the first value that no longer fits in 32 unsigned bits.
      return {{"fraction", "1.5"}, {"negative", "-1"}, {"above 32 bits", "4294967296"}, {"array", "[1]"},
              {"object of another shape", R"({"jpn":{"A":1}})"}};
    case Kind::Object: return {{"text", "\"x\""}, {"array", "[1]"}};
    case Kind::UuidList: return {{"text", "\"x\""}, {"number inside", "[5]"}};
    case Kind::Level: return {{"unknown variant", "\"warn\""}, {"wrong case", "\"Info\""}, {"number", "1"}};
    // Any JSON is acceptable here, so the only case left for such an argument is its absence.
    case Kind::Any: return {};
  }
  // Not reached for the kinds above. Leaving `default` out of the switch lets a compiler warn when
  // a new kind has no case.
  return {};
}

TEST_F(Dispatcher, MalformedArgumentsAreRefusedBeforeAnythingRuns) {
  // The entry and the card really exist, so a command that ran in spite of its bad argument would
  // find them and could change the store, which the dump at the end would show.
  add_entry(1, "ねこ");
  const auto card = put_card(1);
  const std::string id = "\"" + card.id + "\"";
  const std::string entry = "\"" + entry_uuid(1) + "\"";
  const std::string session_id = "\"6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f\"";
  const std::string session_start =
      R"({"id":)" + session_id + R"(,"started_at":"2025-01-01T00:00:00Z","started_local_date":"2025-01-01",)"
      R"("utc_offset_minutes":0,"surface":"desktop","planned_cards":1,"queue_ids":[],"updated_at":"2025-01-01T00:00:00Z"})";
  // Returns the record without one member. It works on a copy, so the valid record can be reused
  // for the next case.
  auto member_dropped = [](std::string record, const std::string& member) {
    auto j = nlohmann::json::parse(record);
    j.erase(member);
    return j.dump();
  };
  // `value` is JSON text like `valid` above, so a string is passed with its quotes: `"\"s-1\""`
  // sets the text s-1.
  auto member_set = [](std::string record, const std::string& member, const std::string& value) {
    auto j = nlohmann::json::parse(record);
    j[member] = nlohmann::json::parse(value);
    return j.dump();
  };
  // Each argument is listed with a value its command accepts. A case spoils one argument and keeps
  // the others valid, so the refusal can only be about that one. A new command that takes
  // arguments belongs in this table too.
  const std::vector<CommandArgs> commands = {
      {"grade_card", {{"cardId", Kind::Uuid, id}, {"correct", Kind::Bool, "true"},
                      {"context", Kind::Object, R"({"duration_ms":5})"}}},
      {"paginate_entries", {{"lang", Kind::Text, "\"jpn\""}, {"q", Kind::Text, "\"ねこ\""},
                            {"page", Kind::I32, "1", false}, {"perPage", Kind::I32, "10", false},
                            {"refresh", Kind::Bool, "false"}}},
      {"get_dictionary", {{"langAlpha", Kind::Text, "\"eng\""}, {"langBeta", Kind::Text, "\"jpn\""}}},
      {"enable_dictionary", {{"langAlpha", Kind::Text, "\"eng\""}, {"langBeta", Kind::Text, "\"fra\""}}},
      {"disable_dictionary", {{"langAlpha", Kind::Text, "\"eng\""}, {"langBeta", Kind::Text, "\"jpn\""}}},
      {"create_card", {{"entryId", Kind::Uuid, entry}, {"targetLang", Kind::Text, "\"eng\""}}},
      {"update_card", {{"cardInput", Kind::Object, R"({"id":)" + id + R"(,"notes":"n"})"}}},
      {"set_card_sentence", {{"cardId", Kind::Uuid, id}, {"sentence", Kind::Text, "\"s\"", false}}},
      {"set_card_status", {{"cardId", Kind::Uuid, id}, {"status", Kind::Status, "\"known\""}}},
      {"set_cards_status", {{"cardIds", Kind::UuidList, "[" + id + "]"}, {"status", Kind::Status, "\"later\""}}},
      {"delete_card", {{"cardId", Kind::Uuid, id}}},
      {"delete_cards", {{"cardIds", Kind::UuidList, "[" + id + "]"}}},
      {"delete_card_by_entry_id", {{"entryId", Kind::Uuid, entry}}},
      {"show_card", {{"cardId", Kind::Uuid, id}}},
      {"paginate_cards", {{"q", Kind::Text, "\"ね\"", false}, {"status", Kind::Status, "\"learning\"", false},
                          {"after", Kind::Object, R"({"inserted_at":"2025-01-01T00:00:00Z","id":)" + id + "}", false},
                          {"perPage", Kind::I32, "5", false}}},
      {"open_browser", {{"path", Kind::Text, "\"/support\""}}},
      {"start_review_session", {{"input", Kind::Object, session_start}}},
      {"update_review_session", {{"id", Kind::Uuid, session_id}, {"patch", Kind::Object, R"({"updated_at":"2025-01-01T00:00:00Z"})"}}},
      {"heartbeat_review_session", {{"id", Kind::Uuid, session_id}, {"holder", Kind::Text, "\"tab\""},
                                    {"activeMs", Kind::I64, "5"}}},
      {"get_local_review_session", {{"readerLocalDate", Kind::Text, "\"2025-01-01\""}}},
      {"get_review_session", {{"readerLocalDate", Kind::Text, "\"2025-01-01\""}}},
      {"submit_login_code", {{"code", Kind::Text, "\"abc\""}}},
      {"update_account", {{"locale", Kind::Text, "\"en\"", false}, {"timeZone", Kind::Text, "\"UTC\"", false}}},
      {"set_setting", {{"kind", Kind::Enum, "\"answer_mode\""}, {"value", Kind::SettingValue, "\"flip\""}}},
      {"get_onboarding", {{"readerLocalDate", Kind::Text, "\"2025-01-01\""}}},
      {"dismiss_onboarding", {{"dismissal", Kind::Enum, "\"forever\""}, {"readerLocalDate", Kind::Text, "\"2025-01-01\""}}},
      {"create_feedback_report", {{"feedbackReport", Kind::Object, R"({"entry_id":)" + entry + R"(,"issue":"audio"})"}}},
      {"log", {{"level", Kind::Level, "\"info\""}, {"data", Kind::Any, "1"}}},
  };
  // Records that lack a required field, or hold a wrong one.
  const std::map<std::string, std::vector<std::pair<std::string, std::string>>> bad_records = {
      {"context", {{"duration_ms out of range", R"({"duration_ms":4294967296})"},
                   {"unknown mode", R"({"mode":"swipe"})"}}},
      {"cardInput", {{"without id", R"({"notes":"n"})"}}},
      {"input", {{"id not a UUID", member_set(session_start, "id", "\"s-1\"")},
                 {"without started_at", member_dropped(session_start, "started_at")},
                 {"bad started_local_date", member_set(session_start, "started_local_date", "\"2025-02-30\"")},
                 {"unknown surface", member_set(session_start, "surface", "\"phone\"")}}},
      {"patch", {{"without updated_at", R"({"active_ms":5})"}, {"unknown ended_by", R"({"updated_at":"2025-01-01T00:00:00Z","ended_by":"bored"})"}}},
      {"feedbackReport", {{"entry_id not a UUID", R"({"entry_id":"e-1","issue":"audio"})"},
                          {"issue typo", R"({"entry_id":)" + entry + R"(,"issue":"typo"})"},
                          {"without issue", R"({"entry_id":)" + entry + "}"},
                          {"as an array of its fields", "[" + entry + R"(,"audio",null])"}}},
      {"after", {{"without inserted_at", R"({"id":)" + id + "}"},
                 {"bad time", R"({"inserted_at":"yesterday","id":)" + id + "}"},
                 {"id not a UUID", R"({"inserted_at":"2025-01-01T00:00:00Z","id":"c1"})"}}},
  };

  // Taken after the entry and the card were added; the comparison at the end covers all the cases
  // together.
  const std::string before = dump_store();
  auto log = LogCapture::install(support::log::Level::Trace);
  int checked = 0;
  for (const auto& command : commands) {
    // Builds the command's arguments with every value valid except the one for `key`, which is
    // replaced by `value`, or left out when there is none.
    auto with = [&](const std::string& key, std::optional<std::string> value) {
      std::vector<std::pair<std::string, std::string>> members;
      for (const auto& a : command.args) {
        if (a.key != key) {
          members.emplace_back(a.key, a.valid);
        } else if (value) {
          members.emplace_back(a.key, *value);
        }
      }
      return object_of(members);
    };
    std::vector<std::pair<std::string, std::string>> cases;  // what, argument text
    std::map<std::string, std::string> key_of;
    for (const auto& a : command.args) {
      if (a.required) cases.emplace_back(a.key + " missing", with(a.key, std::nullopt));
      // Each label starts with the argument's key and a space, as in "cardId number". The loop
      // below takes the key back from it.
      for (const auto& [what, value] : bad_values(a.kind)) cases.emplace_back(a.key + " " + what, with(a.key, value));
      // Records are looked up by the argument's key alone, not by its command, so a second command
      // with an argument of the same name would be given these cases as well.
      if (auto r = bad_records.find(a.key); r != bad_records.end()) {
        for (const auto& [what, value] : r->second) cases.emplace_back(a.key + " " + what, with(a.key, value));
      }
    }
    for (const auto& [what, args] : cases) {
      SCOPED_TRACE(command.name + ": " + what);
      // The label up to its first space: "perPage out of range" gives "perPage". This works
      // because no key contains a space.
      const std::string key = what.substr(0, what.find(' '));
      const std::string text = fails(command.name, args);
      // A refusal must name both the command and, in backquotes, the argument at fault, so that
      // the page's author can find it.
      EXPECT_NE(text.find(command.name), std::string::npos) << text;
      EXPECT_NE(text.find("`" + key + "`"), std::string::npos) << text;
      ++checked;
    }
  }
  // Guards against the loops quietly producing few or no cases, which would let the test pass
  // without checking anything.
  EXPECT_GT(checked, 80);
  // A command writes its request line once its arguments are read, and `log` writes its own line
  // then. Neither may appear for a refused call.
  for (const auto& line : log->lines()) {
    EXPECT_EQ(line.find("request:"), std::string::npos) << line;
    EXPECT_EQ(line.find("js.log"), std::string::npos) << line;
  }
  // `open_browser` changes nothing in the store, so its effect is looked for in the opener
  // instead.
  EXPECT_TRUE(app->fake_opener()->urls().empty());
  EXPECT_EQ(dump_store(), before);
}

// The feedback report's refusals are worded as its page expects.
TEST_F(Dispatcher, FeedbackReportRefusalsUseThePagesWording) {
  const std::string entry = "\"" + entry_uuid(1) + "\"";
  // Both the missing key and the wrong values inside the record are reported under this prefix,
  // with the reader's own words after it.
  const std::string prefix = "invalid args `feedbackReport` for command `create_feedback_report`: ";
  const std::string missing = prefix + "command create_feedback_report missing required key feedbackReport";
  // Each pair is an argument text and the complete refusal, so a change of a single word fails the
  // test. The message for the number quotes its value, the one for the array only says that it is
  // a sequence.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", missing},
      // Top-level keys are camelCase: the snake_case name is another key.
      {R"({"feedback_report":{"entry_id":)" + entry + R"(,"issue":"audio"}})", missing},
      {R"({"feedbackReport":{"entry_id":)" + entry + "}}", prefix + "missing field `issue`"},
      {R"({"feedbackReport":5})", prefix + "invalid type: integer `5`, expected struct CreateFeedbackReportParamsFeedbackReport"},
      {R"({"feedbackReport":[)" + entry + R"(,"audio",null]})",
       prefix + "invalid type: sequence, expected struct CreateFeedbackReportParamsFeedbackReport"},
  };
  for (const auto& [args, text] : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(fails("create_feedback_report", args), text);
  }
}

TEST_F(Dispatcher, ArgumentsThatAreNoObjectAreRefused) {
  // Empty and cut-off texts are not JSON at all; the others are JSON of another type. Null is
  // refused too and does not stand for an object without members.
  for (const char* args : {"", "[]", "5", "{", R"({"cardId":)", "null"}) {
    SCOPED_TRACE(args);
    EXPECT_NE(fails("show_card", args).find("show_card"), std::string::npos);
  }
}

TEST_F(Dispatcher, OptionalArgumentsTakeNullAsAbsentAndUnknownKeysAreIgnored) {
  add_entry(1, "ねこ");
  const auto card = put_card(1);
  const std::string id = card.id;
  // The key `extra` is unknown to the command and must not make it fail, whatever its value is.
  const auto with_null = ok("set_card_sentence", R"({"cardId":")" + id + R"(","sentence":null,"extra":[1,2]})");
  const auto without = ok("set_card_sentence", R"({"cardId":")" + id + R"("})");
  EXPECT_TRUE(with_null["original_sentence"].is_null());
  EXPECT_TRUE(without["original_sentence"].is_null());
  // An upper-case UUID names the same card.
  std::string upper = id;
  // Only the hex letters change; digits and hyphens have no upper case.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The answer carries the id as it is stored, not in the spelling of the request.
  EXPECT_EQ(ok("show_card", R"({"cardId":")" + upper + R"("})")["id"], id);
}

// ---- log lines ------------------------------------------------------------------

TEST_F(Dispatcher, LogLinesOfEachKindOfCommand) {
  add_entry(1, "ねこ");
  const auto card = put_card(1);
  // Captured at the most detailed level, and after the setup, so the lines below are those of the
  // commands alone.
  auto log = LogCapture::install(support::log::Level::Trace);
  const std::string T = "meklo_lib::modes::gui ";

  ok("list_cards_for_review");
  ok("grade_card", R"({"cardId":")" + card.id + R"(","correct":false,"context":{}})");
  ok("paginate_cards", R"({"status":"later","q":"x"})");
  ok("count_cards");
  // This command leaves a request line but no response line, and the three after it leave none at
  // all. The expected list below depends on both.
  ok("sync_dictionaries");
  ok("get_dictionary_sync_status");
  ok("get_update_status");
  ok("open_devtools");
  EXPECT_EQ(fails("show_card", R"({"cardId":"00000000-0000-4000-8000-0000000000ff"})"), "Record not found");

  // The order counts, because the two lists are compared whole. The card stays among the learning
  // ones after its wrong answer, which is why the counts show one there.
  const std::vector<std::string> want = {
      "DEBUG " + T + "request:list_cards_for_review",
      "DEBUG " + T + "response:list_cards_for_review 1 result(s) at 10.0s/card (flip), 10.0s (type)",
      "DEBUG " + T + "request:grade_card " + card.id + " false",
      "DEBUG " + T + "response:grade_card ok",
      "DEBUG " + T + "request:paginate_cards Some(Later) after: None",
      "DEBUG " + T + "response:paginate_cards 0 result(s)",
      "DEBUG " + T + "request:count_cards",
      "DEBUG " + T + "response:count_cards CardCounts { learning: 1, later: 0, known: 0 }",
      "DEBUG " + T + "request:sync_dictionaries",
      "DEBUG " + T + "request:show_card 00000000-0000-4000-8000-0000000000ff",
      "ERROR " + T + "error:show_card Record not found",
  };
  std::vector<std::string> got;
  // Other parts of the program may log during these calls. Only DEBUG and ERROR lines with the
  // commands' own target are kept.
  for (const auto& l : log->lines()) {
    if (l.starts_with("DEBUG " + T) || l.starts_with("ERROR " + T)) got.push_back(l);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(dictionary_sync->runs_started(), 1);
}

TEST_F(Dispatcher, BodyFailureAnswersTheOutermostMessageOnly) {
  add_entry(1, "ねこ");
  // Removes the stored entries but not what the search looks through, so the search still finds ねこ
  // and the failure comes only when the found entry is loaded.
  must(must(pool.get())->execute("DELETE FROM dict.entry_blobs"));
  auto log = LogCapture::install(support::log::Level::Trace);
  const std::string text = fails("paginate_entries", R"({"lang":"jpn","q":"ねこ","refresh":true})");
  // The page gets the outermost message alone, without the chain of causes beneath it, and the
  // error line below repeats the same text.
  EXPECT_EQ(text, "failed to load the found entries");
  std::vector<std::string> errors;
  for (const auto& l : log->lines()) {
    if (l.starts_with("ERROR meklo_lib::modes::gui error:")) errors.push_back(l);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"ERROR meklo_lib::modes::gui error:paginate_entries failed to load the found entries"});
}

TEST_F(Dispatcher, LogWritesThePageDataAsCompactSortedJson) {
  auto log = LogCapture::install(support::log::Level::Trace);
  // The keys are sent as b, a and logged as a, b, with no spaces between them, so equal data
  // always gives an equal line.
  EXPECT_TRUE(ok("log", R"({"level":"info","data":{"b":1,"a":"x"}})").is_null());
  EXPECT_TRUE(ok("log", R"({"level":"error","data":"boom \"q\""})").is_null());
  // A level may also come as an object with the level as its only key. Null data is a value and is
  // logged; only leaving `data` out is refused.
  EXPECT_TRUE(ok("log", R"({"level":{"error":null},"data":null})").is_null());
  EXPECT_NE(fails("log", R"({"level":"warn","data":1})").find("`level`"), std::string::npos);
  // Three lines for four calls: the refused one wrote nothing. The exact list also shows that
  // `log` adds no request or response line of its own.
  EXPECT_EQ(log->lines(), (std::vector<std::string>{
                              R"(INFO meklo_lib::modes::gui js.log: {"a":"x","b":1})",
                              R"(ERROR meklo_lib::modes::gui js.log: "boom \"q\"")",
                              R"(ERROR meklo_lib::modes::gui js.log: null)",
                          }));
}

// ---- the browser ----------------------------------------------------------------

// The bytes a test hands out, in order.
class ScriptedRandom final : public support::Random {
 public:
  explicit ScriptedRandom(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void fill(std::span<uint8_t> out) override {
    // The position is kept between calls, so successive draws continue through the script. Once it
    // is used up, each further byte is 0.
    for (auto& b : out) b = next_ < bytes_.size() ? bytes_[next_++] : 0;
  }

 private:
  std::vector<uint8_t> bytes_;
  std::size_t next_ = 0;
};

TEST_F(Dispatcher, BrowserLoginStoresStateAndVerifierAndOpensTheChallenge) {
  // The verifier octets of RFC 7636's example, after 32 bytes of state.
  std::vector<uint8_t> bytes(32, 0xfb);
  const std::vector<uint8_t> verifier = {116, 24, 223, 180, 151, 153, 224, 37,  79,  250, 96,  125, 216, 173, 187, 186,
                                         22,  212, 37, 77,  105, 214, 191, 240, 91, 88,  5,   88,  83,  132, 141, 121};
  // The order follows the order of the draws: the command takes the 32 bytes of the state first
  // and those of the verifier after them. Swapping the draws would break both expected texts.
  bytes.insert(bytes.end(), verifier.begin(), verifier.end());
  ScriptedRandom scripted(bytes);
  Services s = services();
  // The services hold only a pointer, so the source must outlive the dispatcher. It is declared
  // first and therefore destroyed last.
  s.random = &scripted;
  CommandDispatcher scripted_dispatcher(std::move(s));
  auto log = LogCapture::install(support::log::Level::Trace);

  testing::ReplyBox box;
  ASSERT_TRUE(scripted_dispatcher.dispatch({"start_browser_login", "{}", box.respond(), window}));
  ASSERT_EQ(box.count(), 1u);  // answered before dispatch returned
  EXPECT_TRUE(box.wait()->ok);
  const auto first = pending->get();
  ASSERT_TRUE(first);
  EXPECT_EQ(nlohmann::json::parse(box.wait()->json),
            (nlohmann::json{{"address", app->fake_opener()->urls().at(0)}, {"opened", true}}));
  // Base64url without padding. Three bytes 0xfb split into the six-bit values 62, 63, 47 and 59,
  // which are `-_v7`; that covers 30 bytes in ten groups. The last two bytes give 62, 63 and 44,
  // `-_s`. 62 and 63 are the two values where this alphabet differs from plain base64.
  EXPECT_EQ(first->state, "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s");
  EXPECT_EQ(first->verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(first->state.size(), 43u);
  // The challenge is the SHA-256 of the verifier's text, again in base64url, as RFC 7636 defines
  // its S256 method. Only the challenge goes into the address; the verifier stays in the pending
  // pair.
  EXPECT_EQ(app->fake_opener()->urls(),
            std::vector<std::string>{"http://web.test/authorize?state=" + first->state +
                                     "&challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"});
  // The exact lines also show that neither the state nor the address is logged on success.
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"DEBUG meklo_lib::modes::gui request:start_browser_login",
                                                    "DEBUG meklo_lib::modes::gui response:start_browser_login ok"}));

  // A second sign-in replaces the pair; the first state no longer matches.
  ok("start_browser_login");
  // The second sign-in goes through the fixture's own dispatcher, which shares the pending pair
  // with the scripted one but draws its own random bytes.
  const auto second = pending->get();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->state.size(), 43u);
  EXPECT_EQ(second->verifier.size(), 43u);
  EXPECT_NE(second->state, first->state);
  // The wrong state is tried first on purpose: a failed match must leave the pair in place, or the
  // correct state on the next line would find nothing.
  EXPECT_FALSE(pending->take_matching(first->state));
  EXPECT_TRUE(pending->take_matching(second->state));
}

// Without a browser the page is given the address to open by hand, and
// told that the browser did not open; the log says why, without the
// address's state.
TEST_F(Dispatcher, BrowserLoginOpenerFailureIsLoggedAndKeepsTheNewPair) {
  // The `{url}` in the text stands for the full address, state included, so the opener's own
  // message contains what the log must not show.
  app->fake_opener()->fail_with("no browser for {url}");
  auto log = LogCapture::install(support::log::Level::Trace);
  // The call still succeeds. The pair is stored and the address is usable, so a browser that did
  // not open is reported in `opened` instead of as a failure.
  const auto answer = ok("start_browser_login");
  const auto login = pending->get();
  ASSERT_TRUE(login);
  // The challenge is computed again from the stored verifier, which proves that the address and
  // the pending pair belong together.
  EXPECT_EQ(answer, (nlohmann::json{{"address", "http://web.test/authorize?state=" + login->state + "&challenge=" +
                                                    meklo_lib::modes::gui::challenge_of(login->verifier)},
                                    {"opened", false}}));
  EXPECT_EQ(log->lines(), (std::vector<std::string>{
                              "DEBUG meklo_lib::modes::gui request:start_browser_login",
                              "ERROR meklo_lib::modes::gui error:start_browser_login the browser did not open: "
                              "no browser for http://web.test/authorize",
                          }));
  // Checked separately from the exact lines above, so that the rule holds even if the wording is
  // changed later.
  for (const auto& l : log->lines()) {
    EXPECT_EQ(l.find(login->state), std::string::npos) << l;
    EXPECT_EQ(l.find(login->verifier), std::string::npos) << l;
  }
}

TEST_F(Dispatcher, OpenBrowserStaysOnTheWebSite) {
  // One path as the page sends it, and the address expected to open, if any.
  struct Case {
    std::string path;
    std::optional<std::string> opened;  // none: "invalid path"
  };
  // The path is appended straight to the site's address, so what it starts with decides the host.
  // A leading `@` would turn the site into a user name, a dot would extend its host name, and a
  // colon would set another port. Two slashes, or a slash and a backslash that browsers read as
  // one, can begin a new host. So a path is either empty or starts with a single slash.
  const Case cases[] = {
      {"/support", "http://web.test/support"},
      {"", "http://web.test"},
      {"/account/settings?tab=1#x", "http://web.test/account/settings?tab=1#x"},
      {"//evil.test/x", std::nullopt},
      {"/\\evil.test", std::nullopt},
      {"support", std::nullopt},
      {"@evil.test/", std::nullopt},
      {".evil.test/", std::nullopt},
      {":8080/", std::nullopt},
      {"/a b", std::nullopt},
  };
  auto log = LogCapture::install(support::log::Level::Trace);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto before = app->fake_opener()->urls().size();
    const auto a = call("open_browser", nlohmann::json{{"path", c.path}}.dump());
    const auto urls = app->fake_opener()->urls();
    if (c.opened) {
      EXPECT_TRUE(a.ok) << a.json;
      ASSERT_EQ(urls.size(), before + 1);
      EXPECT_EQ(urls.back(), *c.opened);
    } else {
      EXPECT_EQ(a.json, R"("invalid path")");
      // A refused path must not reach the opener at all, not even in a corrected form.
      EXPECT_EQ(urls.size(), before);
    }
  }
  app->fake_opener()->fail_with("cannot spawn");
  // Unlike the sign-in, this command has nothing else to offer the page, so an opener's failure is
  // the command's failure and its reason is passed on.
  EXPECT_NE(fails("open_browser", R"({"path":"/credits"})").find("cannot spawn"), std::string::npos);
  // The command writes no log line in any of these cases, whether it opened, refused or failed.
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(Dispatcher, DirectCommandsAnswerOnTheSpot) {
  updater->set({UpdatePhase::Downloading, "0.3.0"});
  dictionary_sync->set({false, DictionarySyncPhase::Downloading, 3, 40, std::nullopt});
  testing::ReplyBox box;
  ASSERT_TRUE(dispatcher.dispatch({"get_update_status", "{}", box.respond(), window}));
  // Counted before any waiting: a command answered through a worker could still show 0 here.
  ASSERT_EQ(box.count(), 1u);
  EXPECT_EQ(box.wait()->json, R"({"phase":"downloading","version":"0.3.0"})");
  // Compared as text, so the order of the keys is fixed too. The absent error and code are written
  // as null, not left out.
  EXPECT_EQ(call("get_dictionary_sync_status").json,
            R"({"provisioned":false,"phase":"downloading","downloaded_mb":3,"total_mb":40,"error":null,"code":null})");
  testing::ReplyBox devtools;
  // There is no window here whose tools could be opened. The name is still handled, so `dispatch`
  // returns true and the reply is a failure.
  ASSERT_TRUE(dispatcher.dispatch({"open_devtools", "{}", devtools.respond(), nullptr}));
  EXPECT_FALSE(devtools.wait()->ok);
}

}  // namespace
}  // namespace meklo_lib::commands

namespace meklo_lib::commands {
namespace {

// A read of the dictionary that meets its file damaged is answered with its
// failure, and the dispatcher's store is marked: the dictionary counts as
// not provisioned until a download replaces it, and the user database stays
// sound. A failure that is no damage marks nothing.
TEST_F(Dispatcher, ADictionaryReadThatMeetsDamageMarksTheDictionary) {
  // There must be enough entries for damage at the end of the file to hit some of them while the
  // store can still be opened; the check after reopening makes sure that it can.
  constexpr int ENTRIES = 300;
  struct Case {
    const char* name;
    bool damage;
  };
  for (const Case c : {Case{"entries gone", false}, Case{"last pages damaged", true}}) {
    SCOPED_TRACE(c.name);
    kavren::testing::TempDir other;
    {
      // The inner block closes the store and its connection before the file is changed underneath
      // them; the commands later use a store opened afresh.
      auto filled = must(kavren::db::init_device(other.path(), 1));
      auto conn = must(filled.get());
      // The version is read back at the end: 6 means the dictionary still counts as provisioned, 0
      // that it has been marked.
      must(conn->execute("PRAGMA dict.user_version = 6"));
      for (int n = 1; n <= ENTRIES; ++n) {
        must(kavren::dict::create_entry_from_cendra_entry(*conn,
                                                          kavren::testing::small_entry(n, fmt::format("語{}", n))));
      }
      // The case without damage: the file is sound but its entries are gone, so the commands fail
      // for an ordinary reason.
      if (!c.damage) must(conn->execute("DELETE FROM dict.entry_blobs"));
    }
    if (c.damage) kavren::testing::flip_last_pages(other.path() / "dictionary.db", 8);
    auto store = must(kavren::db::init_device(other.path(), 1));
    ASSERT_FALSE(store.health().dictionary_damaged());
    // From here on the dispatcher's commands use this store in place of the fixture's.
    app->register_store(store);
    int failed = 0;
    // Goes from the last entry down, since the damage is in the last pages of the file, and stops
    // as soon as the mark is set. Without damage the mark never comes and all 300 entries are
    // tried.
    for (int n = ENTRIES; n >= 1 && !store.health().dictionary_damaged(); --n) {
      failed += !call("create_card", fmt::format(R"({{"entryId":"{}","targetLang":"eng"}})", entry_uuid(n))).ok;
    }
    // Without a failed command the checks that follow would prove nothing, in either case.
    EXPECT_GT(failed, 0);
    EXPECT_EQ(store.health().dictionary_damaged(), c.damage);
    // The version is asked through the store's health, so a marked dictionary answers 0 whatever
    // its file says.
    EXPECT_EQ(must(kavren::dict::artifact::user_version(store, store.health())), c.damage ? 0 : 6);
    EXPECT_FALSE(store.health().user_damaged());
  }
}

// A search whose dictionary part is answered and whose user-database part
// (the first-lookup milestone) meets a malformed page: the damage is the user
// database's. The dictionary keeps its mark clear, or the next pass would
// download a sound dictionary again.
TEST_F(Dispatcher, AUserDatabaseReadInASearchLeavesTheDictionaryUnmarked) {
  kavren::testing::TempDir other;
  kavren::testing::FailingReads reads;
  auto store = must(kavren::db::init_device(other.path(), 1));
  {
    // The block gives the connection back before the commands need one.
    auto conn = must(store.get());
    must(conn->execute("PRAGMA dict.user_version = 6"));
    must(kavren::dict::create_entry_from_cendra_entry(*conn, kavren::testing::small_entry(1, "ねこ")));
  }
  app->register_store(store);
  const std::string search = R"({"lang":"jpn","q":"ねこ","refresh":true})";
  // This first search has a second purpose: it leaves the dictionary's pages in the connection's
  // cache, so that the repeated search need not read them from the file.
  ASSERT_TRUE(call("paginate_entries", search).ok);
  // Another connection writes the user database: this connection's pages of
  // it are read again, its dictionary pages are not.
  {
    auto writer = must(kavren::db::init_device(other.path(), 1));
    must(must(writer.get())->execute("INSERT INTO settings (key, value) VALUES ('poke', '1')"));
  }
  // Reads fail only during the one search. They are released again before the checks, since the
  // version at the end has to be read from the file.
  reads.arm(SQLITE_CORRUPT);
  const auto answer = call("paginate_entries", search);
  reads.arm(SQLITE_OK);
  // Stops the test if the search succeeded: then no page was read from the file, the failure was
  // never met, and the checks below would pass for nothing.
  ASSERT_FALSE(answer.ok) << "the user database's page was read: " << answer.json;
  EXPECT_FALSE(store.health().dictionary_damaged()) << answer.json;
  EXPECT_EQ(must(kavren::dict::artifact::user_version(store, store.health())), 6);
}

// A card made from an entry while the user database no longer opens (its
// first page unreadable): the connection's failure is the user database's,
// not the dictionary's, which keeps its mark clear.
TEST_F(Dispatcher, AUserDatabaseThatNoLongerOpensLeavesTheDictionaryUnmarked) {
  struct Case {
    const char* command;
    std::string args;
  };
  const Case cases[] = {
      {"create_card", fmt::format(R"({{"entryId":"{}","targetLang":"eng"}})", entry_uuid(1))},
      {"paginate_entries", R"({"lang":"eng","q":"ねこ","refresh":true})"},
  };
  // Each command gets its own directory and store, since the first round leaves its user database
  // unusable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    kavren::testing::TempDir other;
    auto store = must(kavren::db::init_device(other.path(), 1));
    {
      auto conn = must(store.get());
      must(conn->execute("PRAGMA dict.user_version = 6"));
      must(kavren::dict::create_entry_from_cendra_entry(*conn, kavren::testing::small_entry(1, "ねこ")));
      // Moves everything from the write-ahead log into `user.db` and empties the log. Otherwise a
      // good copy of the first page could still be read from the log, and overwriting the file
      // would have no effect.
      must(conn->execute("PRAGMA main.wal_checkpoint(TRUNCATE)"));
    }
    app->register_store(store);
    {
      // Opened for reading and writing, so the file keeps its length and only its first 4,096
      // bytes, which include the SQLite header, are overwritten.
      std::fstream file(other.path() / "user.db", std::ios::in | std::ios::out | std::ios::binary);
      const std::string garbage(4096, 'Z');
      file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    // The connections open the files again (as after a store was followed).
    must(store.renew_around([] { return support::ok(); }));
    const auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer.ok);
    EXPECT_FALSE(store.health().dictionary_damaged()) << answer.json;
  }
}

// A statement of a command met the user database malformed: the check says
// it is damaged, and from then on no command writes to it. Each answers the
// refusal that names the file, which the page shows its screen for; the
// commands that never reach the store still answer.
TEST_F(Dispatcher, ADamagedUserDatabaseTakesNothingMore) {
  kavren::testing::TempDir other;
  kavren::testing::FailingReads reads;
  auto store = must(kavren::db::init_device(other.path(), 1));
  app->register_store(store);
  // A successful write first, so that the files hold something to compare and the store is known
  // to work before the failure.
  ok("set_setting", R"({"kind":"session_budget","value":10})");
  // Drops the cached pages. Without this `get_settings` could be answered from memory and never
  // meet the failing read.
  must(store.get())->release_memory();
  const auto file = other.path() / "user.db";
  // The log is read along with the database, because a write may reach only the `-wal` file and
  // leave `user.db` as it was.
  const auto files = [&] {
    return support_testing::read_file(file) + "\n--\n" + support_testing::read_file(file.string() + "-wal");
  };
  const std::string before = files();
  // The page knows the refusal by its code and fields, whatever its words.
  const auto refusal = [&](const std::string& name, const std::string& args = "{}") {
    auto answer = call(name, args);
    EXPECT_FALSE(answer.ok);
    // Parsed without exceptions: an answer that is no JSON gives a value that is no object, and
    // the next check prints the answer.
    auto failure = nlohmann::json::parse(answer.json, nullptr, false);
    EXPECT_TRUE(failure.is_object()) << answer.json;
    EXPECT_EQ(failure.value("file", ""), file.string());
    EXPECT_EQ(failure.value("data_dir", ""), other.path().string());
    // `rfind` with position 0 only looks at the start, so this asks whether the message begins
    // with these words.
    EXPECT_EQ(failure.value("message", "").rfind("the user database ", 0), 0u) << answer.json;
    return failure.value("code", "");
  };

  reads.arm(SQLITE_CORRUPT);
  EXPECT_EQ(refusal("get_settings"), meklo::failure_codes::STORE_DAMAGED) << "the command that met it";
  // Reads work again from here on. The refusals that follow therefore come from the mark on the
  // store and not from another failing read.
  reads.arm(SQLITE_OK);
  EXPECT_TRUE(store.health().user_damaged());
  // Reads are refused as well as writes. `dismiss_onboarding` is sent without its required
  // arguments and still answers the damage, so the store is checked before the arguments are.
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"set_setting", R"({"kind":"session_budget","value":20})"},
           {"dismiss_onboarding", "{}"},
           {"enable_dictionary", R"({"langAlpha":"eng","langBeta":"jpn"})"},
           {"get_settings", "{}"},
       }) {
    SCOPED_TRACE(name);
    EXPECT_EQ(refusal(name, args), meklo::failure_codes::STORE_DAMAGED);
  }
  EXPECT_TRUE(call("get_update_status").ok);
  // Nothing reached the file, nor its log.
  EXPECT_FALSE(must(store.get())->execute("INSERT INTO settings (key, value) VALUES ('k', 'v')").has_value())
      << "no path writes to it";
  EXPECT_EQ(files(), before);

  // The screen's action is the one command it still takes: the file goes
  // aside with its log, and the commands reach the new store.
  auto kept = call("set_aside_store");
  ASSERT_TRUE(kept.ok) << kept.json;
  const std::filesystem::path folder = nlohmann::json::parse(kept.json).at("folder").get<std::string>();
  // The folder lies inside the same data directory, so the damaged store stays with the user's
  // other files.
  EXPECT_EQ(folder.parent_path(), other.path());
  // The database and its log are moved together and byte for byte. Changes that are only in the
  // log would be lost if it stayed behind.
  EXPECT_EQ(support_testing::read_file(folder / "user.db") + "\n--\n" + support_testing::read_file(folder / "user.db-wal"),
            before);
  // The write goes through without a restart: the same registered store now works on a new file.
  ok("set_setting", R"({"kind":"session_budget","value":30})");
  // The new store is sound, so asking a second time must not move it away as well.
  EXPECT_EQ(fails("set_aside_store"), "the user database is not damaged; it stays where it is");
}

// A store moved away by hand is followed by the next command that reaches
// it, on the worker that runs the command: the delivering thread (the
// window's) neither waits for another process's set-aside nor migrates the
// new store.
TEST_F(Dispatcher, AStoreMovedAwayIsFollowedOnTheWorker) {
  kavren::testing::TempDir other;
  auto store = must(kavren::db::init_device(other.path(), 1));
  app->register_store(store);
  ok("set_setting", R"({"kind":"session_budget","value":10})");
  int moved = 0;
  // Each move gets its own number, `user.db.1` and then `user.db.2`, so the second does not
  // overwrite the first. The log and the shared-memory file go along, since they belong to the
  // database they were made for.
  const auto move_away = [&] {
    ++moved;
    for (const char* name : {"user.db", "user.db-wal", "user.db-shm"}) {
      const auto from = other.path() / name;
      // The two side files exist only while SQLite needs them, and renaming a missing file would
      // throw.
      if (std::filesystem::exists(from)) std::filesystem::rename(from, other.path() / fmt::format("{}.{}", name, moved));
    }
  };
  move_away();
  // The list is empty because the setting written above went away with the old file.
  EXPECT_EQ(ok("get_settings"), nlohmann::json::array()) << "the next command reads the new store";

  // Identifies the file the store follows after the first move; it must stay the same through the
  // second.
  const std::string followed = store.health().user_identity();
  move_away();
  // Without a worker, only the delivering thread could still follow the store. The unchanged
  // identity and the absence of a new `user.db` below show that it does not, while the command
  // still gets its failure as an answer.
  runtime->shutdown();
  testing::ReplyBox box;
  ASSERT_TRUE(dispatcher.dispatch({"get_settings", "{}", box.respond(), window}));
  EXPECT_FALSE(box.wait()->ok);
  EXPECT_EQ(store.health().user_identity(), followed) << "followed on the delivering thread";
  EXPECT_FALSE(std::filesystem::exists(other.path() / "user.db"));
}

// The codes the page switches on come from one file, the same the page's
// tests read.
TEST(FailureCodes, TheProgramsCodesAreThoseOfThePagesFile) {
  std::ifstream in{std::string(meklo::failure_codes::SOURCE)};
  // A file that is missing or malformed gives a value that is no object, which the next line
  // reports instead of an exception.
  const auto codes = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(codes.is_object());
  std::set<std::string> listed;
  // Only the codes are compared. The texts beside them can be reworded freely.
  for (const auto& [code, meaning] : codes.items()) listed.insert(code);
  // Equal sets, so a code that only one side has fails the test. A new code has to be added to the
  // constants, to the page's file and to this list.
  EXPECT_EQ(listed, (std::set<std::string>{std::string(meklo::failure_codes::STORE_DAMAGED),
                                           std::string(meklo::failure_codes::DICTIONARY_WAITS_FOR_RESTART),
                                           std::string(meklo::failure_codes::DICTIONARY_PREPARING)}));
}

}  // namespace
}  // namespace meklo_lib::commands
