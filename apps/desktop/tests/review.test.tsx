import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { refuse, type Answer } from "../src/bridge/fake";
import type { KavrenCard } from "../src/bridge/types";
import { preferences } from "../src/prefs/store";
import { reviewEngine } from "../src/review/stores";
import { useReview } from "../src/screens/review/context";
import { clockText, holderSurface } from "../src/screens/review/StudyView";
import { deferred, settle } from "./helpers";
import { dueCard, renderPage } from "./page";
import { storedSession } from "./sessions";

const NOW = Date.parse("2026-03-02T09:00:00Z");
const two = { cards: [dueCard("a"), dueCard("b", "傘", "umbrella")], pace: { flip: 10, type: 10 } };

// The review screen with fake time, `cards` due, started with `budget`.
async function reviewing(budget: number | null, answers: Record<string, Answer> = {}, cards = two) {
  vi.useFakeTimers({ now: NOW, toFake: ["Date", "setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
  const page = await renderPage("/review", { list_cards_for_review: cards, ...answers });
  const engine = reviewEngine("install-1");
  act(() => engine.start(budget));
  await act(() => settle());
  return { ...page, engine };
}

const later = (ms: number) => act(() => vi.advanceTimersByTime(ms));
const enter = () => fireEvent.keyDown(document, { key: "Enter" });
const phase = () => screen.getByTestId("review-card").getAttribute("data-phase");

describe("review screen", () => {
  // The program tells of a sync's writes (its own pass, or the agent's):
  // the open screen reads the due list again, with no step of the user's.
  it.each(["db_changed", "cards_sync_completed"])("an open screen with nothing due shows a card that %s brought", async (event) => {
    const due = { cards: [] as KavrenCard[], pace: { flip: 10, type: 10 } };
    const { fake } = await renderPage("/review", { list_cards_for_review: () => due });
    expect(screen.getByText("No cards to review")).toBeTruthy();
    due.cards = [dueCard("a")];
    await act(async () => {
      fake.emit(event, event === "db_changed" ? null : {});
      await settle(20);
    });
    await waitFor(() => expect(screen.getByTestId("picker")).toBeTruthy());
    expect(screen.queryByText("No cards to review")).toBeNull();
  });

  it("shows No cards to review with nothing due", async () => {
    await renderPage("/review");
    expect(screen.getByText("No cards to review")).toBeTruthy();
  });

  it("the picker offers the presets, takes the answer mode and starts with Enter", async () => {
    const many = { cards: Array.from({ length: 100 }, (_, i) => dueCard(`c${i}`)), pace: { flip: 12, type: 12 } };
    const { fake } = await renderPage("/review", { list_cards_for_review: many });
    const lengths = screen.getByRole("radiogroup", { name: "Session length" });
    expect(lengths.textContent).toBe("Session length5 min≈ 25 cards15 min≈ 75 cardsAll100 cards");
    expect(screen.getByRole("button", { name: "Start 15 min" })).toBeTruthy();
    fireEvent.click(screen.getByRole("radio", { name: /Type mode/ }));
    expect(preferences().get().answerMode).toBe("type");
    enter();
    await act(() => settle());
    expect(reviewEngine("install-1").getSnapshot()).toMatchObject({ status: "reviewing", budgetMinutes: 15 });
    expect(fake.callsOf("start_review_session")).toHaveLength(1);
  });

  it("Enter within 250 ms of a new card does not flip it; later it does; a click always does", async () => {
    const { engine } = await reviewing(null);
    enter();
    expect(phase()).toBe("front");
    await later(250);
    enter();
    expect(phase()).toBe("revealed");
    fireEvent.keyDown(document, { key: "ArrowRight" });
    await act(() => settle());
    expect(engine.getSnapshot().answered).toBe(1);
    enter();
    expect(phase()).toBe("front");
    fireEvent.click(screen.getByRole("button", { name: "Show Answer" }), { detail: 1 });
    expect(phase()).toBe("revealed");
  });

  // Presses that belong to a field, an input method or a focused button.
  it.each([
    ["Enter in the title-bar search", () => screen.getByPlaceholderText("Search"), { key: "Enter" }],
    ["Enter that commits a composition", () => document.body, { key: "Enter", isComposing: true }],
    ["Enter with the input method's keyCode", () => document.body, { key: "Enter", keyCode: 229 }],
  ])("%s neither flips, grades nor takes back", async (_n, target, init) => {
    const { engine } = await reviewing(5);
    await later(300);
    fireEvent.keyDown(target(), init);
    expect(phase()).toBe("front");
    fireEvent.click(screen.getByRole("button", { name: "Show Answer" }), { detail: 1 });
    fireEvent.keyDown(target(), { ...init, key: "ArrowRight" });
    await act(() => settle());
    expect(engine.getSnapshot().answered).toBe(0);
    act(() => engine.send({ type: "TAKEN_OVER", holder: "www:x" }));
    fireEvent.keyDown(target(), init);
    await act(() => settle());
    expect(screen.getByText("Paused here")).toBeTruthy();
  });

  it("Enter on a focused +5 more min extends instead of going home", async () => {
    const { engine } = await reviewing(1);
    await later(61_000);
    fireEvent.click(screen.getByRole("button", { name: "Show Answer" }), { detail: 1 });
    fireEvent.click(screen.getByRole("button", { name: "I knew it" }));
    await act(() => settle());
    const more = screen.getByRole("button", { name: "+5 more min" });
    more.focus();
    fireEvent.keyDown(more, { key: "Enter" });
    await act(() => settle());
    expect(screen.getByTestId("completion")).toBeTruthy();
    fireEvent.click(more, { detail: 0 });
    await act(() => settle());
    expect(engine.getSnapshot()).toMatchObject({ status: "reviewing", budgetMinutes: 6 });
  });

  it("the source link on a card's back opens through the opener; its Japanese sentence is marked so", async () => {
    const withSource = { cards: [dueCard("a", "雨", "rain", {
      original_sentence: "雨が降った。", original_url: "https://www.example.com/a", original_page_title: "Weather",
    } as never)], pace: { flip: 10, type: 10 } };
    const { fake } = await reviewing(5, { "plugin:opener|open_url": null }, withSource);
    fireEvent.click(screen.getByRole("button", { name: "Show Answer" }), { detail: 1 });
    // The sentence the Japanese word was met in is marked Japanese too.
    expect(within(screen.getByTestId("card-context")).getByText("が降った。", { exact: false }).closest("p")!.getAttribute("lang")).toBe("ja");
    fireEvent.click(screen.getByText("Weather"));
    await act(() => settle());
    expect(fake.callsOf("plugin:opener|open_url")).toEqual([{ url: "https://www.example.com/a" }]);
  });

  it("the card's Japanese headword is marked as Japanese", async () => {
    await reviewing(5);
    expect(screen.getByTestId("headword").getAttribute("lang")).toBe("ja");
  });

  it("blur pauses with hidden and focus resumes; a user pause stays", async () => {
    const { fake, engine } = await reviewing(5);
    act(() => fake.emit("window_blur", null));
    expect(engine.getSnapshot().paused).toBe("hidden");
    expect(screen.getByText("Paused")).toBeTruthy();
    act(() => fake.emit("window_focus", null));
    expect(engine.getSnapshot().paused).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    act(() => fake.emit("window_blur", null));
    act(() => fake.emit("window_focus", null));
    expect(engine.getSnapshot().paused).toBe("user");
    fireEvent.click(screen.getAllByRole("button", { name: "Resume" })[0]!);
    expect(engine.getSnapshot().paused).toBeNull();
  });

  it("leaving pauses the session, coming back resumes it; leaving the result resets", async () => {
    const { router, engine } = await reviewing(5);
    await act(() => router.navigate({ to: "/home" }));
    expect(engine.getSnapshot().paused).toBe("hidden");
    await act(() => router.navigate({ to: "/review" }));
    expect(engine.getSnapshot().paused).toBeNull();
    act(() => engine.send({ type: "ENDED_ELSEWHERE" }));
    await act(() => router.navigate({ to: "/home" }));
    expect(engine.getSnapshot().status).not.toBe("complete");
  });

  it("the clock shows 0:00 once the budget is used, until the answer ends the session", async () => {
    await reviewing(1);
    expect(screen.getByTestId("remaining").textContent).toBe("1:00");
    await later(20_400);
    expect(screen.getByTestId("remaining").textContent).toBe("0:40");
    await later(60_000);
    expect(screen.getByTestId("remaining").textContent).toBe("0:00");
    expect(screen.getByTestId("headword").textContent).toBe("雨");
    fireEvent.click(screen.getByRole("button", { name: "Show Answer" }), { detail: 1 });
    fireEvent.click(screen.getByRole("button", { name: "I knew it" }));
    await act(() => settle());
    expect(screen.getByText("That's your 1 minutes.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "+5 more min" })).toBeTruthy();
  });

  it("an untimed session counts cards and never offers more minutes", async () => {
    await reviewing(null, {}, { cards: [dueCard("a")], pace: { flip: 10, type: 10 } });
    expect(screen.getByTestId("clock").textContent).toBe("1 / 1 card");
    fireEvent.click(screen.getByRole("button", { name: "Show Answer" }), { detail: 1 });
    fireEvent.click(screen.getByRole("button", { name: "I missed it" }));
    await act(() => settle());
    expect(screen.getByText("Review Complete")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "+5 more min" })).toBeNull();
    expect(screen.getByTestId("stats-tiles").textContent).toContain("Accuracy0%");
  });

  it.each([
    ["desktop:other", "You're reviewing on another desktop."],
    ["extension:abc", "You're reviewing in the extension."],
    ["www:abc", "You're reviewing on the web."],
    ["phone:abc", "You're reviewing on another device."],
    ["extension", "You're reviewing on another device."],
  ])("taken over by %s says %s", async (holder, line) => {
    const { engine } = await reviewing(5);
    act(() => engine.send({ type: "TAKEN_OVER", holder }));
    expect(screen.getByText("Paused here")).toBeTruthy();
    expect(screen.getByText(line)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Pause" })).toBeNull();
  });

  it("a failed take back says so and keeps the elsewhere panel", async () => {
    const { engine } = await reviewing(5, { update_review_session: refuse("offline") });
    act(() => engine.send({ type: "TAKEN_OVER", holder: "www:x" }));
    fireEvent.click(screen.getByRole("button", { name: "Resume" }));
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(screen.getByText("Could not resume here")).toBeTruthy();
    expect(screen.getByText("Paused here")).toBeTruthy();
  });

  // The note the other device stored while the session was held there: the
  // session's copy of the card is older than it.
  async function takenOverWhileTyping(draft: string) {
    const a = dueCard("a", "雨", "rain", { notes: "red" });
    const held = { ...a };
    const page = await reviewing(5, {
      show_card: () => held,
      update_review_session: storedSession({ queue_ids: ["a"], graded_card_ids: [], answered: 0, active_ms: 0 }),
      update_card: (args: Record<string, unknown>) => {
        const input = args.cardInput as { notes: string | null };
        return Object.assign(held, { notes: input.notes });
      },
    }, { cards: [a], pace: { flip: 10, type: 10 } });
    fireEvent.click(screen.getByRole("button", { name: "Show Answer" }), { detail: 1 });
    fireEvent.change(noteField(), { target: { value: draft } });
    act(() => page.engine.send({ type: "TAKEN_OVER", holder: "phone:x" }));
    held.notes = "green (changed on the phone)";
    await act(() => page.client.invalidateQueries());
    fireEvent.click(screen.getByRole("button", { name: "Resume" }));
    await act(() => vi.advanceTimersByTimeAsync(100));
    fireEvent.click(screen.getByRole("button", { name: "Show Answer" }), { detail: 1 });
    await act(() => settle());
    return page;
  }
  const noteField = () => screen.getByLabelText("Note") as HTMLTextAreaElement;

  it("after a take-back the card shows the note stored since, the draft beside it, and saves nothing over it", async () => {
    const { fake } = await takenOverWhileTyping("red, and sw");
    expect(noteField().value).toBe("green (changed on the phone)");
    expect(within(screen.getByTestId("offered-draft")).getByText("red, and sw")).toBeTruthy();
    expect(screen.queryByText("Not saved")).toBeNull();
    fireEvent.focus(noteField());
    fireEvent.blur(noteField());
    await act(() => settle());
    expect(fake.callsOf("update_card")).toEqual([]);
    // taken up, it is saved, and the saved note is what the field keeps
    fireEvent.click(screen.getByRole("button", { name: "Edit my draft" }));
    fireEvent.blur(noteField());
    await act(() => settle(20));
    expect(fake.callsOf("update_card")).toEqual([{ cardInput: { id: "a", notes: "red, and sw" }, over: "green (changed on the phone)" }]);
    expect(noteField().value).toBe("red, and sw");
    expect(screen.queryByText("Not saved")).toBeNull();
  });

  it("a note saved over a note changed in the store since is not written, and the draft is offered beside the stored note", async () => {
    const a = { ...dueCard("a"), notes: "red" };
    let stored = "red";
    const { fake } = await reviewing(5, {
      show_card: () => ({ ...a, notes: stored }),
      update_card: (args: Record<string, unknown>) => {
        if (args.over !== stored) return { ...a, notes: stored };
        stored = (args.cardInput as { notes: string }).notes;
        return { ...a, notes: stored };
      },
    }, { cards: [a], pace: { flip: 10, type: 10 } });
    fireEvent.click(screen.getByRole("button", { name: "Show Answer" }), { detail: 1 });
    await act(() => settle(20));
    fireEvent.change(noteField(), { target: { value: "red, and sweet" } });
    stored = "green (changed on the phone)";
    fireEvent.blur(noteField());
    await act(() => settle(20));
    expect(fake.callsOf("update_card")).toEqual([{ cardInput: { id: "a", notes: "red, and sweet" }, over: "red" }]);
    expect(stored).toBe("green (changed on the phone)");
    expect(noteField().value).toBe("green (changed on the phone)");
    expect(within(screen.getByTestId("offered-draft")).getByText("red, and sweet")).toBeTruthy();
  });

  it("text typed on while the note is being saved stays a draft of its own, never one offered beside the save", async () => {
    const a = dueCard("a");
    const held = deferred<KavrenCard>();
    const { fake } = await reviewing(5, { show_card: () => a, update_card: () => held.promise },
      { cards: [a], pace: { flip: 10, type: 10 } });
    fireEvent.click(screen.getByRole("button", { name: "Show Answer" }), { detail: 1 });
    fireEvent.change(noteField(), { target: { value: "blue" } });
    fireEvent.blur(noteField());
    fireEvent.focus(noteField());
    fireEvent.change(noteField(), { target: { value: "blue and more" } });
    await act(async () => {
      held.resolve({ ...a, notes: "blue" });
      await settle(20);
    });
    expect(screen.queryByTestId("offered-draft")).toBeNull();
    expect(noteField().readOnly).toBe(false);
    expect(noteField().value).toBe("blue and more");
    expect(screen.getByText("Not saved")).toBeTruthy();
    fake.answer("update_card", { ...a, notes: "blue and more" });
    fireEvent.blur(noteField());
    await act(() => settle(20));
    expect(fake.callsOf("update_card").map((c) => (c.cardInput as { notes: string }).notes)).toEqual(["blue", "blue and more"]);
  });

  it("a failing grade shows the error notice and moves on", async () => {
    const { engine } = await reviewing(5, { grade_card: refuse("database is locked") });
    fireEvent.click(screen.getByRole("button", { name: "Show Answer" }), { detail: 1 });
    fireEvent.click(screen.getByRole("button", { name: "I knew it" }));
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(screen.getByText("Could not save your answer")).toBeTruthy();
    expect(engine.getSnapshot().answered).toBe(1);
    expect(screen.getByTestId("headword").textContent).toBe("傘");
  });

  it("resumes a session left open today instead of showing the picker", async () => {
    vi.useFakeTimers({ now: NOW + 600_000, toFake: ["Date"] });
    const open = storedSession({
      holder: "desktop:install-1", queue_ids: ["a", "b"], graded_card_ids: ["a"], answered: 1,
      started_local_date: new Date(NOW).toLocaleDateString("sv"), utc_offset_minutes: -new Date(NOW).getTimezoneOffset(),
      last_activity_at: new Date(NOW).toISOString(),
    });
    await renderPage("/review", { list_cards_for_review: two, get_review_session: open });
    await act(() => settle(20));
    expect(reviewEngine("install-1").getSnapshot()).toMatchObject({ status: "reviewing", answered: 1 });
    expect(screen.getByTestId("headword").textContent).toBe("傘");
  });
});

describe("the session's figures", () => {
  // A guest's store: the session row as the page's writes leave it, and the
  // day's figures read from it as the program reads them.
  function guestStore() {
    let row: { active_ms: number; ended_by: string | null } = { active_ms: 0, ended_by: null };
    let graded = 0;
    const heldEnd = deferred<void>();
    const answers: Record<string, Answer> = {
      start_review_session: () => ({ ...storedSession({ active_ms: 0, answered: 0 }) }),
      update_review_session: async (a: Record<string, unknown>) => {
        const patch = a.patch as { active_ms?: number; ended_by?: string };
        if (patch.ended_by) await heldEnd.promise;
        row = { active_ms: Math.max(row.active_ms, patch.active_ms ?? 0), ended_by: patch.ended_by ?? row.ended_by };
        return storedSession({ active_ms: row.active_ms, ended_by: (row.ended_by ?? null) as never });
      },
      grade_card: () => {
        graded++;
        return {};
      },
      get_review_stats: () => ({
        day_streak: 1, days_learned: 1,
        today: { cards: graded, active_ms: row.active_ms, accuracy: graded ? 1 : null, best_streak: graded },
      }),
      heartbeat_review_session: { type: "offline" },
    };
    return { answers, releaseEnd: () => heldEnd.resolve() };
  }

  it("home shows the figures of the finished session's record, as the result did", async () => {
    const store = guestStore();
    vi.useFakeTimers({ now: NOW, toFake: ["Date", "setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    // from home, whose figures are cached
    const { router } = await renderPage("/home", { list_cards_for_review: { cards: [dueCard("a")], pace: { flip: 10, type: 10 } }, ...store.answers });
    await act(() => router.navigate({ to: "/review" }));
    act(() => reviewEngine("install-1").start(1));
    await act(() => settle());
    // a pause stores the time so far; a guest's heartbeats store none
    await later(30_000);
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    await act(() => settle());
    fireEvent.click(screen.getAllByRole("button", { name: "Resume" })[0]!);
    await later(50_000);
    fireEvent.click(screen.getByRole("button", { name: "Show Answer" }), { detail: 1 });
    fireEvent.click(screen.getByRole("button", { name: "I knew it" }));
    // the grade's refresh reads the record before the end is stored
    for (let i = 0; i < 10; i++) await later(20);
    for (let i = 0; i < 10; i++) await later(20);
    store.releaseEnd();
    for (let i = 0; i < 10; i++) await later(20);
    const perCard = () => screen.getByTestId("stats-tiles").querySelector('[data-stat="perCard"] dd')!.textContent;
    expect(perCard()).toBe("80.00s");
    fireEvent.click(within(screen.getByTestId("completion")).getAllByRole("button")[0]!);
    await act(() => settle(20));
    for (let i = 0; i < 10; i++) await later(20);
    expect(router.state.location.pathname).toBe("/home");
    expect(perCard()).toBe("80.00s");
    expect(screen.getByText("1 min Review Done")).toBeTruthy();
  });
});

describe("a session finished on another device", () => {
  const tile = (stat: string) =>
    screen.getByTestId("stats-tiles").querySelector(`[data-stat="${stat}"] dd`)!.textContent;

  it("shows the stored session's figures as its next read finds them, not this page's part", async () => {
    let engine: ReturnType<typeof reviewEngine> | null = null;
    const finished = () =>
      storedSession({
        id: engine!.getSnapshot().sessionId!, answered: 2, correct: 2, best_streak: 2, active_ms: 45_260,
        ended_at: "2026-03-02T09:01:00.000Z", ended_by: "drained",
      });
    ({ engine } = await reviewing(null, { get_review_session: finished, get_local_review_session: finished }));
    await later(28_330);
    fireEvent.click(screen.getByRole("button", { name: "Show Answer" }), { detail: 1 });
    fireEvent.click(screen.getByRole("button", { name: "I knew it" }));
    await act(() => settle());
    act(() => engine!.send({ type: "ENDED_ELSEWHERE" }));
    await act(() => settle());
    expect(screen.getByText("Finished on another device")).toBeTruthy();
    expect([tile("cards"), tile("accuracy"), tile("perCard"), tile("bestStreak")]).toEqual(["2", "100%", "22.63s", "2"]);
  });

  // Taken over from another device and finished here: this page counted its
  // own part of the time, the store holds the whole session's.
  it("a session finished here after a hand-over shows the stored session's figures, the other device's time included", async () => {
    vi.useFakeTimers({ now: NOW + 600_000, toFake: ["Date", "setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const base = {
      queue_ids: ["a", "b"], graded_card_ids: ["a"], answered: 1, correct: 1, streak: 1, best_streak: 1, active_ms: 20_000,
      started_local_date: new Date(NOW).toLocaleDateString("sv"), utc_offset_minutes: -new Date(NOW).getTimezoneOffset(),
      last_activity_at: new Date(NOW).toISOString(),
    };
    let session = storedSession({ ...base, holder: "desktop:install-1" });
    const read = () => session;
    await renderPage("/review", {
      list_cards_for_review: two, get_review_session: read, get_local_review_session: read,
      update_review_session: (a: Record<string, unknown>) => {
        const patch = a.patch as { ended_by?: string };
        // the other device's heartbeats had stored 40 s by the end
        if (patch.ended_by) session = { ...session, answered: 2, correct: 2, streak: 2, best_streak: 2, active_ms: 40_000, ended_by: patch.ended_by, ended_at: new Date().toISOString(), graded_card_ids: ["a", "b"] };
        return session;
      },
    });
    await act(() => settle(20));
    expect(reviewEngine("install-1").getSnapshot()).toMatchObject({ status: "reviewing", answered: 1 });
    await later(4_000);
    fireEvent.click(screen.getByRole("button", { name: "Show Answer" }), { detail: 1 });
    fireEvent.click(screen.getByRole("button", { name: "I knew it" }));
    for (let i = 0; i < 10; i++) await later(20);
    expect(screen.getByTestId("completion").getAttribute("data-ended-by")).toBe("drained");
    expect([tile("cards"), tile("accuracy"), tile("perCard")]).toEqual(["2", "100%", "20.00s"]);
  });

  it("says it was finished elsewhere when the read no longer offers it", async () => {
    const { engine } = await reviewing(null, { get_review_session: null, get_local_review_session: null });
    act(() => engine.send({ type: "ENDED_ELSEWHERE" }));
    await act(() => settle());
    expect(screen.getByText("Finished on another device")).toBeTruthy();
    expect(screen.queryByTestId("stats-tiles")).toBeNull();
  });
});

describe("type cards", () => {
  const typed = async (cards = two) => {
    const page = await reviewing(5, {}, cards);
    act(() => preferences().set("answerMode", "type"));
    return page;
  };
  const field = () => screen.getByPlaceholderText("EN meaning") as HTMLInputElement;
  const type = (text: string) => fireEvent.change(field(), { target: { value: text } });
  const submit = () => fireEvent.submit(field().form!);

  it("blanks keep submit disabled; a retry keeps the text and says why, each time", async () => {
    const { fake } = await typed();
    const button = () => screen.getByRole("button", { name: "Submit" }) as HTMLButtonElement;
    type("   ");
    expect(button().disabled).toBe(true);
    type("雨");
    expect(button().disabled).toBe(false);
    submit();
    expect(screen.getByRole("alert").textContent).toBe("That's the word itself. Type its meaning.");
    type("あめ");
    submit();
    expect(screen.getByRole("alert").textContent).toBe("Answer in English");
    expect(field().value).toBe("あめ");
    expect(fake.callsOf("grade_card")).toEqual([]);
  });

  it.each([
    ["rain", "correct", "Correct"],
    ["rian", "close", "Close: check your spelling"],
    ["snow", "incorrect", "Try Again"],
  ])("%s is %s", async (text, verdict, badge) => {
    const { fake } = await typed();
    type(text);
    submit();
    await act(() => settle());
    expect(screen.getByTestId("verdict").getAttribute("data-verdict")).toBe(verdict);
    expect(screen.getByTestId("verdict").textContent).toBe(badge);
    expect(field().readOnly).toBe(true);
    expect(fake.callsOf("grade_card")).toHaveLength(1);
    enter();
    submit();
    expect(screen.getByTestId("headword").textContent).toBe("傘");
    expect(field().value).toBe("");
  });

  it("a half-typed answer outlives a pause and leaving the screen, but not its card", async () => {
    const { fake, engine, router } = await typed();
    type("ra");
    act(() => fake.emit("window_blur", null));
    expect(screen.queryByPlaceholderText("EN meaning")).toBeNull();
    act(() => fake.emit("window_focus", null));
    expect(field().value).toBe("ra");
    await act(() => router.navigate({ to: "/home" }));
    await act(() => router.navigate({ to: "/review" }));
    await act(() => settle());
    expect(field().value).toBe("ra");
    type("rain");
    submit();
    await act(() => settle());
    enter();
    expect(screen.getByTestId("headword").textContent).toBe("傘");
    expect(field().value).toBe("");
    expect(engine.getSnapshot().answered).toBe(1);
  });

  it("switching the mode on a revealed card grades it once; the new mode starts with the next card", async () => {
    const { fake, engine } = await typed();
    type("rain");
    submit();
    await act(() => settle());
    fireEvent.click(screen.getByRole("button", { name: "Flip cards" }));
    expect(screen.getByTestId("review-card").getAttribute("data-mode")).toBe("type");
    fireEvent.keyDown(document, { key: "ArrowLeft" });
    enter();
    await act(() => settle());
    expect(fake.callsOf("grade_card")).toHaveLength(1);
    expect(engine.getSnapshot()).toMatchObject({ answered: 1, correctCount: 1 });
    expect(screen.getByTestId("review-card").getAttribute("data-mode")).toBe("flip");

    await later(300);
    enter();
    expect(phase()).toBe("revealed");
    act(() => preferences().set("answerMode", "type"));
    expect(screen.getByTestId("review-card").getAttribute("data-mode")).toBe("flip");
    fireEvent.keyDown(document, { key: "ArrowRight" });
    await act(() => settle());
    expect(fake.callsOf("grade_card").map((c) => (c as { correct: boolean }).correct)).toEqual([true, true]);
    expect(engine.getSnapshot()).toMatchObject({ answered: 2, correctCount: 2 });
  });

  it("a card in its own language is a flip card with its switches disabled", async () => {
    await typed({ cards: [dueCard("m", "rain", "rain", { lang: "eng", target_lang: "eng" })], pace: { flip: 1, type: 1 } });
    expect(screen.getByTestId("review-card").getAttribute("data-mode")).toBe("flip");
    expect((screen.getByRole("button", { name: "Type answers" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("card options", () => {
  it("marking the last card known ends the session as drained; a failure keeps it", async () => {
    const { engine, fake } = await reviewing(5, { set_cards_status: refuse("nope") }, { cards: [dueCard("a")], pace: { flip: 1, type: 1 } });
    fireEvent.click(screen.getByRole("button", { name: "Options" }));
    fireEvent.click(screen.getByRole("button", { name: "Mark as Known" }));
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(screen.getByText("Could not update the card")).toBeTruthy();
    expect(engine.getSnapshot().status).toBe("reviewing");
    fake.answer("set_cards_status", []);
    fireEvent.click(screen.getByRole("button", { name: "Mark as Known" }));
    await act(() => settle(20));
    expect(engine.getSnapshot()).toMatchObject({ status: "complete", endedBy: "drained" });
    expect(fake.callsOf("set_cards_status").at(-1)).toEqual({ cardIds: ["a"], status: "known" });
  });
});

describe("review screen helpers", () => {
  it("reads the holder's surface and formats the clock", () => {
    expect(["www:1", "desktop:1", "extension:1", "phone:1", null].map(holderSurface)).toEqual(["www", "desktop", "extension", null, null]);
    expect([clockText(61_999), clockText(599_000), clockText(-5)]).toEqual(["1:01", "9:59", "0:00"]);
  });

  it("useReview outside its provider fails with its message", () => {
    const Probe = () => {
      useReview();
      return null;
    };
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => render(<Probe />)).toThrow("useReview must be used within ReviewProvider");
  });
});

export type { KavrenCard };
