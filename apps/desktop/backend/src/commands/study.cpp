/*
 * Answers the study commands: grading one card, and reading the review queue, the statistics and
 * the calendar. The three reads need only the pool and the clock and write out what the library
 * returns. Grading also parses arguments and passes on the grade_pushes service together with what
 * detached() makes of the call.
 */
#include "kavren/srs/grade.hpp"
#include "kavren/srs/queue.hpp"
#include "kavren/srs/stats.hpp"
#include "meklo_lib/commands/bodies.hpp"
#include "meklo_lib/commands/body.hpp"

namespace meklo_lib::commands {

Answer grade_card(const Call& call) {
  auto pool = ARG(store(call));
  const auto args = ARG(Args::parse(call.name, call.args));
  const auto card_id = ARG(args.required<UuidText>("cardId"));
  const bool correct = ARG(args.required<bool>("correct"));
  auto context = ARG(args.required<kavren::srs::GradeContext>("context"));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:grade_card {} {}", card_id.text, correct);
    // One instant is taken for the whole grade, whereas the queries below hand over the clock
    // itself.
    const support::Instant now = call.services.clock->now();
    // Only the id is handed over: the row is read inside the grade's own
    // transaction, so an answer never rests on a read made before it.
    kavren::srs::KavrenCard target;
    // Converting the text can still fail here, so a bad id fails the command after its request
    // line is logged and before any grade is attempted.
    target.id = TRY(card_id.id());
    auto graded = TRY(kavren::srs::grade_card_at(pool, detached(call, pool), call.services.grade_pushes, target,
                                                 correct, std::move(context), now));
    LOG_DEBUG(TARGET, "response:grade_card ok");
    return support::json::write(graded);
  }());
}

Answer list_cards_for_review(const Call& call) {
  auto pool = ARG(store(call));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:list_cards_for_review");
    auto queue = TRY(kavren::srs::review_queue(pool, *call.services.clock));
    // The paces are rounded to one decimal in the log only: 4.26 shows as 4.3, while the page gets
    // the queue as written below.
    LOG_DEBUG(TARGET, "response:list_cards_for_review {} result(s) at {:.1f}s/card (flip), {:.1f}s (type)",
              queue.cards.size(), queue.pace.flip, queue.pace.type);
    return support::json::write(queue);
  }());
}

Answer get_review_stats(const Call& call) {
  auto pool = ARG(store(call));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:get_review_stats");
    auto stats = TRY(kavren::srs::stats::review_stats(pool, *call.services.clock));
    LOG_DEBUG(TARGET, "response:get_review_stats {}", stats);
    return support::json::write(stats);
  }());
}

Answer get_review_calendar(const Call& call) {
  auto pool = ARG(store(call));
  return answer(call.name, [&]() -> support::Result<std::string> {
    LOG_DEBUG(TARGET, "request:get_review_calendar");
    auto calendar = TRY(kavren::srs::stats::review_calendar(pool, *call.services.clock));
    LOG_DEBUG(TARGET, "response:get_review_calendar {} day(s)", calendar.days.size());
    return support::json::write(calendar);
  }());
}

}  // namespace meklo_lib::commands
