// The command bodies, by family; the table maps the page's names to them.
#pragma once

#include "meklo_lib/commands/table.hpp"

namespace meklo_lib::commands {

// Answered on the spot, and the page's log.
Answer get_update_status(const Call& call);
Answer open_browser(const Call& call);
Answer start_browser_login(const Call& call);
Answer open_devtools(const Call& call);
Answer log(const Call& call);
Answer keep_page_preferences(const Call& call);
Answer get_page_preferences(const Call& call);

// Study.
Answer grade_card(const Call& call);
Answer list_cards_for_review(const Call& call);
Answer get_review_stats(const Call& call);
Answer get_review_calendar(const Call& call);

// Dictionary.
Answer paginate_entries(const Call& call);
Answer list_dictionaries(const Call& call);
Answer get_dictionary(const Call& call);
Answer enable_dictionary(const Call& call);
Answer disable_dictionary(const Call& call);
Answer sync_dictionaries(const Call& call);
Answer get_dictionary_sync_status(const Call& call);

// Card edits.
Answer create_card(const Call& call);
Answer update_card(const Call& call);
Answer set_card_sentence(const Call& call);
Answer set_card_status(const Call& call);
Answer set_cards_status(const Call& call);
Answer delete_card(const Call& call);
Answer delete_cards(const Call& call);
Answer delete_card_by_entry_id(const Call& call);

// Card queries.
Answer show_card(const Call& call);
Answer count_cards(const Call& call);
Answer paginate_cards(const Call& call);

// Review sessions.
Answer start_review_session(const Call& call);
Answer update_review_session(const Call& call);
Answer heartbeat_review_session(const Call& call);
Answer get_local_review_session(const Call& call);
Answer get_review_session(const Call& call);

// Sign-in and account.
Answer submit_login_code(const Call& call);
Answer get_account(const Call& call);
Answer update_account(const Call& call);
Answer fetch_and_update_account(const Call& call);
Answer logout(const Call& call);

// Settings, onboarding and install identity.
Answer get_settings(const Call& call);
Answer set_setting(const Call& call);
Answer get_install_id(const Call& call);
Answer get_onboarding(const Call& call);
Answer dismiss_onboarding(const Call& call);
Answer acknowledge_onboarding_complete(const Call& call);

// Feedback, update and sync trigger.
Answer create_feedback_report(const Call& call);
Answer install_update(const Call& call);
Answer sync_flashcards(const Call& call);

// The damaged store.
Answer set_aside_store(const Call& call);

}  // namespace meklo_lib::commands
