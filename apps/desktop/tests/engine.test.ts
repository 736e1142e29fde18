import { describe, expect, it, vi } from "vitest";
import type { KavrenReviewSession } from "../src/bridge/types";
import {
  canExtend, initialReviewState, isSessionExpired, progress, reduce, remainingMs, resumableSession,
  ReviewEngine, sessionKey, sessionQueue, sessionStats, StoreFailed,
  type GradeStore, type HeartbeatAnswer, type ReviewEvent, type ReviewState, type SessionStore,
} from "../src/review/engine";
import { deferred, settle } from "./helpers";
import { card, storedSession } from "./sessions";

const pace = { flip: 10, type: 20 };
const cards = ["a", "b", "c"].map((id) => card(id));

// Steps at instants in ms; the state after the last.
function run(steps: [number, ReviewEvent][], from: ReviewState = initialReviewState): ReviewState {
  return steps.reduce((s, [at, e]) => reduce(s, e, at), from);
}

const load: ReviewEvent = { type: "LOAD", cards, pace };
const start = (budget: number | null): ReviewEvent => ({ type: "START", budget, sessionId: "s1", holder: "desktop:me" });
const ids = (cs: { id: string }[]) => cs.map((c) => c.id);

describe("reducer", () => {
  it.each<[string, [number, ReviewEvent][], Partial<ReviewState> & { queueIds?: string[]; poolIds?: string[] }]>([
    ["LOAD without cards is empty", [[0, { type: "LOAD", cards: [], pace }]], { status: "empty" }],
    ["LOAD with cards is ready", [[0, load]], { status: "ready", poolIds: ["a", "b", "c"], pace }],
    ["START outside ready changes nothing", [[0, start(5)]], { status: "idle", sessionId: null }],
    ["START deals the pool in order", [[0, load], [1000, start(5)]],
      { status: "reviewing", queueIds: ["a", "b", "c"], poolIds: [], plannedCards: 3, runningSince: 1000, startedAt: 1000, budgetMinutes: 5 }],
    ["LOAD during a session replaces only the pool", [[0, load], [0, start(null)], [10, { type: "FLIP" }], [20, { type: "NEXT", correct: true }],
      [30, { type: "LOAD", cards: [card("a"), card("b"), card("d")], pace: { flip: 1, type: 2 } }]],
      { queueIds: ["b", "c"], poolIds: ["d"], pace: { flip: 1, type: 2 } }],
    ["flip and next count a right answer", [[0, load], [0, start(null)], [0, { type: "FLIP" }], [4000, { type: "NEXT", correct: true }]],
      { answered: 1, answeredIds: ["a"], correctCount: 1, streak: 1, bestStreak: 1, activeMsAtDeal: 4000, phase: "front", queueIds: ["b", "c"] }],
    ["a wrong answer ends the streak, the best stays", [[0, load], [0, start(null)],
      [0, { type: "FLIP" }], [1, { type: "NEXT", correct: true }], [2, { type: "FLIP" }], [3, { type: "NEXT", correct: false }]],
      { streak: 0, bestStreak: 1, correctCount: 1, answered: 2 }],
    ["NEXT on the front changes nothing", [[0, load], [0, start(null)], [5, { type: "NEXT", correct: true }]], { answered: 0 }],
    ["the last answer drains the session and stops the clock", [[0, load], [0, start(null)],
      ...[1, 2, 3].flatMap((i): [number, ReviewEvent][] => [[i * 1000, { type: "FLIP" }], [i * 1000, { type: "NEXT" }]])],
      { status: "complete", endedBy: "drained", activeMs: 3000, runningSince: null, correctCount: 0 }],
    ["the budget ends the session only when a card is answered", [[0, load], [0, start(1)], [0, { type: "FLIP" }], [61_000, { type: "FLIP" }]],
      { status: "reviewing", phase: "revealed" }],
    ["an answer after the budget ran out ends by the timer", [[0, load], [0, start(1)], [0, { type: "FLIP" }], [60_000, { type: "NEXT", correct: true }]],
      { status: "complete", endedBy: "timer", activeMs: 60_000 }],
    ["a pause does not count", [[0, load], [0, start(1)], [10_000, { type: "PAUSE" }], [50_000, { type: "RESUME" }], [60_000, { type: "FLIP" }], [60_000, { type: "NEXT" }]],
      { status: "reviewing", activeMs: 10_000, runningSince: 50_000, activeMsAtDeal: 20_000 }],
    ["a second PAUSE keeps the first reason", [[0, load], [0, start(1)], [1, { type: "PAUSE" }], [2, { type: "PAUSE", reason: "hidden" }]], { paused: "user" }],
    ["RESUME hidden does not lift a user pause", [[0, load], [0, start(1)], [1, { type: "PAUSE" }], [2, { type: "RESUME", reason: "hidden" }]], { paused: "user" }],
    ["RESUME hidden lifts a hidden pause", [[0, load], [0, start(1)], [1, { type: "PAUSE", reason: "hidden" }], [2, { type: "RESUME", reason: "hidden" }]], { paused: null, runningSince: 2 }],
    ["RESUME without a reason lifts hidden", [[0, load], [0, start(1)], [1, { type: "PAUSE", reason: "hidden" }], [2, { type: "RESUME" }]], { paused: null }],
    ["nothing but a take back lifts elsewhere", [[0, load], [0, start(1)], [5, { type: "TAKEN_OVER", holder: "www:x" }], [6, { type: "RESUME" }]],
      { paused: "elsewhere", holder: "www:x", activeMs: 5, runningSince: null }],
    ["TAKEN_OVER by the known holder changes nothing", [[0, load], [0, start(1)], [5, { type: "TAKEN_OVER", holder: "desktop:me" }]], { paused: null }],
    ["retries count on the front only", [[0, load], [0, start(1)], [1, { type: "RETRY_TYPED", reason: "script" }], [2, { type: "RETRY_TYPED", reason: "headword" }]],
      { retry: { reason: "headword", count: 2 } }],
    ["a reveal clears the retry", [[0, load], [0, start(1)], [1, { type: "RETRY_TYPED", reason: "script" }],
      [2, { type: "REVEAL_TYPED", judgement: { verdict: "correct", correct: true, answer: "rain" } }], [3, { type: "RETRY_TYPED", reason: "script" }]],
      { retry: null, phase: "revealed" }],
    ["NEXT after a typed verdict takes its correctness", [[0, load], [0, start(1)],
      [2, { type: "REVEAL_TYPED", judgement: { verdict: "close", correct: true, answer: "rian" } }], [3, { type: "NEXT" }]],
      { correctCount: 1, judgement: null }],
    ["ENDED_ELSEWHERE counts a revealed typed answer", [[0, load], [0, start(1)],
      [2, { type: "REVEAL_TYPED", judgement: { verdict: "correct", correct: true, answer: "rain" } }], [3, { type: "ENDED_ELSEWHERE" }]],
      { status: "complete", endedBy: "elsewhere", answered: 1 }],
    ["ENDED_ELSEWHERE does not count a flipped card", [[0, load], [0, start(1)], [2, { type: "FLIP" }], [3, { type: "ENDED_ELSEWHERE" }]],
      { status: "complete", endedBy: "elsewhere", answered: 0 }],
    ["REMOVE of the only pool card in ready is empty", [[0, { type: "LOAD", cards: [card("a")], pace }], [1, { type: "REMOVE", cardId: "a" }]],
      { status: "empty", poolIds: [] }],
    ["REMOVE of the current card restarts its duration", [[0, load], [0, start(1)], [1, { type: "FLIP" }], [7, { type: "REMOVE", cardId: "a" }]],
      { phase: "front", activeMsAtDeal: 7, queueIds: ["b", "c"] }],
    ["REMOVE of the last queued card drains", [[0, { type: "LOAD", cards: [card("a")], pace }], [0, start(1)], [9, { type: "REMOVE", cardId: "a" }]],
      { status: "complete", endedBy: "drained", activeMs: 9 }],
    ["REMOVE of an unknown card changes nothing", [[0, load], [0, start(1)], [9, { type: "REMOVE", cardId: "zz" }]], { queueIds: ["a", "b", "c"] }],
    ["EXTEND after the timer with cards left", [[0, load], [0, start(1)], [0, { type: "FLIP" }], [60_000, { type: "NEXT" }], [70_000, { type: "EXTEND", minutes: 5 }]],
      { status: "reviewing", budgetMinutes: 6, extendedMinutes: 5, runningSince: 70_000, activeMsAtDeal: 60_000, endedBy: null }],
    ["EXTEND after drained with arrived cards", [[0, { type: "LOAD", cards: [card("a")], pace }], [0, start(5)], [0, { type: "FLIP" }], [1, { type: "NEXT" }],
      [2, { type: "LOAD", cards: [card("a"), card("z")], pace }], [3, { type: "EXTEND", minutes: 5 }]],
      { status: "reviewing", queueIds: ["z"], poolIds: [], budgetMinutes: 10 }],
    ["EXTEND never for an untimed session", [[0, { type: "LOAD", cards: [card("a")], pace }], [0, start(null)], [0, { type: "FLIP" }], [1, { type: "NEXT" }],
      [2, { type: "LOAD", cards: [card("z")], pace }], [3, { type: "EXTEND", minutes: 5 }]],
      { status: "complete", endedBy: "drained" }],
    ["EXTEND never after elsewhere", [[0, load], [0, start(5)], [1, { type: "ENDED_ELSEWHERE" }], [3, { type: "EXTEND", minutes: 5 }]],
      { status: "complete", endedBy: "elsewhere" }],
    ["REPLACE swaps the card in the queue", [[0, load], [0, start(5)], [1, { type: "REPLACE", card: card("b", { notes: "n" }) }]],
      { queueIds: ["a", "b", "c"] }],
    ["RESET returns to idle", [[0, load], [0, start(5)], [1, { type: "RESET" }]], { status: "idle", sessionId: null, queueIds: [] }],
  ])("%s", (_n, steps, want) => {
    const got = run(steps);
    const { queueIds, poolIds, ...fields } = want;
    expect(got).toMatchObject(fields);
    if (queueIds) expect(ids(got.queue)).toEqual(queueIds);
    if (poolIds) expect(ids(got.pool)).toEqual(poolIds);
  });

  it("an event that changes nothing returns the same record", () => {
    const s = run([[0, load], [0, start(5)]]);
    for (const e of [start(5), { type: "NEXT" }, { type: "RESUME" }, { type: "EXTEND", minutes: 5 }] as ReviewEvent[]) {
      expect(reduce(s, e, 10)).toBe(s);
    }
    expect(reduce(initialReviewState, { type: "RESET" }, 0)).toBe(initialReviewState);
  });

  it("derives the clock, progress and stats", () => {
    const s = run([[0, load], [0, start(1)], [0, { type: "FLIP" }], [3000, { type: "NEXT", correct: true }]]);
    expect(remainingMs(s, 90_000)).toBe(-30_000);
    expect(progress(s, 30_000)).toBe(0.5);
    expect(progress(s, 90_000)).toBe(1);
    expect(sessionStats(s, 3000)).toEqual({ cards: 1, accuracy: 1, secondsPerCard: 3, bestStreak: 1 });
    expect(sessionStats(initialReviewState)).toEqual({ cards: 0, accuracy: null, secondsPerCard: null, bestStreak: 0 });
    const untimed = run([[0, load], [0, start(null)], [0, { type: "FLIP" }], [3000, { type: "NEXT" }]]);
    expect(progress(untimed, 99)).toBeCloseTo(1 / 3);
    expect(sessionKey(s)).toBe("s1:reviewing:false");
    expect(sessionKey(initialReviewState)).toBeNull();
  });

  it("an answer given while paused restarts the clock", () => {
    const s = run([[0, load], [0, start(5)], [0, { type: "FLIP" }], [1000, { type: "PAUSE" }], [5000, { type: "NEXT" }]]);
    expect([s.paused, s.runningSince, s.activeMs]).toEqual([null, 5000, 1000]);
  });
});

describe("stored sessions", () => {
  it("deals the queued cards first, then the others, leaving graded ones out", () => {
    const s = storedSession({ queue_ids: ["c", "a", "gone"], graded_card_ids: ["a"] });
    expect(ids(sessionQueue(s, [card("a"), card("b"), card("c"), card("d")]))).toEqual(["c", "b", "d"]);
  });

  it.each([
    ["fresh", "2026-03-02T10:00:00Z", "2026-03-02", false],
    ["six hours without activity", "2026-03-02T15:01:00.001Z", "2026-03-02", true],
    ["past the start day's local midnight", "2026-03-03T00:00:00Z", "2026-03-02", true],
    ["the reader's date is later", "2026-03-02T10:00:00Z", "2026-03-03", true],
  ])("expiry: %s", (_n, now, reader, want) => {
    expect(isSessionExpired(storedSession(), Date.parse(now), reader)).toBe(want);
  });

  it("the start day ends at local midnight by the stored offset", () => {
    const east = storedSession({ utc_offset_minutes: 540, last_activity_at: "2026-03-02T14:00:00Z" });
    expect(isSessionExpired(east, Date.parse("2026-03-02T14:59:59Z"), "2026-03-02")).toBe(false);
    expect(isSessionExpired(east, Date.parse("2026-03-02T15:00:00Z"), "2026-03-02")).toBe(true);
  });

  it("resumable only with answers, open and unexpired", () => {
    vi.useFakeTimers({ now: Date.parse("2026-03-02T10:00:00") });
    const open = storedSession({
      started_local_date: "2026-03-02", utc_offset_minutes: -new Date().getTimezoneOffset(),
      last_activity_at: new Date(Date.now() - 60_000).toISOString(),
    });
    expect(resumableSession(open, Date.now())).toBe(open);
    expect(resumableSession({ ...open, answered: 0 }, Date.now())).toBeNull();
    expect(resumableSession({ ...open, ended_at: "2026-03-02T09:30:00Z" }, Date.now())).toBeNull();
    expect(resumableSession(null, Date.now())).toBeNull();
  });

  it("RESUME_SESSION rebuilds the state, complete at once when the time is up", () => {
    const ev = (s: KavrenReviewSession): ReviewEvent => ({ type: "RESUME_SESSION", session: s, cards, pace, holder: "desktop:me" });
    const s = reduce(initialReviewState, ev(storedSession()), 500);
    expect(s).toMatchObject({
      status: "reviewing", budgetMinutes: 5, answered: 1, answeredIds: ["a"], activeMs: 60_000, activeMsAtDeal: 60_000,
      runningSince: 500, correctCount: 1, streak: 1, bestStreak: 1, sessionId: "s1", holder: "desktop:me", plannedCards: 3,
    });
    expect(ids(s.queue)).toEqual(["b", "c"]);
    const over = reduce(initialReviewState, ev(storedSession({ budget_minutes: 1, extended_minutes: 1, active_ms: 120_000 })), 500);
    expect(over).toMatchObject({ status: "complete", endedBy: "timer", budgetMinutes: 2, runningSince: null });
    expect(canExtend(over)).toBe(true);
    const drained = reduce(initialReviewState, ev(storedSession({ graded_card_ids: ["a", "b", "c"] })), 500);
    expect(drained).toMatchObject({ status: "complete", endedBy: "drained" });
  });
});

// Fake ports: every call recorded, each answer scripted.
function fakeStores() {
  const calls: [string, ...unknown[]][] = [];
  let heartbeat: () => Promise<HeartbeatAnswer> = () => Promise.resolve({ ok: true });
  let grade: () => Promise<void | { holder?: string }> = () => Promise.resolve();
  let claim: () => Promise<KavrenReviewSession> = () => Promise.resolve(storedSession({ holder: "desktop:me" }));
  let start: () => Promise<unknown> = () => Promise.resolve(null);
  const grades: GradeStore = {
    grade: (...a) => (calls.push(["grade", ...a]), grade()),
  };
  const sessions: SessionStore = {
    start: (...a) => (calls.push(["start", ...a]), start()),
    update: (...a) => (calls.push(["update", ...a]), Promise.resolve(null)),
    end: (...a) => (calls.push(["end", ...a]), Promise.resolve(null)),
    claim: (...a) => (calls.push(["claim", ...a]), claim()),
    heartbeat: (...a) => (calls.push(["heartbeat", ...a]), heartbeat()),
  };
  return {
    calls, grades, sessions,
    names: () => calls.map((c) => c[0]),
    onHeartbeat: (f: typeof heartbeat) => void (heartbeat = f),
    onGrade: (f: typeof grade) => void (grade = f),
    onClaim: (f: typeof claim) => void (claim = f),
    onStart: (f: typeof start) => void (start = f),
  };
}

function engineAt(iso = "2026-03-02T09:00:00.000Z", heartbeatMs?: number) {
  vi.useFakeTimers({ now: Date.parse(iso) });
  const stores = fakeStores();
  let n = 0;
  const engine = new ReviewEngine(stores.grades, stores.sessions, {
    surface: "desktop", holder: "desktop:me", newId: () => `id-${++n}`, heartbeatMs,
  });
  return { engine, ...stores };
}

describe("engine", () => {
  it.each(["me", "www:me", "desktop:", "desktopx:1"])("refuses the holder %s", (holder) => {
    const s = fakeStores();
    expect(() => new ReviewEngine(s.grades, s.sessions, { surface: "desktop", holder, newId: () => "x" }))
      .toThrow(`holder ${holder} is not a desktop:<id> holder`);
  });

  it("START issues start with the queue in order; the last answer issues end(drained)", async () => {
    const { engine, calls } = engineAt();
    engine.send({ type: "LOAD", cards: [card("a"), card("b")], pace });
    engine.start(5);
    expect(calls).toEqual([["start", {
      id: "id-1", startedAt: "2026-03-02T09:00:00.000Z", startedLocalDate: expect.stringMatching(/^\d{4}-\d\d-\d\d$/),
      utcOffsetMinutes: -new Date().getTimezoneOffset(), surface: "desktop", budgetMinutes: 5, plannedCards: 2,
      queueIds: ["a", "b"], holder: "desktop:me", updatedAt: "2026-03-02T09:00:00.000Z",
    }]]);
    engine.send({ type: "FLIP" });
    vi.advanceTimersByTime(4000);
    const graded = engine.gradeFlip(true);
    expect(calls[1]).toEqual(["grade", "a", true, { durationMs: 4000, mode: "flip", sessionId: "id-1" }]);
    expect(engine.getSnapshot().answered).toBe(1);
    await graded;
    engine.send({ type: "FLIP" });
    vi.advanceTimersByTime(1500);
    await engine.gradeFlip(false);
    expect(calls.slice(2)).toEqual([
      ["grade", "b", false, { durationMs: 1500, mode: "flip", sessionId: "id-1" }],
      ["end", "id-1", "drained", 5500, "2026-03-02T09:00:05.500Z"],
    ]);
  });

  it("START outside ready calls nothing and notifies no one", () => {
    const { engine, calls } = engineAt();
    const listener = vi.fn();
    engine.subscribe(listener);
    engine.start(5);
    expect(calls).toEqual([]);
    expect(listener).not.toHaveBeenCalled();
  });

  it("beats every 30 s after the previous beat ends, at once after a resume", async () => {
    const { engine, names, calls } = engineAt();
    engine.send({ type: "LOAD", cards, pace });
    engine.start(null);
    vi.advanceTimersByTime(29_999);
    expect(names()).toEqual(["start"]);
    vi.advanceTimersByTime(1);
    expect(calls[1]).toEqual(["heartbeat", "id-1", "desktop:me", 30_000]);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(names().filter((n) => n === "heartbeat")).toHaveLength(2);
    engine.send({ type: "PAUSE" });
    await vi.advanceTimersByTimeAsync(120_000);
    expect(names()).toEqual(["start", "heartbeat", "heartbeat", "update"]);
    engine.send({ type: "RESUME" });
    expect(names().at(-1)).toBe("heartbeat");
  });

  it("beats at the interval it is given", async () => {
    const { engine, names } = engineAt(undefined, 3000);
    engine.send({ type: "LOAD", cards, pace });
    engine.start(null);
    vi.advanceTimersByTime(2999);
    expect(names()).toEqual(["start"]);
    vi.advanceTimersByTime(1);
    expect(names()).toEqual(["start", "heartbeat"]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(names()).toEqual(["start", "heartbeat", "heartbeat"]);
    engine.send({ type: "PAUSE" });
    engine.send({ type: "RESUME" });
    await vi.advanceTimersByTimeAsync(2999);
    expect(names().filter((n) => n === "heartbeat")).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(names().filter((n) => n === "heartbeat")).toHaveLength(4);
  });

  it("taken_over pauses with elsewhere, writes the active time once and stops beating", async () => {
    const { engine, names, calls, onHeartbeat } = engineAt();
    onHeartbeat(() => Promise.resolve({ ok: false, holder: "www:phone" }));
    engine.send({ type: "LOAD", cards, pace });
    engine.start(5);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(engine.getSnapshot()).toMatchObject({ paused: "elsewhere", holder: "www:phone", activeMs: 30_000 });
    expect(calls.at(-1)).toEqual(["update", "id-1", { activeMs: 30_000, updatedAt: "2026-03-02T09:00:30.000Z" }]);
    await vi.advanceTimersByTimeAsync(300_000);
    expect(names()).toEqual(["start", "heartbeat", "update"]);
  });

  it("takes the session back: claims, rebuilds from the claimed session and beats at once", async () => {
    const { engine, names, calls, onHeartbeat, onClaim } = engineAt();
    onHeartbeat(() => Promise.resolve({ ok: false, holder: "extension:x" }));
    engine.send({ type: "LOAD", cards, pace });
    engine.start(5);
    await vi.advanceTimersByTimeAsync(30_000);
    onHeartbeat(() => Promise.resolve({ ok: true }));
    onClaim(() => Promise.resolve(storedSession({ id: "id-1", holder: "desktop:me", active_ms: 45_000, graded_card_ids: ["a"], answered: 1 })));
    await engine.takeBack();
    expect(calls.find((c) => c[0] === "claim")).toEqual(["claim", "id-1", "desktop:me", "2026-03-02T09:00:30.000Z"]);
    expect(engine.getSnapshot()).toMatchObject({ paused: null, holder: "desktop:me", activeMs: 45_000, answered: 1 });
    expect(ids(engine.getSnapshot().queue)).toEqual(["b", "c"]);
    expect(names().slice(-2)).toEqual(["claim", "heartbeat"]);
  });

  it("a failed take back rejects with the store's text and stays elsewhere", async () => {
    const { engine, onHeartbeat, onClaim } = engineAt();
    onHeartbeat(() => Promise.resolve({ ok: false, holder: "www:x" }));
    engine.send({ type: "LOAD", cards, pace });
    engine.start(5);
    await vi.advanceTimersByTimeAsync(30_000);
    onClaim(() => Promise.reject("offline"));
    await expect(engine.takeBack()).rejects.toBe("offline");
    expect(engine.getSnapshot().paused).toBe("elsewhere");
  });

  it("ended elsewhere completes without an end call", async () => {
    const { engine, names, onHeartbeat } = engineAt();
    onHeartbeat(() => Promise.resolve({ ok: false, ended: true }));
    engine.send({ type: "LOAD", cards, pace });
    engine.start(5);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(engine.getSnapshot()).toMatchObject({ status: "complete", endedBy: "elsewhere" });
    expect(names()).toEqual(["start", "heartbeat"]);
  });

  it("drops a heartbeat's answer once its session key has closed", async () => {
    const { engine, onHeartbeat } = engineAt();
    const answer = deferred<HeartbeatAnswer>();
    onHeartbeat(() => answer.promise);
    engine.send({ type: "LOAD", cards, pace });
    engine.start(5);
    vi.advanceTimersByTime(30_000);
    engine.send({ type: "RESET" });
    engine.send({ type: "LOAD", cards, pace });
    answer.resolve({ ok: false, holder: "www:x" });
    await settle();
    expect(engine.getSnapshot().status).toBe("ready");
  });

  it("a grade answer naming another holder takes the session over", async () => {
    const { engine, onGrade } = engineAt();
    onGrade(() => Promise.resolve({ holder: "www:x" }));
    engine.send({ type: "LOAD", cards, pace });
    engine.start(5);
    engine.send({ type: "FLIP" });
    await engine.gradeFlip(true);
    expect(engine.getSnapshot()).toMatchObject({ paused: "elsewhere", holder: "www:x" });
  });

  it("a failing grade rejects with the store's text; the answer stays counted and is not sent again", async () => {
    const { engine, names, onGrade } = engineAt();
    onGrade(() => Promise.reject("disk full"));
    engine.send({ type: "LOAD", cards, pace });
    engine.start(5);
    engine.send({ type: "FLIP" });
    await expect(engine.gradeFlip(true)).rejects.toBe("disk full");
    expect(engine.getSnapshot().answered).toBe(1);
    await expect(engine.gradeFlip(true)).resolves.toBeUndefined();
    await engine.settled();
    expect(names().filter((n) => n === "grade")).toHaveLength(1);
  });

  it("a failing session store is swallowed, wrapped as StoreFailed", async () => {
    const { engine, onStart } = engineAt();
    // An unhandled rejection would fail the run.
    onStart(() => Promise.reject("no store"));
    engine.send({ type: "LOAD", cards, pace });
    engine.start(5);
    await engine.settled();
    await settle();
    expect(engine.getSnapshot().status).toBe("reviewing");
    const e = new StoreFailed("no store");
    expect([e.cause, e.name]).toEqual(["no store", "StoreFailed"]);
  });

  it("typed answers: a retry is not graded, a verdict is graded at once and NEXT waits", async () => {
    const { engine, names, calls } = engineAt();
    engine.send({ type: "LOAD", cards, pace });
    engine.start(5);
    await engine.submitTyped("   ");
    await engine.submitTyped("雨");
    expect(engine.getSnapshot().retry).toEqual({ reason: "headword", count: 1 });
    vi.advanceTimersByTime(2000);
    await engine.submitTyped("rian");
    expect(engine.getSnapshot()).toMatchObject({ phase: "revealed", judgement: { verdict: "close", correct: true } });
    expect(calls.at(-1)).toEqual(["grade", "a", true, { durationMs: 2000, mode: "type", sessionId: "id-1" }]);
    // The judged card is graded already: a flip grade of it is refused.
    await engine.gradeFlip(false);
    engine.send({ type: "NEXT" });
    engine.send({ type: "NEXT" });
    expect(engine.getSnapshot()).toMatchObject({ answered: 1, correctCount: 1 });
    await engine.submitTyped("!!!");
    expect(engine.getSnapshot().judgement).toMatchObject({ verdict: "incorrect", answer: "" });
    expect(names().filter((n) => n === "grade")).toHaveLength(2);
  });

  it("EXTEND of a session resumed complete sends the own holder once", () => {
    const { engine, calls } = engineAt("2026-03-02T09:10:00.000Z");
    engine.resume(storedSession({ budget_minutes: 1, active_ms: 60_000 }), cards, pace);
    expect(calls.map((c) => c[0])).toEqual(["end"]);
    engine.send({ type: "EXTEND", minutes: 5 });
    expect(calls.at(-1)).toEqual(["update", "s1", {
      extendedMinutes: 5, activeMs: 60_000, holder: "desktop:me", updatedAt: "2026-03-02T09:10:00.000Z",
    }]);
    engine.send({ type: "FLIP" });
    engine.send({ type: "NEXT" });
    engine.send({ type: "FLIP" });
    vi.advanceTimersByTime(300_000);
    engine.send({ type: "NEXT" });
    engine.send({ type: "LOAD", cards: [card("z")], pace });
    engine.send({ type: "EXTEND", minutes: 5 });
    expect(calls.at(-1)![2]).not.toHaveProperty("holder");
  });

  it("resuming a session held elsewhere claims it", () => {
    const { engine, calls } = engineAt("2026-03-02T09:10:00.000Z");
    engine.resume(storedSession(), cards, pace);
    expect(calls).toEqual([["claim", "s1", "desktop:me", "2026-03-02T09:10:00.000Z"]]);
  });

  it("RESET during a session stops the heartbeat and calls nothing", async () => {
    const { engine, names } = engineAt();
    engine.send({ type: "LOAD", cards, pace });
    engine.start(5);
    engine.send({ type: "RESET" });
    await vi.advanceTimersByTimeAsync(120_000);
    expect(names()).toEqual(["start"]);
  });
});
