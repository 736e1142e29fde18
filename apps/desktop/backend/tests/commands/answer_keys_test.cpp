// What each command answers, by shape: the page's answer types are checked
// against ANSWER_KEYS (its test reads this table), and the program's answers
// here. A shape is "null", "text", the keys of an object ("{a b}", sorted),
// of each object of a list ("[{a b}]"), "{*}" for a map of any names, or
// alternatives joined by "|".
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meklo_lib/commands/table.hpp"
#include "support/command_fixture.hpp"

namespace meklo_lib::commands {
namespace {

using kavren::testing::entry_uuid;

// clang-format off
constexpr std::pair<std::string_view, std::string_view> ANSWER_KEYS[] = {
    {"grade_card", "{accepted_answers difficulty entry_id frequency_rank headword id inflections inserted_at lang last_reviewed_at next_review_at notes original_page_title original_sentence original_url pronunciations senses spellings stability status synced_at target_lang updated_at}"},
    {"list_cards_for_review", "{cards last_reviewed_at pace}"},
    {"get_review_stats", "{day_streak days_learned today}"},
    {"get_review_calendar", "{days today}"},
    {"paginate_entries", "{entries next_page suggestions}"},
    {"list_dictionaries", "[{id key lang_alpha lang_alpha_synced_at lang_beta lang_beta_synced_at}]"},
    {"get_dictionary", "{id key lang_alpha lang_alpha_synced_at lang_beta lang_beta_synced_at}"},
    {"enable_dictionary", "{id key lang_alpha lang_alpha_synced_at lang_beta lang_beta_synced_at}"},
    {"disable_dictionary", "null"},
    {"sync_dictionaries", "null"},
    {"get_dictionary_sync_status", "{code downloaded_mb error phase provisioned total_mb}"},
    {"create_card", "{accepted_answers difficulty entry_id frequency_rank headword id inflections inserted_at lang last_reviewed_at next_review_at notes original_page_title original_sentence original_url pronunciations senses spellings stability status synced_at target_lang updated_at}"},
    {"update_card", "{accepted_answers difficulty entry_id frequency_rank headword id inflections inserted_at lang last_reviewed_at next_review_at notes original_page_title original_sentence original_url pronunciations senses spellings stability status synced_at target_lang updated_at}"},
    {"set_card_sentence", "{accepted_answers difficulty entry_id frequency_rank headword id inflections inserted_at lang last_reviewed_at next_review_at notes original_page_title original_sentence original_url pronunciations senses spellings stability status synced_at target_lang updated_at}"},
    {"set_card_status", "{accepted_answers difficulty entry_id frequency_rank headword id inflections inserted_at lang last_reviewed_at next_review_at notes original_page_title original_sentence original_url pronunciations senses spellings stability status synced_at target_lang updated_at}"},
    {"set_cards_status", "[{accepted_answers difficulty entry_id frequency_rank headword id inflections inserted_at lang last_reviewed_at next_review_at notes original_page_title original_sentence original_url pronunciations senses spellings stability status synced_at target_lang updated_at}]"},
    {"delete_card", "null"},
    {"delete_cards", "null"},
    {"delete_card_by_entry_id", "null"},
    {"show_card", "{accepted_answers difficulty entry_id frequency_rank headword id inflections inserted_at lang last_reviewed_at next_review_at notes original_page_title original_sentence original_url pronunciations senses spellings stability status synced_at target_lang updated_at}"},
    {"count_cards", "{known later learning}"},
    {"paginate_cards", "{entries next_cursor}"},
    {"start_review_session", "{accuracy active_ms answered best_streak budget_minutes correct ended_at ended_by expired extended_minutes graded_card_ids holder holder_seen_at id last_activity_at planned_cards queue_ids started_at started_local_date streak surface updated_at utc_offset_minutes}"},
    {"update_review_session", "{accuracy active_ms answered best_streak budget_minutes correct ended_at ended_by expired extended_minutes graded_card_ids holder holder_seen_at id last_activity_at planned_cards queue_ids started_at started_local_date streak surface updated_at utc_offset_minutes}"},
    {"heartbeat_review_session", "{type}|{holder type}"},
    {"get_local_review_session", "{accuracy active_ms answered best_streak budget_minutes correct ended_at ended_by expired extended_minutes graded_card_ids holder holder_seen_at id last_activity_at planned_cards queue_ids started_at started_local_date streak surface updated_at utc_offset_minutes}|null"},
    {"get_review_session", "{accuracy active_ms answered best_streak budget_minutes correct ended_at ended_by expired extended_minutes graded_card_ids holder holder_seen_at id last_activity_at planned_cards queue_ids started_at started_local_date streak surface updated_at utc_offset_minutes}|null"},
    {"submit_login_code", "{email username}"},
    {"get_account", "{email username}|null"},
    {"update_account", "{email username}|null"},
    {"fetch_and_update_account", "{email username}|null"},
    {"logout", "null"},
    {"get_settings", "[{kind updated_at value}]"},
    {"set_setting", "{kind updated_at value}"},
    {"get_install_id", "text"},
    {"get_onboarding", "{items view}"},
    {"dismiss_onboarding", "null"},
    {"acknowledge_onboarding_complete", "null"},
    {"create_feedback_report", "null"},
    {"install_update", "null"},
    {"sync_flashcards", "null"},
    {"set_aside_store", "{folder}"},
    {"get_update_status", "{phase version}"},
    {"open_browser", "null"},
    {"start_browser_login", "{address opened}"},
    {"open_devtools", "null"},
    {"log", "null"},
    {"keep_page_preferences", "null"},
    {"get_page_preferences", "{*}"},
};
// clang-format on

// Answers that need the server have their shape from another command
// answering the same record.
constexpr std::pair<std::string_view, std::string_view> SAME_AS[] = {
    {"update_account", "get_account"},
    {"fetch_and_update_account", "get_account"},
    {"get_review_session", "get_local_review_session"},
};

// Not run here: they reach the server, the browser or the updater, or need
// a damaged store (their answers' own tests: bodies, sessions, store damage).
constexpr std::string_view NOT_RUN[] = {"sync_dictionaries", "create_feedback_report", "install_update",
                                        "sync_flashcards", "set_aside_store", "open_browser", "submit_login_code"};

// Turns a command's JSON answer into the notation of ANSWER_KEYS and looks up and matches the row.
// The helpers are static and keep no state; the test below combines them as shape_of on the
// answer, row_of on the name, then one_of on the two results.
class AnswerKeys : public testing::CommandFixture {
 protected:
  // Describes one level of an answer. Only lists are followed further, into their first element;
  // for an object just the key names count, and the values under them aren't examined. So
  // [{"b":1,"a":null}] becomes "[{a b}]", and a field that changes from text to null goes
  // unnoticed here.
  static std::string shape_of(const nlohmann::json& v) {
    if (v.is_null()) return "null";
    if (v.is_string()) return "text";
    // The first element speaks for the whole list. An empty list gives "[]", which no row
    // contains, so a command that answers a list must have something to return by the time it is
    // called.
    if (v.is_array()) return v.empty() ? "[]" : "[" + shape_of(v.front()) + "]";
    // Numbers and booleans come out under the JSON library's type name, such as "number" or
    // "boolean". No row uses those words, so an answer of that kind fails the match.
    if (!v.is_object()) return v.type_name();
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    // Rows are compared as plain text, so the keys must be in one fixed order. A new key has to be
    // put at its sorted place in the row, or the match fails even though the set of keys is right.
    std::sort(keys.begin(), keys.end());
    std::string out = "{";
    // A length above 1 means that a key already follows the opening brace, so the space goes
    // between keys only. An object without keys gives "{}".
    for (const auto& k : keys) out += (out.size() > 1 ? " " : "") + k;
    return out + "}";
  }
  // Returns an empty view for an unknown name, which the test reads as a missing row. The view
  // points into the constant table, so it stays valid after the call.
  static std::string_view row_of(std::string_view name) {
    for (const auto& [n, shape] : ANSWER_KEYS) {
      if (n == name) return shape;
    }
    return {};
  }
  // Tests the shape against each alternative in turn, as a whole and never as a part. For
  // "{type}|{holder type}" the pieces are "{type}" and "{holder type}", and an answer with only a
  // holder key matches neither.
  static bool one_of(std::string_view shapes, const std::string& shape) {
    // When no bar is left, find gives npos and min turns it into the row's length, so the last
    // piece runs to the end. The next start is then one past the length, which ends the loop. With
    // "null", bar is 4 and at becomes 5. For an empty row one empty piece is tried, and shape_of
    // never returns an empty text, so the result is false.
    for (size_t at = 0; at <= shapes.size();) {
      const size_t bar = std::min(shapes.find('|', at), shapes.size());
      const std::string_view one = shapes.substr(at, bar - at);
      // The wildcard stands for an object with whatever keys, including none, but not for null,
      // text or a list.
      if (one == shape || (one == "{*}" && shape.starts_with("{"))) return true;
      at = bar + 1;
    }
    return false;
  }
};

// Works in three steps: the table of commands and the rows are matched up, the commands that can
// run here are called in order against one store, and finally each row must be accounted for. A
// new command therefore needs a row, and also a call, a SAME_AS pair or a place in NOT_RUN.
TEST_F(AnswerKeys, EveryCommandAnswersTheShapeItsRowNames) {
  for (const auto& c : command_table()) {
    EXPECT_FALSE(row_of(c.name).empty()) << c.name << " has no row";
  }
  // The loop above finds commands without a row; equal counts then rule out a leftover row for a
  // command that is gone, as long as no name appears twice.
  EXPECT_EQ(std::size(ANSWER_KEYS), command_table().size());
  // Two entries are needed because two cards are made: one from entry 1 before the list of calls,
  // the other from entry 2 by the create_card call within it. The headword here is also the text
  // that paginate_entries searches for.
  add_entry(1, "ねこ");
  add_entry(2, "いぬ");
  sign_in();
  // Made ahead of the list because the arguments below are built from its id. Its own shape isn't
  // checked; the later create_card call does that.
  const auto card = ok("create_card", R"({"entryId":")" + entry_uuid(1) + R"(","targetLang":"eng"})");
  const std::string id = card.value("id", "");
  // Left without its closing brace on purpose: each use appends either "}" or further fields and
  // then the brace. Used alone it isn't valid JSON.
  const std::string card_id = R"({"cardId":")" + id + "\"";
  // The caller chooses the session's id: start_review_session sends this value, and the update and
  // heartbeat calls name the same one.
  const std::string session = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
  // The same day as the started_local_date given to start_review_session, so that
  // get_local_review_session asks about the day on which the session began.
  const std::string date = R"({"readerLocalDate":"2025-01-01"})";
  // Stored before the list runs because get_settings comes ahead of the set_setting call there,
  // and an empty list of settings would not match its row.
  ok("set_setting", R"({"kind":"answer_mode","value":"type"})");
  ok("keep_page_preferences", R"({"preferences":{"locale":"ja"}})");
  // In this order: a session before its heartbeat and change, a card
  // graded before the review figures.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"get_update_status", "{}"},
      {"get_dictionary_sync_status", "{}"},
      {"start_browser_login", "{}"},
      {"get_account", "{}"},
      {"get_settings", "{}"},
      {"set_setting", R"({"kind":"session_budget","value":15})"},
      {"enable_dictionary", R"({"langAlpha":"jpn","langBeta":"jpn"})"},
      {"enable_dictionary", R"({"langAlpha":"eng","langBeta":"eng"})"},
      {"list_dictionaries", "{}"},
      {"get_dictionary", R"({"langAlpha":"jpn","langBeta":"jpn"})"},
      {"paginate_entries", R"({"lang":"jpn","q":"ねこ","refresh":false})"},
      {"paginate_cards", "{}"},
      {"count_cards", "{}"},
      {"list_cards_for_review", "{}"},
      {"show_card", card_id + "}"},
      {"create_card", R"({"entryId":")" + entry_uuid(2) + R"(","targetLang":"eng"})"},
      {"update_card", R"({"cardInput":{"id":")" + id + R"(","notes":"n"}})"},
      {"set_card_sentence", card_id + R"(,"sentence":"s"})"},
      {"set_card_status", card_id + R"(,"status":"learning"})"},
      {"set_cards_status", R"({"cardIds":[")" + id + R"("],"status":"learning"})"},
      {"start_review_session", R"({"input":{"id":")" + session +
                                   R"(","started_at":"2025-01-01T00:00:00Z","started_local_date":"2025-01-01",)"
                                   R"("utc_offset_minutes":0,"surface":"desktop","budget_minutes":null,)"
                                   R"("planned_cards":3,"queue_ids":[],"updated_at":"2025-01-01T00:00:00Z"}})"},
      {"update_review_session", R"({"id":")" + session + R"(","patch":{"updated_at":"2025-01-01T00:01:00Z"}})"},
      {"heartbeat_review_session", R"({"id":")" + session + R"(","holder":"h","activeMs":1})"},
      {"get_local_review_session", date},
      {"grade_card", card_id + R"(,"correct":true,"context":{"duration_ms":1000,"mode":"flip"}})"},
      {"get_review_stats", "{}"},
      {"get_review_calendar", "{}"},
      {"get_install_id", "{}"},
      {"get_onboarding", date},
      {"get_page_preferences", "{}"},
      {"keep_page_preferences", R"({"preferences":{"locale":"ja"}})"},
      {"log", R"({"level":"info","data":{"event":"e"}})"},
      {"open_devtools", "{}"},
      {"dismiss_onboarding", R"({"dismissal":"forever","readerLocalDate":"2025-01-01"})"},
      {"acknowledge_onboarding_complete", "{}"},
      {"delete_cards", R"({"cardIds":[")" + id + R"("]})"},
      {"delete_card_by_entry_id", R"({"entryId":")" + entry_uuid(2) + R"("})"},
      {"disable_dictionary", R"({"langAlpha":"jpn","langBeta":"jpn"})"},
      {"delete_card", card_id + "}"},
      {"logout", "{}"},
  };
  // Keyed by command name, so a repeated command such as enable_dictionary keeps its latest shape;
  // each answer is still checked inside the loop before a later one replaces it. After the loop
  // the keys matter more than the values: they record which rows have been dealt with.
  std::map<std::string, std::string> shapes;
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    shapes[name] = shape_of(ok(name, args));
    // A mismatch doesn't stop the loop, so one run reports each command whose shape has drifted,
    // together with the answer and the row.
    EXPECT_TRUE(one_of(row_of(name), shapes[name])) << name << " answers " << shapes[name] << ", its row says "
                                                    << row_of(name);
  }
  // These commands aren't called. Their row must be the same text as the row of the command that
  // answers the same record, alternatives included, so changing one row means changing both. The
  // stored text only marks the name as dealt with.
  for (const auto& [name, like] : SAME_AS) {
    EXPECT_EQ(row_of(name), row_of(like)) << name;
    shapes[std::string(name)] = "same as " + std::string(like);
  }
  // Marks the names as accounted for without checking their rows against an answer; a wrong shape
  // in one of these rows would not show up here.
  for (const auto name : NOT_RUN) shapes[std::string(name)] = "not run";
  // Catches a row whose command is neither called, paired nor listed as not run, which would
  // otherwise pass unnoticed. contains is used because indexing the map would add the missing
  // name.
  for (const auto& [name, _] : ANSWER_KEYS) EXPECT_TRUE(shapes.contains(std::string(name))) << name << " is never checked";
}

}  // namespace
}  // namespace meklo_lib::commands
