/*
 * Answers the page's card commands, both edits and queries. Each takes the store and its arguments
 * first, where a refusal ends the command unlogged, and then runs a body that logs the request,
 * calls the flash or srs functions and returns JSON. Ids are read as UuidText or UuidTexts, so a
 * text that is no UUID passes the argument stage and is dealt with in the body, after the request
 * line. The edits also hand over the detached context, through which their pushes take turns with
 * the store's other pushes.
 */
#include "kavren/dict/load.hpp"
#include "kavren/flash/cards.hpp"
#include "kavren/flash/listing.hpp"
#include "kavren/srs/grade.hpp"
#include "meklo_lib/commands/bodies.hpp"
#include "meklo_lib/commands/body.hpp"

namespace meklo_lib::commands {
namespace {

using kavren::models::card::CardCursor;
using kavren::models::card::CardStatus;

// The debug names the request lines show.
std::string_view variant_name(CardStatus status) {
  switch (status) {
    case CardStatus::Learning: return "Learning";
    case CardStatus::Later: return "Later";
    case CardStatus::Known: return "Known";
  }
  // Reached only by a value outside the three enumerators, since each of them returns above.
  return "Learning";
}

// Gives "Some(Known)" for a set status and "None" for an absent one.
std::string debug_status(const std::optional<CardStatus>& status) {
  return status ? fmt::format("Some({})", variant_name(*status)) : "None";
}

std::string debug_cursor(const std::optional<CardCursor>& cursor) {
  if (!cursor) return "None";
  // Doubled braces are how fmt writes a literal brace; the output begins "Some(CardCursor {
  // inserted_at: ".
  return fmt::format("Some(CardCursor {{ inserted_at: {}, id: \"{}\" }})", support::to_rfc3339_z(cursor->inserted_at),
                     cursor->id);
}

}  // namespace

// ---- edits ----------------------------------------------------------------------

Answer create_card(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  const auto entry_id = ARG(args.required<UuidText>("entryId"));
  auto target_lang = ARG(args.required<std::string>("targetLang"));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:create_card {} {}", entry_id.text, target_lang);
    // Checked before a connection is taken, so a text that is no UUID ends here without touching
    // the database.
    const auto id = TRY(entry_id.id());
    // The check-out is the user database's: only the dictionary's statements
    // are noted as its damage.
    auto entry = TRY([&]() -> support::Result<kavren::models::KavrenEntry> {
      // The connection belongs to this inner lambda and is released when it returns, before the
      // card is created from the same pool.
      auto conn = TRY(pool.get());
      return noting_dictionary_damage(pool, kavren::dict::get_entry(*conn, id));
    }());
    auto card = TRY(kavren::flash::create_card_from_entry(pool, detached(call, pool), entry, std::move(target_lang), {},
                                                          *call.services.clock));
    LOG_DEBUG(TARGET, "response:create_card {}", card.id);
    return support::json::write(card);
  }());
}

Answer update_card(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  auto input = ARG(args.required<kavren::models::card::CardInput>("cardInput"));
  // The note the page's text was typed over: the save goes through only
  // where it is still the stored one.
  const auto over = ARG(args.optional<std::string>("over"));
  // The id is moved out of the input here and is put back in checked, normalised form at the start
  // of the body. Until then input.id must not be read.
  const auto card_id = UuidText::of(std::move(input.id));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:update_card {}", card_id.text);
    input.id = TRY(card_id.id());
    // A copy, because the input is moved into the update and the comparison below still needs the
    // note that was sent.
    auto notes = input.notes;
    auto card =
        TRY(kavren::flash::update_card(pool, detached(call, pool), std::move(input), *call.services.clock, over));
    // A held-back save is still a success, recognised by the note that comes back. If the page
    // typed "b" over "a" while the store held "c", the card returns with "c", which differs from
    // "b". The page receives that card either way.
    if (over && card.notes != notes) {
      LOG_DEBUG(TARGET, "response:update_card kept: the stored note changed");
    } else {
      LOG_DEBUG(TARGET, "response:update_card ok");
    }
    return support::json::write(card);
  }());
}

Answer set_card_sentence(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  auto card_id = ARG(args.required<UuidText>("cardId"));
  // Absent and null both give none, which is passed on as it is.
  auto sentence = ARG(args.optional<std::string>("sentence"));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:set_card_sentence {}", card_id.text);
    // The inner TRY leaves the body when the id is no UUID, so set_card_sentence is not called at
    // all.
    auto card = TRY(kavren::flash::set_card_sentence(pool, detached(call, pool), TRY(card_id.id()), std::move(sentence),
                                                     *call.services.clock));
    LOG_DEBUG(TARGET, "response:set_card_sentence ok");
    return support::json::write(card);
  }());
}

Answer set_card_status(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  const auto card_id = ARG(args.required<UuidText>("cardId"));
  // A status that cannot be read is refused here, before the body and without a log line.
  const auto status = ARG(args.required<CardStatus>("status"));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:set_card_status {} {}", card_id.text, variant_name(status));
    auto card =
        TRY(kavren::srs::set_card_status(pool, detached(call, pool), TRY(card_id.id()), status, *call.services.clock));
    LOG_DEBUG(TARGET, "response:set_card_status ok");
    return support::json::write(card);
  }());
}

Answer set_cards_status(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  // Reading stops at the first text that is no UUID. With three texts of which the second is bad,
  // count is 3, ids holds one id and unknown is true.
  const auto ids = ARG(args.required<UuidTexts>("cardIds"));
  const auto status = ARG(args.required<CardStatus>("status"));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:set_cards_status {} {}", ids.count, variant_name(status));
    // This must precede the update: ids may hold just the part of the list before a bad text, and
    // without the check that part would be changed as if it were the whole.
    TRY(ids.rest());
    auto cards = TRY(kavren::srs::set_cards_status(pool, detached(call, pool), ids.ids, status, *call.services.clock));
    LOG_DEBUG(TARGET, "response:set_cards_status {} card(s)", cards.size());
    return support::json::write(cards);
  }());
}

Answer delete_card(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  auto card_id = ARG(args.required<UuidText>("cardId"));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:delete_card {}", card_id.text);
    // The id is checked while the arguments are put together, so a bad one fails before anything
    // is deleted.
    TRY(kavren::flash::delete_card(pool, detached(call, pool), TRY(card_id.id()), *call.services.clock));
    LOG_DEBUG(TARGET, "response:delete_card ok");
    return std::string(NULL_JSON);
  }());
}

Answer delete_cards(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  const auto ids = ARG(args.required<UuidTexts>("cardIds"));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:delete_cards {}", ids.count);
    // As in set_cards_status, the whole list is refused before the first card goes; an empty list
    // passes this check.
    TRY(ids.rest());
    TRY(kavren::flash::delete_cards(pool, detached(call, pool), ids.ids, *call.services.clock));
    LOG_DEBUG(TARGET, "response:delete_cards ok");
    return std::string(NULL_JSON);
  }());
}

Answer delete_card_by_entry_id(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  auto entry_id = ARG(args.required<UuidText>("entryId"));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:delete_card_by_entry_id {}", entry_id.text);
    // A text that is no UUID selects no card, as an unknown entry does.
    if (entry_id.uuid) {
      // The text can be used without id() because the uuid flag was just tested, and of() has
      // already normalised it. A bad text skips the call and still answers null, unlike in
      // delete_card, where it is an error.
      TRY(kavren::flash::delete_card_by_entry_id(pool, detached(call, pool), entry_id.text, *call.services.clock));
    }
    LOG_DEBUG(TARGET, "response:delete_card_by_entry_id ok");
    return std::string(NULL_JSON);
  }());
}

// ---- queries --------------------------------------------------------------------

Answer show_card(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  const auto card_id = ARG(args.required<UuidText>("cardId"));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:show_card {}", card_id.text);
    // An id that is no UUID gives the same kind of error as RecordNotFound from the store, without
    // a query.
    auto card = TRY(kavren::flash::get_card(pool, TRY(card_id.id())));
    LOG_DEBUG(TARGET, "response:show_card {}", card.id);
    return support::json::write(card);
  }());
}

Answer count_cards(const Call& call) {
  auto pool = ARG(store(call));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:count_cards");
    auto counts = TRY(kavren::flash::count_cards(pool));
    LOG_DEBUG(TARGET, "response:count_cards CardCounts {{ learning: {}, later: {}, known: {} }}", counts.learning,
              counts.later, counts.known);
    return support::json::write(counts);
  }());
}

Answer paginate_cards(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  auto q = ARG(args.optional<std::string>("q"));
  const auto status = ARG(args.optional<CardStatus>("status"));
  auto after = ARG(args.optional<CardCursor>("after"));
  // The cursor's id is a plain string inside a larger value, so reading the cursor did not check
  // it. A bad one is refused under the name of the whole argument, "after", and a good one is
  // replaced by its lower-case hyphenated form.
  if (after) after->id = ARG(args.uuid("after", after->id));
  const auto per_page = ARG(args.optional<int32_t>("perPage"));
  return answer(call.name, [&]() -> support::Result<std::string> {
    // The line shows the status and the cursor; the search text and the page size are not logged.
    LOG_DEBUG(TARGET, "request:paginate_cards {} after: {}", debug_status(status), debug_cursor(after));
    // The search text is moved into the call and must not be used after it.
    auto page = TRY(kavren::flash::paginate_cards(pool, std::move(q), status, after, per_page));
    LOG_DEBUG(TARGET, "response:paginate_cards {} result(s)", page.entries.size());
    return support::json::write(page);
  }());
}

}  // namespace meklo_lib::commands
