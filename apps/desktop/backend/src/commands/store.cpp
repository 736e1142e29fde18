/*
 * Sets a damaged user database aside when the page asks for it, and answers with the resulting
 * folder as a JSON object.
 */
#include <nlohmann/json.hpp>

#include "kavren/health.hpp"
#include "meklo_lib/commands/bodies.hpp"
#include "meklo_lib/commands/body.hpp"

namespace meklo_lib::commands {

Answer set_aside_store(const Call& call) {
  auto pool = ARG(store(call));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:set_aside_store");
    // A sound store stays where it is: it holds the newest writes.
    if (!pool.health().user_damaged()) return support::Error("the user database is not damaged; it stays where it is");
    const auto folder = TRY(kavren::health::set_aside_user_database(pool, pool.health()));
    LOG_DEBUG(TARGET, "response:set_aside_store {}", folder.string());
    // A path may hold bytes that are not UTF-8; dump would throw on them by default, while the
    // replace handler writes U+FFFD instead.
    return nlohmann::json{{"folder", folder.string()}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }());
}

}  // namespace meklo_lib::commands
