// What a signed-in window has waiting on the network when its API host does
// not answer: the install registration, a focus catch-up and ten commands
// that reach the server. The command-latency test and its benchmark start
// them beside the commands they time.
#pragma once

#include <array>
#include <functional>
#include <utility>

#include "kavren/pool.hpp"
#include "meklo_lib/commands/dispatcher.hpp"
#include "meklo_lib/modes/gui/cards_sync.hpp"
#include "meklo_lib/modes/gui/install.hpp"

namespace meklo_test {

inline constexpr size_t SERVER_COMMANDS = 10;
// Each of them sends one request at least, but the client lets only six of
// the commands reach one host at once (the rest wait their turn on the
// commands' lane): six of them and the two background waits are at the host.
inline constexpr int COMMANDS_AT_ONE_HOST = 6;
inline constexpr int SERVER_WAITS = COMMANDS_AT_ONE_HOST + 2;

// `respond` makes each command's answer callback. The sign-in's code reaches
// the server only when the app has a pending sign-in.
inline void start_server_waits(const meklo_lib::commands::CommandDispatcher& dispatcher, const kavren::KavrenPool& store,
                               const std::function<meklo_lib::commands::Respond()>& respond) {
  constexpr const char* SESSION = R"({"id":"22222222-2222-4222-8222-222222222222","holder":"tab-a","activeMs":5})";
  constexpr const char* TODAY = R"({"readerLocalDate":"2025-01-01"})";
  constexpr std::array<std::pair<const char*, const char*>, SERVER_COMMANDS> COMMANDS{{
      {"heartbeat_review_session", SESSION},
      {"heartbeat_review_session", SESSION},
      {"get_review_session", TODAY},
      {"get_review_session", TODAY},
      {"fetch_and_update_account", "{}"},
      {"fetch_and_update_account", "{}"},
      {"update_account", R"({"timeZone":"Asia/Tokyo"})"},
      {"update_account", R"({"timeZone":"Europe/Paris"})"},
      {"create_feedback_report",
       R"({"feedbackReport":{"entry_id":"0b0e6c1a-4d1e-4b6f-9a57-3c1d2e4f5a6b","issue":"audio","notes":null}})"},
      {"submit_login_code", R"({"code":"abc"})"},
  }};
  const meklo_lib::commands::Services& services = dispatcher.services();
  meklo_lib::modes::gui::register_launch(store, "0.1.0", *services.runtime);
  meklo_lib::modes::gui::catch_up_on_focus(services);
  for (const auto& [name, args] : COMMANDS) dispatcher.dispatch({name, args, respond(), nullptr});
}

}  // namespace meklo_test
