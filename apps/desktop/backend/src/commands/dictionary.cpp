/*
 * Answers the page's requests about dictionaries: searching entries a page at a time, listing,
 * reading, enabling and disabling language pairs, and starting or watching a sync. A command first
 * takes what it needs from the call, the store or the sync controller and then any arguments, and
 * a refusal there ends it before its request line is logged. The store commands then do their work
 * in a lambda run on the spot, whose result or error answer() turns into the reply. The two sync
 * commands work through the app's shared sync object and build their success answers directly.
 */
#include "kavren/dict/dictionaries.hpp"
#include "kavren/dict/load.hpp"
#include "kavren/dict/search.hpp"
#include "meklo_lib/commands/bodies.hpp"
#include "meklo_lib/commands/body.hpp"

namespace meklo_lib::commands {
namespace {

// Two strings of one type: swapped languages would still compile, so they travel under names and
// are passed on as alpha, then beta.
struct Pair {
  std::string alpha;
  std::string beta;
};

// Reads langAlpha first, so when both are missing the refusal is about that one.
support::Result<Pair> read_pair(const Args& args) {
  auto alpha = TRY(args.required<std::string>("langAlpha"));
  auto beta = TRY(args.required<std::string>("langBeta"));
  return Pair{std::move(alpha), std::move(beta)};
}

// The shared pointer returned keeps the sync object alive while the command uses it. An app that
// has none gives an error, so callers never hold a null.
support::Result<std::shared_ptr<DictionarySync>> controller(const Call& call) {
  auto* handle = TRY(app(call));
  auto sync = handle->dictionary_sync();
  if (!sync) return unregistered(call, "DictionarySync");
  return sync;
}

}  // namespace

Answer paginate_entries(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  const auto lang = ARG(args.required<std::string>("lang"));
  const auto q = ARG(args.required<std::string>("q"));
  const auto page = ARG(args.optional<int32_t>("page"));
  const auto per_page = ARG(args.optional<int32_t>("perPage"));
  const bool refresh = ARG(args.required<bool>("refresh"));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:paginate_entries {}", lang);
    const auto& clock = *call.services.clock;
    // A check-out that fails is the user database's: it is not noted as the
    // dictionary's damage. The search then takes the connection it opened.
    TRY(pool.get());
    // With refresh set the search goes through read_entries, otherwise through paginate_entries,
    // with the same arguments. An absent page or perPage is passed on as it is; no default is
    // chosen here.
    auto found = refresh ? kavren::dict::read_entries(pool, lang, q, page, per_page, clock)
                         : kavren::dict::paginate_entries(pool, lang, q, page, per_page, clock);
    // Takes the search's result before TRY opens it, so a failed search passes through here on its
    // way out. Errors from attaching the cards below do not.
    auto entries = TRY(noting_dictionary_damage(pool, std::move(found)));
    // Fills in the entries in place, so it must come before they are written as JSON, and it works
    // only on the page just found.
    TRY(kavren::dict::attach_cards_to_entries(pool, entries.entries));
    LOG_DEBUG(TARGET, "response:paginate_entries {} result(s)", entries.entries.size());
    return support::json::write(entries);
  }());
}

Answer list_dictionaries(const Call& call) {
  auto pool = ARG(store(call));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:list_dictionaries");
    auto pairs = TRY(kavren::dict::list_dictionaries(pool));
    LOG_DEBUG(TARGET, "response:list_dictionaries {}", pairs.size());
    return support::json::write(pairs);
  }());
}

Answer get_dictionary(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  const auto pair = ARG(read_pair(args));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:get_dictionary {}-{}", pair.alpha, pair.beta);
    auto found = TRY(kavren::dict::get_dictionary(pool, pair.alpha, pair.beta));
    LOG_DEBUG(TARGET, "response:get_dictionary {}-{}", pair.alpha, pair.beta);
    return support::json::write(found);
  }());
}

Answer enable_dictionary(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  const auto pair = ARG(read_pair(args));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:enable_dictionary {}, {}", pair.alpha, pair.beta);
    auto enabled = TRY(kavren::dict::enable_dictionary(pool, pair.alpha, pair.beta));
    LOG_DEBUG(TARGET, "response:enable_dictionary");
    return support::json::write(enabled);
  }());
}

Answer disable_dictionary(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  const auto pair = ARG(read_pair(args));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:disable_dictionary {}, {}", pair.alpha, pair.beta);
    // There is no value to send back, so success is a JSON null, unlike enabling, which answers
    // with what the call returned.
    TRY(kavren::dict::disable_dictionary(pool, pair.alpha, pair.beta));
    LOG_DEBUG(TARGET, "response:disable_dictionary");
    return std::string(NULL_JSON);
  }());
}

Answer sync_dictionaries(const Call& call) {
  auto sync = ARG(controller(call));
  // The store the run will use must be there too.
  (void)ARG(store(call));
  LOG_DEBUG(TARGET, "request:sync_dictionaries");
  // The answer below tells the page only that start() was called. How the run fares is read with
  // get_dictionary_sync_status.
  sync->start();
  return Answer::success(std::string(NULL_JSON));
}

// Asks for no store itself, but the dispatcher still counts it among the commands that reach one,
// so a store known to be damaged refuses it before this body runs.
Answer get_dictionary_sync_status(const Call& call) {
  auto sync = ARG(controller(call));
  return Answer::success(support::json::write(sync->status()));
}

}  // namespace meklo_lib::commands
