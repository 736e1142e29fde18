/*
 * Holds the fixed list that ties each command name to its way of running and its body, and looks
 * entries up by name. The array is built at compile time and lives as long as the program, so the
 * span and the pointers given out stay valid and are not owned by the caller.
 */
#include "meklo_lib/commands/table.hpp"

#include <array>

#include "meklo_lib/commands/bodies.hpp"

namespace meklo_lib::commands {
namespace {

// Short forms for the table's middle column. The choice decides where a body runs: one under D
// holds up the delivering thread until it returns, so a body that waits on the network belongs
// under B.
constexpr Run T = Run::Task;
constexpr Run B = Run::Blocking;
constexpr Run D = Run::Direct;

// The array's size is deduced from its entries. The order matters only to readers of the whole
// span and when two entries share a name.
constexpr std::array COMMANDS{
    // Study.
    Command{"grade_card", T, grade_card},
    Command{"list_cards_for_review", T, list_cards_for_review},
    Command{"get_review_stats", T, get_review_stats},
    Command{"get_review_calendar", T, get_review_calendar},
    // Dictionary.
    Command{"paginate_entries", T, paginate_entries},
    Command{"list_dictionaries", T, list_dictionaries},
    Command{"get_dictionary", T, get_dictionary},
    Command{"enable_dictionary", T, enable_dictionary},
    Command{"disable_dictionary", T, disable_dictionary},
    Command{"sync_dictionaries", T, sync_dictionaries},
    Command{"get_dictionary_sync_status", T, get_dictionary_sync_status},
    // Card edits.
    Command{"create_card", T, create_card},
    Command{"update_card", T, update_card},
    Command{"set_card_sentence", T, set_card_sentence},
    Command{"set_card_status", T, set_card_status},
    Command{"set_cards_status", T, set_cards_status},
    Command{"delete_card", T, delete_card},
    Command{"delete_cards", T, delete_cards},
    Command{"delete_card_by_entry_id", T, delete_card_by_entry_id},
    // Card queries.
    Command{"show_card", T, show_card},
    Command{"count_cards", T, count_cards},
    Command{"paginate_cards", T, paginate_cards},
    // Review sessions.
    Command{"start_review_session", T, start_review_session},
    Command{"update_review_session", T, update_review_session},
    Command{"heartbeat_review_session", B, heartbeat_review_session},
    Command{"get_local_review_session", T, get_local_review_session},
    Command{"get_review_session", B, get_review_session},
    // Sign-in and account.
    Command{"submit_login_code", B, submit_login_code},
    Command{"get_account", T, get_account},
    Command{"update_account", B, update_account},
    Command{"fetch_and_update_account", B, fetch_and_update_account},
    Command{"logout", T, logout},
    // Settings, onboarding and install identity.
    Command{"get_settings", T, get_settings},
    Command{"set_setting", T, set_setting},
    Command{"get_install_id", T, get_install_id},
    Command{"get_onboarding", T, get_onboarding},
    Command{"dismiss_onboarding", T, dismiss_onboarding},
    Command{"acknowledge_onboarding_complete", T, acknowledge_onboarding_complete},
    // Feedback, update and sync trigger.
    Command{"create_feedback_report", B, create_feedback_report},
    Command{"install_update", B, install_update},
    Command{"sync_flashcards", T, sync_flashcards},
    // The damaged store.
    Command{"set_aside_store", T, set_aside_store},
    // Answered on the spot, and the page's log.
    Command{"get_update_status", D, get_update_status},
    Command{"open_browser", D, open_browser},
    Command{"start_browser_login", D, start_browser_login},
    Command{"open_devtools", D, open_devtools},
    Command{"log", T, log},
    // The page's preferences, kept beside the store; on the spot, so that
    // the last one kept is the last one sent.
    Command{"keep_page_preferences", D, keep_page_preferences},
    Command{"get_page_preferences", D, get_page_preferences},
};
// Adding or dropping a command stops the build until this count is changed too. It does not notice
// a name entered twice; find_command would then return the first of the two.
static_assert(COMMANDS.size() == 49);

}  // namespace

std::span<const Command> command_table() { return COMMANDS; }

const Command* find_command(std::string_view name) {
  // The loop variable must be a reference: the address returned has to be that of the array's
  // element, not of a copy that ends with the loop. The comparison is exact, including case.
  for (const Command& c : COMMANDS) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace meklo_lib::commands
