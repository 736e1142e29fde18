/*
 * Drives card creation, editing, deletion, server merges and the hand-over of guest data against a
 * pooled store, then reads the rows back to see what was kept. Local changes take a settable clock
 * and a detached runner, so their pushes run in the background and land in a recorder that notes
 * both the row it was handed and the row it found in the store. Reading those records has to wait
 * until the runtime is idle. Server copies go through a connection instead, with the account they
 * were fetched for and, for updates, the row as read before.
 */
#include <gtest/gtest.h>

#include "kavren_testing/card_fixture.hpp"
#include "kavren/dict/load.hpp"
#include "kavren/flash/cards.hpp"
#include "kavren/flash/replicator.hpp"
#include "kavren/onboarding.hpp"

namespace kavren::flash {
namespace {

using kavren::testing::entry_uuid;
using kavren::testing::must;
using models::card::CardStatus;
using Push = testing::RecordingReplicator::Push;

// n counts copies of s, not bytes: 500 copies of か are 1500 bytes of UTF-8 but 500 characters, so
// the note limit below can be shown to count characters.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Tests start as a guest with entries 1 and 2 in the dictionary. A test that needs a missing entry
// uses another number, such as 5, 7 or 9.
class CardChanges : public testing::CardStore {
 protected:
  void SetUp() override {
    add_entry(1, "行く");
    add_entry(2, "犬");
  }
  models::KavrenEntry entry(int n) { return must(dict::get_entry(pool, entry_uuid(n))); }
  // Waits for the creation's push before returning, so after one create() that push sits at index
  // 0 and the card's next change at index 1. The tests' push indexes and counts rest on this.
  KavrenCard create(int n = 1, OriginalContext ctx = {}, std::string lang = "eng") {
    auto record = must(create_card_from_entry(pool, detached(), entry(n), std::move(lang), std::move(ctx), clock));
    // Pushes of separate operations run side by side; keep the recorded order plain.
    runtime->wait_idle();
    return record;
  }
  // The list is complete only once background work has run dry; a count taken earlier could miss a
  // push still under way.
  std::vector<Push> pushes() {
    runtime->wait_idle();
    return replicator.pushes();
  }
  int64_t count(std::string_view sql) {
    auto conn = must(pool.get());
    return must(conn->query_one<int64_t>(sql));
  }
};

TEST_F(CardChanges, GuestCreatesACardAndItsPushSeesTheCommittedRow) {
  auto record = create(1, {"https://example.com/p", "Page", "  行く  "}, "deu");
  EXPECT_EQ(record.headword, "行く");
  EXPECT_EQ(record.status, CardStatus::Learning);
  EXPECT_EQ(record.target_lang, "deu");  // stored as given
  EXPECT_EQ(record.next_review_at, T0);
  EXPECT_EQ(record.original_sentence, "  行く  ");  // capped, not trimmed

  auto stored = row(record.id);
  EXPECT_FALSE(stored.user_id);
  EXPECT_FALSE(stored.synced_at);
  EXPECT_EQ(stored.entry_id, entry_uuid(1));
  EXPECT_TRUE(must(onboarding::latched(pool, onboarding::Milestone::FirstSave)));

  auto conn = must(pool.get());
  using Event = std::tuple<std::string, std::string>;
  auto events = must(conn->query_all<Event>("SELECT name, props FROM event_spool"));
  ASSERT_EQ(events.size(), 1u);
  // The doubled braces are fmt escapes for the literal braces of the JSON. from_web is true here
  // because the context carries a page address; a card made without context records false.
  EXPECT_EQ(events[0], Event("card.create",
                             fmt::format(R"({{"card_id":"{}","from_web":true,"target_lang":"deu"}})", record.id)));

  auto seen = pushes();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "updated");  // a new card goes out as its row, as any change
  EXPECT_EQ(seen[0].pushed, stored);
  // The recorder read this row from the store while pushing. Its equality with the stored row
  // shows that the insert was committed before the push began.
  EXPECT_EQ(seen[0].seen_in_store, stored);
}

TEST_F(CardChanges, CreatingTwiceMakesTwoCardsAndCapsTheContext) {
  // One h and 2048 x make 2049 bytes, one over the cap, so the stored address loses its last x.
  auto a = create(1, {"h" + repeat("x", 2'048), std::nullopt, std::nullopt});
  auto b = create(1);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.original_url->size(), 2'048u);
  EXPECT_EQ(count("SELECT count(*) FROM cards WHERE status = 'learning'"), 2);
  auto conn = must(pool.get());
  auto props = must(conn->query_all<std::string>("SELECT props FROM event_spool ORDER BY id"));
  ASSERT_EQ(props.size(), 2u);
  EXPECT_NE(props[1].find(R"("from_web":false)"), std::string::npos);
}

TEST_F(CardChanges, CreationThatCannotAnswerStoresNothing) {
  // Takes a real entry and swaps its id, so everything but the dictionary lookup is valid and the
  // failure can come from the missing entry alone.
  auto gone = entry(1);
  gone.id = entry_uuid(9);  // an entry the dictionary does not hold
  auto r = create_card_from_entry(pool, detached(), gone, "eng", {}, clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "Record not found");
  EXPECT_EQ(count("SELECT count(*) FROM cards"), 0);
  EXPECT_TRUE(pushes().empty());
}

TEST_F(CardChanges, NoteEditIsCommittedBeforeItsPush) {
  auto card = create();
  clock.advance(std::chrono::minutes(5));
  auto edited = must(update_card(pool, detached(), {card.id, "my note"}, clock));
  EXPECT_EQ(edited.notes, "my note");
  EXPECT_EQ(edited.updated_at, T0 + std::chrono::minutes(5));
  EXPECT_FALSE(edited.synced_at);

  auto seen = pushes();
  // Index 0 is the push of the creation, index 1 that of the edit.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].kind, "updated");
  EXPECT_EQ(seen[1].seen_in_store->notes, "my note");
  EXPECT_EQ(seen[1].pushed, row(card.id));

  struct Case {
    std::string name;
    std::optional<std::string> notes;
    bool ok;
  };
  // The cases run in order on one card, each starting from the note the last one left. The refused
  // case comes last and so must leave the NULL written just before it. An empty note and an absent
  // one are stored as different values.
  const Case cases[] = {
      {"500 characters", repeat("か", 500), true},
      {"empty stays empty", "", true},
      {"absent is NULL", std::nullopt, true},
      {"501 characters", repeat("a", 501), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = row(card.id);
    auto r = update_card(pool, detached(), {card.id, c.notes}, clock);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(row(card.id).notes, c.ok ? c.notes : before.notes);
  }
  // Changes in a row may go out in one push; the last one written does.
  const auto pushed = pushes();
  // The 501-character note was refused, so the last note written is the absent one. Only the last
  // push is checked, since the number of pushes for the three accepted edits is not fixed.
  EXPECT_EQ(pushed.back().pushed->notes, std::nullopt);
  EXPECT_EQ(update_card(pool, detached(), {"nope", "x"}, clock).error().full(), "Record not found");
  // An edit of an unknown card adds no push.
  EXPECT_EQ(pushes().size(), pushed.size());
}

// A save carries the note it was typed over and is written only over that
// note: a note changed elsewhere meanwhile (a sync) stays, and is answered.
TEST_F(CardChanges, NoteSaveGoesThroughOnlyOverTheNoteItWasTypedOver) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    std::optional<std::string> over;
    bool written;
  };
  // An empty "over" matches a missing note, so a first note can be saved over NULL, yet it does
  // not match "green". An absent "over" turns the comparison off and the save always goes through.
  const Case cases[] = {
      {"over the stored note", "red", "red", true},
      {"over no note", std::nullopt, "", true},
      {"over an older note", "green (changed elsewhere)", "red", false},
      {"over nothing, a note arrived since", "green", "", false},
      {"without a note to check", "green", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto card = create();
    must(update_card(pool, detached(), {card.id, c.stored}, clock));
    const auto before = row(card.id);
    // Counted after the creation and the preparing edit have been pushed, so the difference below
    // belongs to the guarded save alone.
    const auto pushed = pushes().size();
    clock.advance(std::chrono::minutes(1));
    // A save refused for a changed note is not an error: it succeeds and answers with the stored
    // note, so the caller has to compare the answer with what it sent.
    auto answer = must(update_card(pool, detached(), {card.id, "mine"}, clock, c.over));
    EXPECT_EQ(answer.notes, c.written ? std::optional<std::string>("mine") : c.stored);
    EXPECT_EQ(row(card.id).notes, answer.notes);
    // A refused save also leaves updated_at alone, although the clock has moved on a minute;
    // otherwise the row would look edited.
    EXPECT_EQ(row(card.id).updated_at, c.written ? clock.now() : before.updated_at);
    EXPECT_EQ(pushes().size(), pushed + (c.written ? 1 : 0));
  }
  // An unknown id, unlike a differing note, is an error even when a note to check is given.
  EXPECT_EQ(update_card(pool, detached(), {"nope", "x"}, clock, "").error().full(), "Record not found");
}

TEST_F(CardChanges, EditOfACardWithoutEntryChangesNothing) {
  // Entry 7 was never added, so the card exists but no full record can be built to answer with.
  auto orphan = put_card(7);
  auto r = update_card(pool, detached(), {orphan.id, "note"}, clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "Record not found");
  EXPECT_EQ(row(orphan.id), orphan);  // rolled back: a retry cannot half-apply
  EXPECT_TRUE(pushes().empty());
}

TEST_F(CardChanges, SentenceIsNormalised) {
  auto card = create();
  clock.advance(std::chrono::minutes(1));
  // U+3000 is the ideographic space; it is trimmed like the ASCII ones, and a sentence with
  // nothing left becomes NULL rather than an empty string. Clearing is still a change and is
  // pushed.
  EXPECT_FALSE(must(set_card_sentence(pool, detached(), card.id, " \u3000 ", clock)).original_sentence);
  EXPECT_FALSE(row(card.id).original_sentence);
  ASSERT_EQ(pushes().size(), 2u);
  // Trimming comes before the cut: the leading space goes first, then 1001 letters become 1000.
  // Cutting first would keep the space and 999 letters, and trimming would then leave 999.
  auto longer = must(set_card_sentence(pool, detached(), card.id, " " + repeat("a", 1'001), clock));
  EXPECT_EQ(longer.original_sentence, repeat("a", 1'000));
  auto seen = pushes();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].seen_in_store->original_sentence, repeat("a", 1'000));
}

TEST_F(CardChanges, SoftDeletionKeepsUpdatedAtAndPushesAfterwards) {
  auto card = create();
  clock.advance(std::chrono::hours(1));
  // Deletion stamps deleted_at and clears synced_at but does not count as an edit of the content,
  // so updated_at stays at T0 while deleted_at is an hour later.
  must(delete_card(pool, detached(), card.id, clock));
  auto stored = row(card.id);
  EXPECT_EQ(stored.deleted_at, T0 + std::chrono::hours(1));
  EXPECT_EQ(stored.updated_at, T0);
  EXPECT_FALSE(stored.synced_at);
  auto seen = pushes();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].kind, "deleted");
  EXPECT_EQ(seen[1].seen_in_store->deleted_at, T0 + std::chrono::hours(1));

  EXPECT_EQ(delete_card(pool, detached(), "nope", clock).error().full(), "Record not found");
  EXPECT_EQ(pushes().size(), 2u);
  // Hard deletion of an unknown id succeeds, unlike the soft one, and it also removes a row that
  // is already soft-deleted.
  must(hard_delete_card(pool, "nope"));
  must(hard_delete_card(pool, card.id));
  EXPECT_EQ(count("SELECT count(*) FROM cards"), 0);
}

TEST_F(CardChanges, DeletingAListIsAllOrNothing) {
  auto a = create();
  auto c = create();
  const auto stored_a = row(a.id);
  // The unknown id stands between two good ones, so the first card has to be restored when the
  // second lookup fails. Neither card may be left deleted or pushed.
  auto r = delete_cards(pool, detached(), {a.id, "x", c.id}, clock);
  EXPECT_EQ(r.error().full(), "Record not found");
  EXPECT_EQ(row(a.id), stored_a);
  EXPECT_FALSE(row(c.id).deleted_at);
  EXPECT_EQ(pushes().size(), 2u);  // the two creations
  // An empty list succeeds and pushes nothing: the total below is two creations and two deletions,
  // four in all.
  must(delete_cards(pool, detached(), {}, clock));
  must(delete_cards(pool, detached(), {c.id, a.id}, clock));
  EXPECT_TRUE(row(a.id).deleted_at && row(c.id).deleted_at);
  auto seen = pushes();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].kind, "deleted");
  EXPECT_EQ(seen[3].kind, "deleted");
}

// Five cards differ from the target in one respect at a time: two match, one has another entry,
// one another owner and one no owner. The last three rows must come back unchanged.
TEST_F(CardChanges, DeletingByEntryTouchesOnlyTheCurrentUsersLiveCards) {
  const std::string user = "11111111-1111-4111-8111-111111111111";
  auto mine1 = put_card(1, user);
  auto mine2 = put_card(1, user);
  auto other_entry = put_card(2, user);
  auto other_user = put_card(1, "someone-else");
  auto guest = put_card(1);
  sign_in(user);

  must(delete_card_by_entry_id(pool, detached(), entry_uuid(1), clock));
  EXPECT_TRUE(row(mine1.id).deleted_at);
  EXPECT_TRUE(row(mine2.id).deleted_at);
  EXPECT_EQ(row(other_entry.id), other_entry);
  EXPECT_EQ(row(other_user.id), other_user);
  EXPECT_EQ(row(guest.id), guest);
  auto seen = pushes();
  const auto pushed = seen.size();
  // The user's other dirty card goes out with the deletions.
  std::erase_if(seen, [&](const Push& p) { return p.card_id == other_entry.id; });
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& p : seen) {
    EXPECT_EQ(p.kind, "deleted");
    EXPECT_TRUE(p.seen_in_store->deleted_at);
  }

  // No card belongs to entry 5. That is a success with nothing to do, not an error, and it starts
  // no push.
  must(delete_card_by_entry_id(pool, detached(), entry_uuid(5), clock));
  EXPECT_EQ(pushes().size(), pushed);
}

// A server copy with just the fields set here; notes, sentence, page and scheduling values stay
// absent. server_updated_at is one second after updated_at, so a test can tell which of the two a
// stored time came from.
zintral::api::types::Card server_copy(const std::string& id, support::Instant updated) {
  zintral::api::types::Card copy;
  copy.id = must(support::Uuid::parse(id));
  copy.entry_id = must(support::Uuid::parse(entry_uuid(2)));
  copy.target_lang = zintral::api::types::CardTargetLang::Jpn;
  copy.status = zintral::api::types::CardStatus::Known;
  copy.accepted_answers = {"いぬ"};
  copy.inserted_at = support::Instant::from_unix(1'600'000'000);
  copy.updated_at = updated;
  copy.server_updated_at = updated + std::chrono::seconds(1);
  return copy;
}

TEST_F(CardChanges, ServerCopiesClearTheValuesTheyLack) {
  auto account = sign_in();
  auto conn = must(pool.get());
  const auto t1 = T0 + std::chrono::hours(2);
  const std::string id = "22222222-2222-4222-8222-222222222222";
  auto copy = server_copy(id, t1);
  copy.notes = "server note";
  copy.original_sentence = "sentence";
  copy.original_url = "https://example.com/";
  copy.original_page_title = "title";
  copy.next_review_at = t1;
  copy.stability = 3.5;
  copy.difficulty = 5.0;
  copy.last_reviewed_at = T0;
  auto created = must(create_card_from_cendra_card(*conn, account, copy));
  EXPECT_EQ(created.id, id);
  // synced_at takes the copy's updated_at, t1, and not its server_updated_at, which is a second
  // later. With both times equal the row counts as in step with the server.
  EXPECT_EQ(created.synced_at, t1);
  EXPECT_EQ(created.target_lang, "jpn");
  EXPECT_EQ(created.status, CardStatus::Known);
  EXPECT_EQ(created.user_id, account.user_id);
  EXPECT_FALSE(created.deleted_at);
  auto again = create_card_from_cendra_card(*conn, account, copy);
  ASSERT_FALSE(again.has_value());
  // Creating is a plain insert: a second copy with the same id fails on the constraint instead of
  // overwriting the row.
  EXPECT_TRUE(sqlite::native::has_db_error(again.error(), [](const auto& e) { return e.is_constraint(); }));

  const auto t2 = t1 + std::chrono::hours(1);
  auto newer = server_copy(id, t2);  // every field above cleared on another device
  newer.status = zintral::api::types::CardStatus::Later;
  // The last argument is the row as just read. The update goes through only while the stored row
  // still matches it, so it is read afresh before each call.
  auto updated = must(update_card_from_cendra_card(*conn, account, newer, row(id)));
  EXPECT_EQ(updated.notes, std::nullopt);
  EXPECT_EQ(updated.original_sentence, std::nullopt);
  EXPECT_EQ(updated.original_url, std::nullopt);
  EXPECT_EQ(updated.original_page_title, std::nullopt);
  EXPECT_EQ(updated.next_review_at, std::nullopt);
  EXPECT_EQ(updated.stability, std::nullopt);
  EXPECT_EQ(updated.difficulty, std::nullopt);
  EXPECT_EQ(updated.last_reviewed_at, std::nullopt);
  EXPECT_EQ(updated.status, CardStatus::Later);
  EXPECT_EQ(updated.updated_at, t2);
  EXPECT_EQ(updated.synced_at, t2);
  EXPECT_EQ(updated.user_id, account.user_id);

  auto deleted = server_copy(id, t2 + std::chrono::seconds(1));
  deleted.deleted_at = t2;
  EXPECT_EQ(must(update_card_from_cendra_card(*conn, account, deleted, row(id))).deleted_at, t2);

  EXPECT_EQ(update_card_from_cendra_card(*conn, account, server_copy("33333333-3333-4333-8333-333333333333", t2), updated)
                .error()
                .full(),
            "Record not found");
}

TEST_F(CardChanges, ServerCopiesAreWrittenOnlyOverTheRowAsReadAndForTheStoredAccount) {
  auto account = sign_in();
  auto conn = must(pool.get());
  auto card = create();
  // Keeps the row as a pull would have read it, before the local edit below makes it out of date.
  const auto seen = row(card.id);
  // An edit after the pull read the row: it keeps its note and stays dirty.
  clock.advance(std::chrono::minutes(1));
  must(update_card(pool, detached(), {card.id, "mine"}, clock));
  // The server copy is dated an hour after T0 and the edit only a minute, yet the edit wins: the
  // stored row no longer matches the one read. The call still succeeds and answers with the row
  // that was kept.
  auto kept = must(update_card_from_cendra_card(*conn, account, server_copy(card.id, T0 + std::chrono::hours(1)), seen));
  EXPECT_EQ(kept.notes, "mine");
  EXPECT_FALSE(kept.synced_at);

  // Signed out (and another account in) before the page is written: nothing.
  must(conn->execute("DELETE FROM accounts"));
  sign_in("22222222-2222-4222-8222-222222222222");
  const std::string id = "44444444-4444-4444-8444-444444444444";
  auto created = create_card_from_cendra_card(*conn, account, server_copy(id, T0));
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().find<account::AccountGone>());
  // Read again so that the row check would pass; what refuses the next update is then the account,
  // which is no longer the stored one.
  auto current = row(card.id);
  auto updated = update_card_from_cendra_card(*conn, account, server_copy(card.id, T0 + std::chrono::hours(2)), current);
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(updated.error().find<account::AccountGone>());
  EXPECT_EQ(row(card.id), current);
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM cards WHERE id = ?", id)), 0);
}

TEST_F(CardChanges, PendingDeletionSurvivesANewerServerCopy) {
  auto account = sign_in();
  auto card = create();
  clock.advance(std::chrono::minutes(1));
  must(delete_card(pool, detached(), card.id, clock));
  auto local = row(card.id);

  auto newer = server_copy(card.id, T0 + std::chrono::hours(1));
  auto conn = must(pool.get());
  // The copy is newer and the row is unchanged since it was read, so its content is taken,
  // including updated_at, which the deletion had left at T0. Only the pending deletion outlives
  // the merge.
  auto stored = must(update_card_from_cendra_card(*conn, account, newer, local));
  EXPECT_EQ(stored.deleted_at, local.deleted_at);
  EXPECT_FALSE(stored.synced_at);  // the deletion is still to be pushed
  EXPECT_EQ(stored.updated_at, T0 + std::chrono::hours(1));
}

TEST_F(CardChanges, GuestDataGoesToTheAccountThatSignsIn) {
  auto card = create();
  {
    auto conn = must(pool.get());
    must(conn->execute(
        "INSERT INTO reviews (id, card_id, rating, reviewed_at, user_id) VALUES "
        "('r-guest', ?, 3, '2025-01-01 00:00:00+00:00', NULL), ('r-other', ?, 3, '2025-01-01 00:00:00+00:00', 'u2')",
        card.id, card.id));
    constexpr std::string_view SESSION =
        "INSERT INTO review_sessions (id, user_id, started_at, started_local_date, utc_offset_minutes, surface, "
        "planned_cards, updated_at) VALUES (?, ?, '2025-01-01 00:00:00+00:00', '2025-01-01', 0, 'desktop', 5, "
        "'2025-01-01 00:00:00+00:00')";
    must(conn->execute(SESSION, "s-guest", std::nullopt));
    must(conn->execute(SESSION, "s-other", "u2"));
  }
  auto other = put_card(2, "u2");

  // Without an account nothing moves.
  must(assign_guest_data_to_current_user(pool));
  EXPECT_FALSE(row(card.id).user_id);

  auto account = sign_in();
  must(assign_guest_data_to_current_user(pool));
  auto moved = row(card.id);
  EXPECT_EQ(moved.user_id, account.user_id);
  EXPECT_FALSE(moved.synced_at);  // still to be sent
  EXPECT_EQ(row(other.id).user_id, "u2");

  auto conn = must(pool.get());
  using Owner = std::tuple<std::string, std::optional<std::string>>;
  EXPECT_EQ(must(conn->query_all<Owner>("SELECT id, user_id FROM reviews ORDER BY id")),
            (std::vector<Owner>{{"r-guest", account.user_id}, {"r-other", "u2"}}));
  EXPECT_EQ(must(conn->query_all<Owner>("SELECT id, user_id FROM review_sessions ORDER BY id")),
            (std::vector<Owner>{{"s-guest", account.user_id}, {"s-other", "u2"}}));
  // Neither session was inserted with a synced_at, and changing the owner must not set one, so
  // both still count as unsent.
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM review_sessions WHERE synced_at IS NULL")), 2);
}

TEST_F(CardChanges, MarkingSyncedNeedsTheSameUpdatedAt) {
  auto card = create();
  auto pushed = row(card.id);
  const auto confirmed = T0 + std::chrono::seconds(30);
  // The row passed in is the one that was sent. Its updated_at must equal the stored one for the
  // mark to be set, and the mark leaves updated_at itself alone.
  must(replicator::mark_card_synced(pool, pushed, confirmed));
  EXPECT_EQ(row(card.id).synced_at, confirmed);
  EXPECT_EQ(row(card.id).updated_at, T0);

  // Edited before the answer arrived: the newer content stays dirty.
  clock.advance(std::chrono::minutes(1));
  must(update_card(pool, detached(), {card.id, "newer"}, clock));
  // The sent row says T0 but the stored one now says a minute later, so nothing matches and
  // synced_at stays empty. Marking it would hide the newer note from the next push.
  must(replicator::mark_card_synced(pool, pushed, confirmed));
  EXPECT_FALSE(row(card.id).synced_at);
  must(replicator::mark_card_synced(pool, pushed, confirmed));  // no row matches: still fine
}

TEST_F(CardChanges, ServerPushesOfAGuestSendNothing) {
  auto card = create();
  auto stored = row(card.id);
  must(replicator::push_dirty_cards(pool, pool.health().card_pushes(), clock));
  must(replicator::push_reviewed_cards(pool, pool.health().card_pushes(), clock));
  // Without an account both pushes succeed and leave the card as it was, still unsynced for a
  // later sign-in.
  EXPECT_EQ(row(card.id), stored);
}

}  // namespace
}  // namespace kavren::flash
