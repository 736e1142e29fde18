import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { IntlProvider } from "use-intl";
import { english } from "../src/i18n/catalogue";
import { createQueryClient } from "../src/query/client";
import { queries } from "../src/query/queries";
import { Calendar } from "../src/screens/home/HomeScreen";
import type { KavrenReviewSession } from "../src/bridge/types";
import { reviewEngine } from "../src/review/stores";
import { calendarWeeks, calendarYears, colourStep } from "../src/screens/home/calendar";
import { extendableFromHome, sessionReadout, todayReviewState } from "../src/screens/home/today";
import { storedSession } from "./sessions";
import { deferred, settle } from "./helpers";
import { dueCard, renderPage } from "./page";
import { gloss, pron, sense } from "./fixtures/entries";

const session = (f: Partial<KavrenReviewSession> = {}) => storedSession({ holder: "desktop:install-1", ...f });

describe("today's review state", () => {
  it.each<[string, KavrenReviewSession | null, number, number, string]>([
    ["an answered open session", session(), 5, 3, "in_progress"],
    ["an open session without answers", session({ answered: 0 }), 0, 3, "not_started"],
    ["an expired open session", session({ expired: true }), 0, 3, "not_started"],
    ["an ended session, answers today", session({ ended_at: "2026-03-02T09:30:00Z" }), 4, 3, "complete"],
    ["answers today beat due cards", null, 1, 30, "complete"],
    ["due cards only", null, 0, 1, "not_started"],
    ["nothing", null, 0, 0, "no_cards_due"],
  ])("%s", (_n, s, answered, due, want) => {
    expect(todayReviewState(s, answered, due)).toBe(want);
  });

  it("extends from home only a session the timer ended that has not expired", () => {
    const ended = { ended_at: "2026-03-02T09:30:00Z" };
    expect(extendableFromHome(session({ ...ended, ended_by: "timer" }))).toBe(true);
    expect(extendableFromHome(session({ ...ended, ended_by: "drained" }))).toBe(false);
    expect(extendableFromHome(session({ ...ended, ended_by: "timer", expired: true }))).toBe(false);
    expect(extendableFromHome(session())).toBe(false);
    expect(extendableFromHome(null)).toBe(false);
  });

  it("reads a session out in minutes or cards", () => {
    expect(sessionReadout(session({ budget_minutes: 5, extended_minutes: 5, active_ms: 599_999 }))).toEqual({ kind: "time", budget: 10, elapsed: 9 });
    expect(sessionReadout(session({ budget_minutes: 5, active_ms: 900_000 }))).toEqual({ kind: "time", budget: 5, elapsed: 5 });
    // the card it resumes on, numbered as the review screen numbers it
    expect(sessionReadout(session({ budget_minutes: null, answered: 6, planned_cards: 25 }))).toEqual({ kind: "cards", current: 7, total: 25 });
    expect(sessionReadout(session({ budget_minutes: null, answered: 6, planned_cards: 25 }), 20)).toEqual({ kind: "cards", current: 7, total: 26 });
    expect(sessionReadout(session({ budget_minutes: null, answered: 3, planned_cards: 3 }), 0)).toEqual({ kind: "cards", current: 3, total: 3 });
  });
});

describe("calendar", () => {
  const shape = (year: number, today: string, days: { date: string; count: number }[]) =>
    calendarWeeks(year, today, days).map((w) => w.days.map((d) => (d === null ? "." : String(d.step))).join(""));

  it("2024 starts on a Monday: the first week has no blanks; the year ends on 31 December", () => {
    const weeks = calendarWeeks(2024, "2025-06-01", []);
    expect(weeks[0]!.days.every((d) => d !== null)).toBe(true);
    expect(weeks.at(-1)!.days.map((d) => d?.date ?? null)).toEqual(["2024-12-30", "2024-12-31", null, null, null, null, null]);
    expect(weeks).toHaveLength(53);
  });

  it("the current year ends with today, later days blank", () => {
    // 1 January 2026 is a Thursday.
    expect(shape(2026, "2026-01-06", [])).toEqual(["...0000", "00....."]);
  });

  it("notes the week holding each month's first day", () => {
    const weeks = calendarWeeks(2026, "2026-03-02", []);
    expect(weeks.flatMap((w, i) => (w.monthStart ? [[i, w.monthStart.month, w.monthStart.day]] : []))).toEqual([[0, 0, 3], [4, 1, 6], [8, 2, 6]]);
  });

  it("colour steps are relative to the busiest day of the year shown", () => {
    const days = [
      { date: "2025-12-31", count: 500 },
      { date: "2026-01-01", count: 100 },
      { date: "2026-01-02", count: 1 },
      { date: "2026-01-03", count: 50 },
      { date: "2026-01-04", count: 75 },
    ];
    expect(shape(2026, "2026-01-05", days)).toEqual(["...4123", "0......"]);
    expect(shape(2026, "2026-01-02", [{ date: "2026-01-02", count: 1 }])).toEqual(["...04.."]);
    expect([colourStep(0, 0), colourStep(1, 1), colourStep(25, 100), colourStep(26, 100)]).toEqual([0, 4, 1, 2]);
  });

  it("the years run from the first reviewed day's to today's", () => {
    expect(calendarYears([{ date: "2023-05-01" }], "2026-03-02")).toEqual({ first: 2023, last: 2026 });
    expect(calendarYears([], "2026-03-02")).toEqual({ first: 2026, last: 2026 });
  });

  it("switches years within bounds and labels each day", async () => {
    // The panel alone: a whole year of days is slow to draw in a test DOM.
    const client = createQueryClient();
    client.setQueryData(queries.getReviewCalendar().queryKey, {
      today: "2026-03-02", days: [{ date: "2025-07-04", count: 2 }, { date: "2026-03-01", count: 1 }],
    });
    render(
      <QueryClientProvider client={client}>
        <IntlProvider locale="en" messages={english} timeZone="UTC"><Calendar /></IntlProvider>
      </QueryClientProvider>,
    );
    // Plain selectors: the grid holds hundreds of labelled days.
    const labelled = (label: string) => document.querySelector(`[aria-label="${label}"]`) as HTMLElement | null;
    const year = () => document.querySelector('[data-testid="calendar-year"]')!.textContent;
    expect(year()).toBe("2026");
    expect((labelled("Next year") as HTMLButtonElement).disabled).toBe(true);
    // The days follow the panel's first frame.
    expect(document.querySelector("[data-week]")).toBeNull();
    await waitFor(() => expect(labelled("1 card reviewed on Mar 1")).not.toBeNull());
    fireEvent.click(labelled("Previous year")!);
    expect(year()).toBe("2025");
    expect((labelled("Previous year") as HTMLButtonElement).disabled).toBe(true);
    expect(labelled("2 cards reviewed on Jul 4")!.getAttribute("data-step")).toBe("4");
    const blank = document.querySelectorAll('[data-step="0"]');
    expect(blank.length).toBe(364);
    expect(blank[0]!.getAttribute("aria-label")).toBe("No cards reviewed on Jan 1");
  });
});

describe("home screen", () => {
  const due = { cards: [dueCard("a"), dueCard("b", "食べる", "to eat", { pronunciations: [{ homograph: 1, reading: "たべる", ipa: null, sounds: [] }] })], pace: { flip: 10, type: 10 } };

  it("shows the tiles, and a start link with the first due card", async () => {
    await renderPage("/home", {
      list_cards_for_review: due,
      get_review_stats: { day_streak: 3, days_learned: 9, today: { cards: 0, active_ms: 0, accuracy: null, best_streak: 0 } },
      count_cards: { learning: 2, later: 1, known: 4 },
    });
    const tile = (name: string) => document.querySelector(`[data-tile="${name}"]`)!.textContent;
    expect([tile("Day Streak"), tile("Days Learned"), tile("Words Saved")]).toEqual(["Day Streak3", "Days Learned9", "Words Saved7"]);
    expect(document.querySelector("[data-today]")!.getAttribute("data-today")).toBe("not_started");
    expect(screen.getByTestId("card-preview").textContent).toBe("雨あめ");
    expect(screen.getByRole("link", { name: "Start" }).getAttribute("href")).toBe("/review");
  });

  it("a preset sends RESET, LOAD, then start, and opens the review screen", async () => {
    const { router, fake } = await renderPage("/home", {
      list_cards_for_review: due,
      get_review_stats: { day_streak: 1, days_learned: 1, today: { cards: 4, active_ms: 150_000, accuracy: 0.75, best_streak: 3 } },
    });
    expect(screen.getByText("3 min Review Done")).toBeTruthy();
    expect(screen.getByTestId("stats-tiles").textContent).toBe("Cards4Accuracy75%Per card37.50sBest streak3");
    const engine = reviewEngine("install-1");
    const send = vi.spyOn(engine, "send");
    const start = vi.spyOn(engine, "start");
    fireEvent.click(screen.getByRole("button", { name: "15 min" }));
    expect(send.mock.calls.slice(0, 2).map(([e]) => e.type)).toEqual(["RESET", "LOAD"]);
    expect(start).toHaveBeenCalledWith(15);
    await waitFor(() => expect(router.state.location.pathname).toBe("/review"));
    await act(() => settle());
    expect(fake.callsOf("start_review_session")[0]!.input).toMatchObject({ budget_minutes: 15, queue_ids: ["a", "b"] });
  });

  it("offers +5 min in place of the first preset for a session the timer ended, and reopens it", async () => {
    vi.useFakeTimers({ now: Date.parse("2026-03-02T09:10:00Z"), toFake: ["Date"] });
    const ended = session({ ended_at: "2026-03-02T09:05:00Z", ended_by: "timer", budget_minutes: 5, active_ms: 300_000 });
    const { fake } = await renderPage("/home", {
      list_cards_for_review: due,
      get_local_review_session: ended,
      get_review_session: ended,
      get_review_stats: { day_streak: 1, days_learned: 1, today: { cards: 1, active_ms: 300_000, accuracy: 1, best_streak: 1 } },
    });
    expect(screen.queryByRole("button", { name: "5 min" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "+5 min" }));
    const engine = reviewEngine("install-1");
    expect(engine.getSnapshot()).toMatchObject({ status: "reviewing", budgetMinutes: 10, extendedMinutes: 5 });
    await act(() => settle());
    expect(fake.callsOf("update_review_session").map((c) => c.patch)).toEqual([
      { updated_at: "2026-03-02T09:10:00.000Z", active_ms: 300_000, ended_by: "timer" },
      { updated_at: "2026-03-02T09:10:00.000Z", active_ms: 300_000, extended_minutes: 5, holder: "desktop:install-1" },
    ]);
  });

  it("an open session shows its readout, the next card and a resume link", async () => {
    vi.useFakeTimers({ now: Date.parse("2026-03-02T09:10:00Z"), toFake: ["Date"] });
    const open = session({ budget_minutes: 15, active_ms: 200_000, queue_ids: ["b", "a"], graded_card_ids: [] });
    await renderPage("/home", { list_cards_for_review: due, get_local_review_session: open, get_review_session: open });
    expect(screen.getByTestId("readout").textContent).toBe("3 / 15 min");
    expect(screen.getByTestId("card-preview").textContent).toBe("食べるたべる");
    expect(screen.getByRole("link", { name: "Resume" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "See options" }));
    expect(screen.getByTestId("preset-row").textContent).toBe("5 min15 min30 minAll");
  });

  it("carries the onboarding checklist, and celebrates a finished one once on entering", async () => {
    const items = { first_lookup: true, first_save: false, first_review: false, sign_in: false };
    await renderPage("/home", { get_onboarding: { view: "checklist", items } });
    expect(await screen.findByText("1 / 4")).toBeTruthy();

    const all = { first_lookup: true, first_save: true, first_review: true, sign_in: true };
    const { fake } = await renderPage("/home", {
      get_onboarding: { view: "complete", items: all },
      acknowledge_onboarding_complete: null,
    });
    expect(await screen.findByText("4 / 4")).toBeTruthy();
    expect(fake.callsOf("acknowledge_onboarding_complete")).toHaveLength(1);
  });

  it("asks for the onboarding beside the screen's data, and celebrates only once that data is in", async () => {
    const stats = deferred<unknown>();
    const all = { first_lookup: true, first_save: true, first_review: true, sign_in: true };
    const { fake } = await renderPage("/home", {
      get_review_stats: () => stats.promise,
      get_onboarding: { view: "complete", items: all },
      acknowledge_onboarding_complete: null,
    });
    expect(fake.callsOf("get_review_stats")).toHaveLength(1);
    expect(fake.callsOf("get_onboarding")).toHaveLength(1);
    expect(fake.callsOf("acknowledge_onboarding_complete")).toEqual([]);
    await act(async () => stats.resolve({ day_streak: 0, days_learned: 0, today: { cards: 0, active_ms: 0, accuracy: null, best_streak: 0 } }));
    expect(await screen.findByText("4 / 4")).toBeTruthy();
    expect(fake.callsOf("acknowledge_onboarding_complete")).toHaveLength(1);
    expect(fake.callsOf("get_onboarding")).toHaveLength(1);
  });

  it("opened on the start address, asks for the frame's and the home screen's data at once, each once", async () => {
    const dictionaries = deferred<unknown>();
    const { fake, router } = await renderPage("/", {
      list_dictionaries: () => dictionaries.promise,
      get_onboarding: { view: "checklist", items: { first_lookup: true, first_save: false, first_review: false, sign_in: false } },
    });
    // Not held behind the dictionaries' answer and the move to home that follows it.
    const homeCommands = [
      "list_cards_for_review", "get_install_id", "get_review_stats", "count_cards", "paginate_cards",
      "get_review_calendar", "get_local_review_session", "get_review_session", "get_onboarding", "get_account",
    ];
    for (const cmd of homeCommands) expect(fake.callsOf(cmd), cmd).toHaveLength(1);
    await act(async () => dictionaries.resolve([{ key: "eng-jpn", lang_alpha: "eng", lang_beta: "jpn" }]));
    expect(await screen.findByText("1 / 4")).toBeTruthy();
    expect(router.state.location.pathname).toBe("/home");
    for (const cmd of ["list_dictionaries", "get_install_id", "get_review_session", "get_onboarding"]) {
      expect(fake.callsOf(cmd), cmd).toHaveLength(1);
    }
  });

  it("decides the celebration on a later entry from a read of its own when the start led elsewhere", async () => {
    const all = { first_lookup: true, first_save: true, first_review: true, sign_in: true };
    let finished = false;
    const { fake, router } = await renderPage("/", {
      list_dictionaries: [],
      get_onboarding: () => ({ view: finished ? "complete" : "checklist", items: { ...all, sign_in: finished } }),
      acknowledge_onboarding_complete: null,
    });
    expect(router.state.location.pathname).toBe("/onboard/locale");
    finished = true;
    await act(() => router.navigate({ to: "/home" }));
    await act(() => settle(20));
    expect(router.state.location.pathname).toBe("/home");
    expect(fake.callsOf("acknowledge_onboarding_complete")).toHaveLength(1);
  });

  it("draws each recent card as the wordbook's summary: link, label, every sense, the sentence and a note mark", async () => {
    const twoSenses = dueCard("r1", "雨", "rain", {
      notes: "seen twice",
      original_sentence: "雨が降った。",
      senses: [
        sense("s1", 1, "noun", { translations: gloss("eng", "rain") }),
        sense("s2", 1, "noun", { translations: { eng: { qualifier: { text: "fig" }, glosses: [{ text: "shower" }, { text: "barrage" }] } } }),
      ],
    });
    const monolingual = dueCard("r2", "猫", "cat", {
      lang: "jpn", target_lang: "jpn", pronunciations: [pron(1, "ねこ")],
      senses: [sense("m1", 1, "noun", { definition: "小型の哺乳類" }), sense("m2", 1, "noun", { definition: "芸者の俗称" })],
    });
    await renderPage("/home", {
      paginate_cards: { entries: [twoSenses, monolingual], next_cursor: null },
      list_dictionaries: [{ key: "jpn", lang_alpha: "jpn", lang_beta: null }],
    });
    const rows = [...document.querySelectorAll('[data-panel="recent"] [data-card]')] as HTMLElement[];
    expect(rows.map((r) => r.getAttribute("data-card"))).toEqual(["r1", "r2"]);
    const [first, second] = rows as [HTMLElement, HTMLElement];
    const link = within(first).getByRole("link", { name: "雨" });
    expect(link.getAttribute("href")).toBe(`/dict/jpn?q=${encodeURIComponent("雨")}`);
    expect(link.getAttribute("lang")).toBe("ja");
    expect(within(first).getByText("あめ")).toBeTruthy();
    expect(within(first).getByText("rain, [fig] shower, barrage").getAttribute("lang")).toBe("en");
    expect(within(first).getByText("雨が降った。").getAttribute("lang")).toBe("ja");
    expect(within(first).getByRole("img", { name: "Note added" })).toBeTruthy();
    // A monolingual card shows its definitions, in its own language, and no note mark without a note.
    expect(within(second).getByText("小型の哺乳類; 芸者の俗称").getAttribute("lang")).toBe("ja");
    expect(within(second).queryByRole("img", { name: "Note added" })).toBeNull();
    expect(screen.getByRole("link", { name: "See all" }).getAttribute("href")).toBe("/wordbook");
  });

  it("with nothing due and nothing saved", async () => {
    await renderPage("/home");
    expect(screen.getByText("No words to review today")).toBeTruthy();
    expect(screen.getByText("No words saved yet")).toBeTruthy();
  });
});
