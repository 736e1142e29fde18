import { afterEach, describe, expect, it, vi } from "vitest";
import { refuse } from "../src/bridge/fake";
import { queryClient } from "../src/query/client";
import { queries } from "../src/query/queries";
import { fetchOpenSession, gradeStore, reviewEngine, sessionStore, setReviewEngine } from "../src/review/stores";
import { freshShell, settle } from "./helpers";
import { card } from "./sessions";

afterEach(() => setReviewEngine(null));

describe("review stores", () => {
  it("grade sends the rounded duration, no session_id without a session, then refetches everything", async () => {
    const fake = freshShell({ grade_card: { id: "c1" }, count_cards: { learning: 1, later: 0, known: 0 } });
    await queryClient().fetchQuery(queries.countCards());
    fake.clearCalls();
    await gradeStore.grade("c1", true, { durationMs: 1234.6, mode: "flip", sessionId: null });
    await gradeStore.grade("c1", false, { durationMs: 10, mode: "type", sessionId: "s1" });
    expect(fake.callsOf("grade_card")).toEqual([
      { cardId: "c1", correct: true, context: { duration_ms: 1235, mode: "flip" } },
      { cardId: "c1", correct: false, context: { duration_ms: 10, mode: "type", session_id: "s1" } },
    ]);
    // After the next frame.
    await vi.waitFor(() => expect(fake.callsOf("count_cards")).toHaveLength(2));
  });

  it("a refused grade rejects with the program's text and refetches nothing", async () => {
    const fake = freshShell({ grade_card: refuse("database is locked"), count_cards: { learning: 1, later: 0, known: 0 } });
    await queryClient().fetchQuery(queries.countCards());
    fake.clearCalls();
    await expect(gradeStore.grade("c1", true, { durationMs: 1, mode: "flip", sessionId: "s" })).rejects.toBe("database is locked");
    await settle();
    expect(fake.callsOf("count_cards")).toEqual([]);
  });

  it("maps the session calls onto the commands", async () => {
    const fake = freshShell({ start_review_session: {}, update_review_session: { id: "s1" } });
    await sessionStore.start({
      id: "s1", startedAt: "2026-03-02T09:00:00.000Z", startedLocalDate: "2026-03-02", utcOffsetMinutes: 60,
      surface: "desktop", budgetMinutes: null, plannedCards: 2, queueIds: ["a", "b"], holder: "desktop:i", updatedAt: "2026-03-02T09:00:00.000Z",
    });
    await sessionStore.update("s1", { updatedAt: "t1", activeMs: 10.4 });
    await sessionStore.update("s1", { updatedAt: "t2", activeMs: 20, extendedMinutes: 5, holder: "desktop:i" });
    await sessionStore.end("s1", "timer", 99.5, "t3");
    expect(await sessionStore.claim("s1", "desktop:i", "t4")).toEqual({ id: "s1" });
    expect(fake.callsOf("start_review_session")).toEqual([{ input: {
      id: "s1", started_at: "2026-03-02T09:00:00.000Z", started_local_date: "2026-03-02", utc_offset_minutes: 60,
      surface: "desktop", budget_minutes: null, planned_cards: 2, queue_ids: ["a", "b"], holder: "desktop:i",
      updated_at: "2026-03-02T09:00:00.000Z",
    } }]);
    expect(fake.callsOf("update_review_session")).toEqual([
      { id: "s1", patch: { updated_at: "t1", active_ms: 10 } },
      { id: "s1", patch: { updated_at: "t2", active_ms: 20, extended_minutes: 5, holder: "desktop:i" } },
      { id: "s1", patch: { updated_at: "t3", active_ms: 100, ended_by: "timer" } },
      { id: "s1", patch: { updated_at: "t4", holder: "desktop:i" } },
    ]);
  });

  it.each([
    [{ type: "held" }, { ok: true }],
    [{ type: "offline" }, { ok: true }],
    [{ type: "taken_over", holder: "www:x" }, { ok: false, holder: "www:x" }],
    [{ type: "ended" }, { ok: false, ended: true }],
  ])("heartbeat answer %j maps to %j", async (answer, want) => {
    const fake = freshShell({ heartbeat_review_session: answer });
    expect(await sessionStore.heartbeat("s1", "desktop:i", 1500.7)).toEqual(want);
    expect(fake.callsOf("heartbeat_review_session")).toEqual([{ id: "s1", holder: "desktop:i", activeMs: 1501 }]);
  });

  it("the page has one engine, made with the first install id", () => {
    const first = reviewEngine("one");
    expect(reviewEngine("two")).toBe(first);
    expect(first.holder).toBe("desktop:one");
  });

  it.each([
    [3000, 3000],
    [undefined, 30_000],
  ])("the page's engine beats at the shell's interval %j: every %j ms", async (given, every) => {
    vi.useFakeTimers();
    const fake = freshShell({ start_review_session: null, heartbeat_review_session: { type: "held" } });
    vi.spyOn(fake, "heartbeatMs").mockReturnValue(given);
    const engine = reviewEngine("one");
    engine.send({ type: "LOAD", cards: [card("a")], pace: { flip: 10, type: 20 } });
    engine.start(null);
    await vi.advanceTimersByTimeAsync(every - 1);
    expect(fake.callsOf("heartbeat_review_session")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.callsOf("heartbeat_review_session")).toHaveLength(1);
  });

  it("the fetched open session becomes the cached local one", async () => {
    const session = { id: "s9" };
    const fake = freshShell({ get_review_session: session });
    expect(await fetchOpenSession()).toEqual(session);
    expect(fake.callsOf("get_review_session")[0]!.readerLocalDate).toMatch(/^\d{4}-\d\d-\d\d$/);
    expect(queryClient().getQueryData(queries.getLocalReviewSession().queryKey)).toEqual(session);
  });
});
