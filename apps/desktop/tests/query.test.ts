import { describe, expect, it, vi } from "vitest";
import { focusManager, QueryObserver, type QueryClient } from "@tanstack/react-query";
import { refuse } from "../src/bridge/fake";
import { createQueryClient, invalidateActive, invalidateAll, invalidateAllPaced } from "../src/query/client";
import { emptyEntryPage, queries } from "../src/query/queries";
import { createSyncStatusStore, initialSyncStatus } from "../src/query/syncStatus";
import { afterSuccess } from "../src/query/triggers";
import { deferred, freshShell, settle } from "./helpers";

const answers = {
  list_dictionaries: [{ key: "eng", lang_alpha: "eng", lang_beta: "eng" }],
  get_account: null,
  count_cards: { learning: 1, later: 0, known: 0 },
  get_review_stats: {},
  paginate_cards: { entries: [], next_cursor: null },
  list_cards_for_review: { cards: [], pace: { flip: 10, type: 10 }, last_reviewed_at: null },
  sync_dictionaries: null,
};

// A cache holding five answers, two of them on screen.
async function seeded() {
  const fake = freshShell(answers);
  const client = createQueryClient();
  await Promise.all([
    client.fetchQuery(queries.listDictionaries()),
    client.fetchQuery(queries.getAccount()),
    client.fetchQuery(queries.countCards()),
    client.fetchQuery(queries.getReviewStats()),
    client.fetchInfiniteQuery(queries.paginateCards("learning", "")),
  ]);
  const ends = [
    new QueryObserver(client, queries.getAccount()).subscribe(() => undefined),
    new QueryObserver(client, queries.countCards()).subscribe(() => undefined),
  ];
  await settle(20);
  fake.clearCalls();
  return { fake, client, end: () => ends.forEach((e) => e()) };
}

const invalidated = (client: QueryClient) =>
  client.getQueryCache().findAll().filter((q) => q.state.isInvalidated).map((q) => String(q.queryKey[0])).sort();

describe("invalidation triggers", () => {
  // trigger, commands fetched again, queries left stale until next observed
  const table: [string, (c: QueryClient) => Promise<unknown> | void, string[], string[]][] = [
    ["invalidateAll", (c) => invalidateAll(c), ["count_cards", "get_account", "get_review_stats", "list_dictionaries", "paginate_cards"], []],
    ["invalidateActive", (c) => invalidateActive([], c), ["count_cards", "get_account"], ["get_review_stats", "list_dictionaries", "paginate_cards"]],
    ["db_changed / cards_sync_completed", (c) => afterSuccess.dataChanged(c), ["count_cards", "get_account"], ["get_review_stats", "list_dictionaries", "paginate_cards"]],
    ["login_complete", (c) => afterSuccess.loginComplete(c), ["count_cards", "get_account", "get_review_stats", "list_dictionaries", "paginate_cards"], []],
    ["submit_login_code", (c) => afterSuccess.submitLoginCode(c), ["count_cards", "get_account", "get_review_stats", "list_dictionaries", "paginate_cards"], []],
    ["logout", (c) => afterSuccess.logout(c), ["count_cards", "get_account", "get_review_stats", "list_dictionaries", "paginate_cards"], []],
    ["grade_card", (c) => afterSuccess.gradeCard(c), ["count_cards", "get_account", "get_review_stats", "list_dictionaries", "paginate_cards"], []],
    ["create_card", (c) => afterSuccess.createCard(c), ["count_cards", "get_account", "get_review_stats", "list_dictionaries", "paginate_cards"], []],
    ["card operations", (c) => afterSuccess.cardsChanged(c), ["get_account"], ["get_review_stats", "list_dictionaries"]],
    ["enable_dictionary", (c) => afterSuccess.enableDictionary(c), ["count_cards", "get_account", "get_review_stats", "list_dictionaries", "paginate_cards", "sync_dictionaries"], []],
    ["dismiss_onboarding", (c) => afterSuccess.dismissOnboarding(c), ["count_cards", "get_account", "get_review_stats", "list_dictionaries", "paginate_cards"], []],
    ["fetch_and_update_account", (c) => afterSuccess.fetchAndUpdateAccount(c), ["get_account"], []],
  ];
  it.each(table)("%s", async (_name, trigger, fetched, leftStale) => {
    const { fake, client, end } = await seeded();
    await trigger(client);
    await settle(20);
    expect([...new Set(fake.calls.map((c) => c.cmd))].sort()).toEqual(fetched);
    expect(invalidated(client)).toEqual(leftStale);
    end();
  });

  it("invalidateAll resolves when a fetch fails", async () => {
    const { fake, client, end } = await seeded();
    fake.answer("get_review_stats", refuse("locked"));
    await expect(invalidateAll(client)).resolves.toBeUndefined();
    end();
  });

  it("fetches an invalidated unobserved query when it is next ensured", async () => {
    const { fake, client, end } = await seeded();
    await invalidateActive([], client);
    await client.ensureQueryData({ ...queries.getReviewStats(), revalidateIfStale: true });
    await settle(20);
    expect(fake.callsOf("get_review_stats")).toHaveLength(1);
    end();
  });

  it("sets lang to the first remaining dictionary after one is disabled", async () => {
    const { fake, client, end } = await seeded();
    const { preferences } = await import("../src/prefs/store");
    preferences().set("lang", "jpn");
    fake.answer("list_dictionaries", [{ key: "eng-jpn", lang_alpha: "eng", lang_beta: "jpn" }, { key: "jpn" }]);
    await afterSuccess.disableDictionary(client);
    expect(preferences().get().lang).toBe("eng-jpn");
    end();
  });
});

describe("the refetch after a grade", () => {
  // Every answer held until released; the most fetches in flight at once.
  function held(fake: Awaited<ReturnType<typeof seeded>>["fake"]) {
    const waiting: (() => void)[] = [];
    // Answers every call held so far.
    const releaseAll = () => waiting.splice(0).forEach((release) => release());
    const state = { inFlight: 0, most: 0, waiting, releaseAll };
    for (const [cmd, value] of Object.entries(answers)) {
      fake.answer(cmd, () => {
        state.most = Math.max(state.most, ++state.inFlight);
        const d = deferred<unknown>();
        waiting.push(() => {
          state.inFlight--;
          d.resolve(value);
        });
        return d.promise;
      });
    }
    return state;
  }

  // Frames drawn only when the test says so.
  function frames() {
    const due: (() => void)[] = [];
    return {
      frame: () => new Promise<void>((resolve) => due.push(resolve)),
      draw: async () => {
        await settle(20);
        for (const resolve of due.splice(0)) resolve();
        await settle(20);
      },
    };
  }

  const fetched = (fake: Awaited<ReturnType<typeof seeded>>["fake"]) => fake.calls.map((c) => c.cmd).sort();

  it("waits for the next frame, then fetches every cached query, the observed first, two at a time", async () => {
    const { fake, client, end } = await seeded();
    const frameRequests: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => frameRequests.push(cb));
    const answersHeld = held(fake);
    const done = afterSuccess.gradeCard(client);
    await settle(20);
    expect(fake.calls).toEqual([]);
    expect(invalidated(client)).toHaveLength(5);
    // Not in the frame's own callbacks, before it is drawn: in a task after it.
    frameRequests.shift()!(0);
    await settle(20);
    expect(fake.calls).toEqual([]);
    await new Promise((r) => setTimeout(r, 5));
    await settle(20);
    expect(fetched(fake)).toEqual(["count_cards", "get_account"]);
    let ended = false;
    void done.then(() => (ended = true));
    for (let i = 0; i < 20 && !ended; i++) {
      answersHeld.waiting.shift()?.();
      for (const cb of frameRequests.splice(0)) cb(0);
      await new Promise((r) => setTimeout(r, 1));
      await settle(20);
    }
    expect(ended).toBe(true);
    expect(fetched(fake)).toEqual(["count_cards", "get_account", "get_review_stats", "list_dictionaries", "paginate_cards"]);
    expect(answersHeld.most).toBe(2);
    expect(invalidated(client)).toEqual([]);
    vi.unstubAllGlobals();
    end();
  });

  it("fetches the unobserved queries one a frame, after the observed ones", async () => {
    const { fake, client, end } = await seeded();
    const answersHeld = held(fake);
    const { frame, draw } = frames();
    const done = invalidateAllPaced(client, frame);
    await draw();
    expect(fetched(fake)).toEqual(["count_cards", "get_account"]);
    answersHeld.releaseAll();
    await settle(20);
    // One of the three others, and no second before the next frame.
    expect(fake.calls).toHaveLength(3);
    answersHeld.releaseAll();
    await settle(20);
    expect(fake.calls).toHaveLength(3);
    for (let calls = 4; calls <= 5; calls++) {
      await draw();
      expect(fake.calls).toHaveLength(calls);
      answersHeld.releaseAll();
      await settle(20);
    }
    await draw();
    await done;
    expect(answersHeld.most).toBe(2);
    end();
  });

  it("a grade while the refetch runs starts its queue again instead of a second refetch beside it", async () => {
    const { fake, client, end } = await seeded();
    const answersHeld = held(fake);
    const { frame, draw } = frames();
    const first = invalidateAllPaced(client, frame);
    await draw();
    answersHeld.releaseAll();
    await settle(20);
    expect(fake.calls).toHaveLength(3);
    // The second grade: once its card is drawn, the observed ones again.
    fake.clearCalls();
    const second = invalidateAllPaced(client, frame);
    await draw();
    answersHeld.releaseAll();
    await settle(20);
    expect(fetched(fake).slice(0, 2)).toEqual(["count_cards", "get_account"]);
    for (let i = 0; i < 10 && answersHeld.waiting.length + fake.calls.length > 0; i++) {
      answersHeld.releaseAll();
      await draw();
    }
    await Promise.all([first, second]);
    // Each query once after the second grade; never more than two at a time.
    expect(fetched(fake)).toEqual(["count_cards", "get_account", "get_review_stats", "list_dictionaries", "paginate_cards"]);
    expect(answersHeld.most).toBe(2);
    expect(invalidated(client)).toEqual([]);
    end();
  });
});

describe("cached search pages", () => {
  it("are dropped a minute after no screen shows them; other answers stay", async () => {
    vi.useFakeTimers();
    const fake = freshShell({ ...answers, paginate_entries: { entries: [], next_page: null, suggestions: [] } });
    const client = createQueryClient();
    await client.fetchQuery(queries.countCards());
    const end = new QueryObserver(client, queries.paginateEntries("eng", "rain", client)).subscribe(() => undefined);
    await vi.advanceTimersByTimeAsync(10);
    expect(fake.callsOf("paginate_entries")).toHaveLength(1);
    end();
    const cached = () => client.getQueryCache().findAll().map((q) => String(q.queryKey[0])).sort();
    await vi.advanceTimersByTimeAsync(59_000);
    expect(cached()).toEqual(["count_cards", "paginate_entries"]);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(cached()).toEqual(["count_cards"]);
    vi.useRealTimers();
  });
});

describe("dictionary search", () => {
  it("makes no call for an empty search", async () => {
    const fake = freshShell();
    const client = createQueryClient();
    await expect(client.fetchQuery(queries.paginateEntries("eng", "", client))).resolves.toEqual(emptyEntryPage);
    expect(fake.calls).toEqual([]);
  });

  it("sends refresh false on the first fetch and true when fetched again", async () => {
    const fake = freshShell({ paginate_entries: { entries: [], next_page: null, suggestions: [] } });
    const client = createQueryClient();
    const end = new QueryObserver(client, queries.paginateEntries("eng-jpn", "rain", client)).subscribe(() => undefined);
    await settle(20);
    await invalidateActive([], client);
    await settle(20);
    expect(fake.callsOf("paginate_entries")).toEqual([
      { lang: "eng-jpn", q: "rain", refresh: false },
      { lang: "eng-jpn", q: "rain", refresh: true },
    ]);
    end();
  });
});

describe("card pages", () => {
  it("asks for the first page with q null and 50 a page, and stops at a null cursor", async () => {
    const fake = freshShell({
      paginate_cards: (a: Record<string, unknown>) =>
        a.after === null ? { entries: [{ id: "1" }], next_cursor: { id: "1" } } : { entries: [{ id: "2" }], next_cursor: null },
    });
    const client = createQueryClient();
    const first = await client.fetchInfiniteQuery(queries.paginateCards("learning", ""));
    expect(fake.callsOf("paginate_cards")).toEqual([{ q: null, status: "learning", after: null, perPage: 50 }]);
    const opts = queries.paginateCards("learning", "");
    const next = opts.getNextPageParam(first.pages[0]!, first.pages, null, [null]);
    expect(next).toEqual({ id: "1" });
    expect(opts.getNextPageParam({ entries: [], next_cursor: null }, [], null, [])).toBeUndefined();
  });
});

describe("due list refresh", () => {
  it("runs every 60 s only while the window has focus, and at once on focus", async () => {
    vi.useFakeTimers();
    const fake = freshShell(answers);
    const client = createQueryClient();
    client.mount();
    focusManager.setFocused(true);
    const end = new QueryObserver(client, queries.listCardsForReview()).subscribe(() => undefined);
    await vi.advanceTimersByTimeAsync(10);
    expect(fake.callsOf("list_cards_for_review")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fake.callsOf("list_cards_for_review")).toHaveLength(2);
    focusManager.setFocused(false);
    await vi.advanceTimersByTimeAsync(180_000);
    expect(fake.callsOf("list_cards_for_review")).toHaveLength(2);
    focusManager.setFocused(true);
    await vi.advanceTimersByTimeAsync(10);
    expect(fake.callsOf("list_cards_for_review")).toHaveLength(3);
    end();
    client.unmount();
    focusManager.setFocused(undefined);
  });
});

describe("SyncStatusStore", () => {
  const provisioned = { ...initialSyncStatus, phase: "downloading", downloaded_mb: 3, total_mb: 10 };

  it("keeps an event that arrived before the start-up answer", async () => {
    const answer = deferred<unknown>();
    freshShell({ get_dictionary_sync_status: () => answer.promise });
    const s = createSyncStatusStore(() => undefined);
    const loading = s.loadAtStart();
    s.onEvent(provisioned);
    answer.resolve({ ...initialSyncStatus, provisioned: false });
    await loading;
    expect(s.get()).toEqual(provisioned);
  });

  it("stores the start-up answer when no event came, and ignores a failure", async () => {
    freshShell({ get_dictionary_sync_status: { ...initialSyncStatus, provisioned: false } });
    const s = createSyncStatusStore(() => undefined);
    await s.loadAtStart();
    expect(s.get().provisioned).toBe(false);
    freshShell({ get_dictionary_sync_status: refuse("no") });
    const t = createSyncStatusStore(() => undefined);
    await t.loadAtStart();
    expect(t.get()).toEqual(initialSyncStatus);
  });

  it("invalidates only when the dictionary becomes provisioned", async () => {
    freshShell({ get_dictionary_sync_status: { ...initialSyncStatus, provisioned: false } });
    const invalidate = vi.fn();
    const s = createSyncStatusStore(invalidate);
    s.onEvent({ ...initialSyncStatus, provisioned: true });
    expect(invalidate).not.toHaveBeenCalled();
    await s.loadAtStart();
    s.onEvent({ ...initialSyncStatus, provisioned: false, phase: "downloading" });
    s.onEvent({ ...initialSyncStatus, provisioned: true });
    s.onEvent({ ...initialSyncStatus, provisioned: true });
    expect(invalidate).toHaveBeenCalledTimes(1);
  });
});
