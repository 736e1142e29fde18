import { describe, expect, it, onTestFinished, vi } from "vitest";
import { notifyManager } from "@tanstack/react-query";
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import type { CardStatus, KavrenCard } from "../src/bridge/types";
import { dictionaryForCard, summaryGloss } from "../src/cards/CardSummary";
import { CardViewModel } from "../src/entry/viewModels";
import { gloss, sense } from "./fixtures/entries";
import { deferred, settle } from "./helpers";
import { renderApp } from "./page";

const card = (id: string, status: CardStatus, day: number, headword = id, fields: Record<string, unknown> = {}): KavrenCard => ({
  id, status, headword, lang: "eng", target_lang: "jpn", inserted_at: `2026-01-${String(day).padStart(2, "0")}T00:00:00Z`,
  senses: [], notes: null, ...fields,
});

// A store of cards answering paginate_cards by status and search text.
function store(cards: KavrenCard[]) {
  const byStatus = (s: string, q: string | null) =>
    cards.filter((c) => c.status === s && (!q || String(c.headword).includes(q)));
  return {
    paginate_cards: (a: Record<string, unknown>) => ({ entries: byStatus(a.status as string, a.q as string | null), next_cursor: null }),
    count_cards: () => ({
      learning: byStatus("learning", null).length, later: byStatus("later", null).length, known: byStatus("known", null).length,
    }),
    set_cards_status: (a: Record<string, unknown>) =>
      cards.filter((c) => (a.cardIds as string[]).includes(c.id)).map((c) => ({ ...c, status: a.status })),
    delete_cards: null,
    // As the program does: a save typed over another note than the stored
    // one writes nothing and answers the stored card.
    update_card: (a: Record<string, unknown>) => {
      const input = a.cardInput as { id: string; notes: string | null };
      const stored = cards.find((c) => c.id === input.id)!;
      if (typeof a.over === "string" && (stored.notes ?? "") !== a.over) return { ...stored };
      stored.notes = input.notes;
      return { ...stored };
    },
  };
}

const section = (s: CardStatus) => document.querySelector(`[data-section="${s}"]`) as HTMLElement;
const rows = (s: CardStatus) => [...section(s).querySelectorAll("[data-card]")].map((r) => r.getAttribute("data-card"));
const count = (s: CardStatus) => within(section(s)).queryByTestId("count")?.textContent ?? null;

describe("wordbook", () => {
  const cards = [card("apple", "learning", 3), card("banana", "learning", 2), card("kiwi", "known", 5)];

  it("moving selected cards patches the sections and the counts without fetching the lists again", async () => {
    const { fake } = await renderApp("/wordbook", store(cards));
    expect(rows("learning")).toEqual(["apple", "banana"]);
    expect([count("learning"), count("later"), count("known")]).toEqual(["2", "0", "1"]);
    fireEvent.click(screen.getByRole("checkbox", { name: "Select apple" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Select banana" }));
    expect(screen.getByText("2 selected")).toBeTruthy();
    fake.clearCalls();
    fireEvent.click(within(screen.getByRole("toolbar")).getByRole("button", { name: "Known" }));
    await waitFor(() => expect(rows("known")).toEqual(["kiwi", "apple", "banana"]));
    expect(rows("learning")).toEqual([]);
    expect([count("learning"), count("known")]).toEqual(["0", "3"]);
    expect(screen.queryByRole("toolbar")).toBeNull();
    expect(fake.callsOf("paginate_cards")).toEqual([]);
    expect(fake.callsOf("count_cards")).toEqual([]);
  });

  it("an open wordbook draws a note that a sync brought", async () => {
    const apple = card("apple", "learning", 3, "apple", { notes: "red" });
    const { fake } = await renderApp("/wordbook", store([apple]));
    apple.notes = "green (changed on the phone)";
    await act(async () => {
      fake.emit("db_changed", null);
      await settle(20);
    });
    await waitFor(() => expect(screen.getByText("green (changed on the phone)")).toBeTruthy());
  });

  it("deleting asks with the plural title and lowers each status by its cards", async () => {
    const { fake } = await renderApp("/wordbook", store(cards));
    fireEvent.click(screen.getByRole("checkbox", { name: "Select all in Learning" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Select kiwi" }));
    fireEvent.click(within(screen.getByRole("toolbar")).getByRole("button", { name: "Delete" }));
    expect(screen.getByText("Delete 3 cards?")).toBeTruthy();
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(rows("known")).toEqual([]));
    expect(fake.callsOf("delete_cards")).toEqual([{ cardIds: ["apple", "banana", "kiwi"] }]);
    expect([count("learning"), count("later"), count("known")]).toEqual(["0", "0", "0"]);
    expect(within(section("learning")).getByText("No words here yet")).toBeTruthy();
  });

  it("select all in a section with more pages selects the loaded cards and is mixed after loading more", async () => {
    const first = [card("c3", "learning", 3), card("c2", "learning", 2)];
    await renderApp("/wordbook", {
      ...store(first),
      paginate_cards: (a: Record<string, unknown>) =>
        a.status !== "learning" ? { entries: [], next_cursor: null }
          : a.after ? { entries: [card("c1", "learning", 1)], next_cursor: null }
          : { entries: first, next_cursor: { inserted_at: first[1]!.inserted_at, id: "c2" } },
    });
    const all = screen.getByRole("checkbox", { name: "Select all in Learning" });
    fireEvent.click(all);
    expect(screen.getByText("2 selected")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Show more" }));
    await waitFor(() => expect(rows("learning")).toEqual(["c3", "c2", "c1"]));
    expect(all.getAttribute("data-state")).toBe("indeterminate");
    expect(screen.queryByRole("button", { name: "Show more" })).toBeNull();
  });

  it("the search applies once, 200 ms after the last keystroke, and a trailing space clears the selection", async () => {
    const { fake } = await renderApp("/wordbook", store(cards));
    // The cache's notifications would wait on the faked timers.
    notifyManager.setScheduler(queueMicrotask);
    onTestFinished(() => notifyManager.setScheduler((cb) => setTimeout(cb, 0)));
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    fireEvent.click(screen.getByRole("checkbox", { name: "Select kiwi" }));
    const box = screen.getByRole("searchbox", { name: "Search your wordbook" });
    fake.clearCalls();
    for (const v of ["a", "ap", "app"]) {
      fireEvent.change(box, { target: { value: v } });
      act(() => vi.advanceTimersByTime(100));
    }
    expect(fake.callsOf("paginate_cards")).toEqual([]);
    await act(async () => vi.advanceTimersByTime(100));
    await act(() => settle(20));
    expect(fake.callsOf("paginate_cards").map((a) => [a.status, a.q])).toEqual([
      ["learning", "app"], ["later", "app"], ["known", "app"],
    ]);
    expect(rows("learning")).toEqual(["apple"]);
    expect(count("learning")).toBeNull();
    expect(within(section("known")).getByText("No matches")).toBeTruthy();
    expect(screen.queryByRole("toolbar")).toBeNull();

    fireEvent.click(screen.getByRole("checkbox", { name: "Select apple" }));
    fireEvent.change(box, { target: { value: "app " } });
    await act(async () => vi.advanceTimersByTime(200));
    expect(screen.queryByRole("toolbar")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Clear search" }));
    await act(() => settle(20));
    expect(rows("known")).toEqual(["kiwi"]);
    expect(document.activeElement).toBe(box);
  });

  it("the search waits for the input method's committed text; Escape only leaves the field", async () => {
    const { fake } = await renderApp("/wordbook", store(cards));
    notifyManager.setScheduler(queueMicrotask);
    onTestFinished(() => notifyManager.setScheduler((cb) => setTimeout(cb, 0)));
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    fireEvent.click(screen.getByRole("checkbox", { name: "Select kiwi" }));
    const box = screen.getByRole("searchbox", { name: "Search your wordbook" });
    box.focus();
    fake.clearCalls();
    fireEvent.compositionStart(box);
    for (const v of ["t", "た", "たb", "たべ"]) fireEvent.change(box, { target: { value: v } });
    const escape = fireEvent.keyDown(box, { key: "Escape", isComposing: true });
    await act(async () => vi.advanceTimersByTime(500));
    expect(fake.callsOf("paginate_cards")).toEqual([]);
    expect(screen.getByRole("toolbar")).toBeTruthy();
    expect(escape).toBe(true);
    expect(document.activeElement).toBe(box);

    fireEvent.change(box, { target: { value: "食べ" } });
    fireEvent.compositionEnd(box);
    await act(async () => vi.advanceTimersByTime(200));
    await act(() => settle(20));
    expect(fake.callsOf("paginate_cards").map((a) => a.q)).toEqual(["食べ", "食べ", "食べ"]);

    expect(fireEvent.keyDown(box, { key: "Escape" })).toBe(false);
    expect(document.activeElement).not.toBe(box);
    expect((box as HTMLInputElement).value).toBe("食べ");
  });

  it("a new search starts at the top of the list", async () => {
    await renderApp("/wordbook", store(cards));
    const list = document.querySelector('[data-screen="wordbook"]') as HTMLElement;
    list.scrollTop = 300;
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "an" } });
    await act(async () => vi.advanceTimersByTime(200));
    expect(list.scrollTop).toBe(0);
  });

  it("'/' focuses the search, but is typed inside a note", async () => {
    await renderApp("/wordbook", store(cards));
    fireEvent.keyDown(window, { key: "/" });
    expect(document.activeElement).toBe(screen.getByRole("searchbox"));
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(window, { key: "/", repeat: true });
    expect(document.activeElement).not.toBe(screen.getByRole("searchbox"));
  });

  it("the note form: Save sends the trimmed text even unchanged, Escape sends nothing, 500 characters at most", async () => {
    const { fake } = await renderApp("/wordbook", store([card("apple", "learning", 3, "apple", { notes: "red" })]));
    expect(screen.getByText("red")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Edit note" }));
    const area = () => screen.getByRole("textbox", { name: "Add a note" }) as HTMLTextAreaElement;
    expect(area().maxLength).toBe(500);
    fireEvent.change(area(), { target: { value: "y".repeat(501) } });
    expect(area().value).toHaveLength(500);
    fireEvent.keyDown(area(), { key: "Escape" });
    expect(screen.queryByRole("textbox", { name: "Add a note" })).toBeNull();
    expect(fake.callsOf("update_card")).toEqual([]);

    fireEvent.click(screen.getByRole("button", { name: "Edit note" }));
    expect(area().value).toBe("red");
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await act(() => settle(20));
    fireEvent.click(screen.getByRole("button", { name: "Edit note" }));
    fireEvent.change(area(), { target: { value: "  green  " } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.getByText("green")).toBeTruthy());
    expect(fake.callsOf("update_card")).toEqual([
      { cardInput: { id: "apple", notes: "red" }, over: "red" }, { cardInput: { id: "apple", notes: "green" }, over: "red" },
    ]);
  });

  it("the note form leaves Escape and Ctrl+Enter to the input method while it composes", async () => {
    const { fake } = await renderApp("/wordbook", store([card("apple", "learning", 3, "apple", { notes: "red" })]));
    fireEvent.click(screen.getByRole("button", { name: "Edit note" }));
    const area = () => screen.queryByRole("textbox", { name: "Add a note" }) as HTMLTextAreaElement | null;
    fireEvent.change(area()!, { target: { value: "赤い" } });
    for (const key of [{ key: "Escape", isComposing: true }, { key: "Escape", keyCode: 229 },
      { key: "Enter", ctrlKey: true, isComposing: true }]) fireEvent.keyDown(area()!, key);
    await act(() => settle(20));
    expect(area()?.value).toBe("赤い");
    expect(fake.callsOf("update_card")).toEqual([]);
    fireEvent.keyDown(area()!, { key: "Escape" });
    expect(area()).toBeNull();
  });

  it("a half-typed note outlives the screen and the closed form, until saved or cancelled", async () => {
    const { fake, router } = await renderApp("/wordbook", store([card("apple", "learning", 3, "apple", { notes: "red" })]));
    const area = () => screen.queryByRole("textbox", { name: "Add a note" }) as HTMLTextAreaElement | null;
    fireEvent.click(screen.getByRole("button", { name: "Edit note" }));
    fireEvent.change(area()!, { target: { value: "red, and sweet" } });
    await act(() => router.navigate({ to: "/home" }));
    await act(() => router.navigate({ to: "/wordbook" }));
    await act(() => settle(20));
    // the row comes back with its form open on the draft, without taking the focus
    expect(area()!.value).toBe("red, and sweet");
    expect(document.activeElement).not.toBe(area());

    fireEvent.click(screen.getByRole("button", { name: "Edit note" }));
    expect(area()).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Edit note" }));
    expect(area()!.value).toBe("red, and sweet");

    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    fireEvent.click(screen.getByRole("button", { name: "Edit note" }));
    expect(area()!.value).toBe("red");
    fireEvent.change(area()!, { target: { value: "green" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(area()).toBeNull());
    fireEvent.click(screen.getByRole("button", { name: "Edit note" }));
    expect(area()!.value).toBe("green");
    expect(fake.callsOf("update_card")).toEqual([{ cardInput: { id: "apple", notes: "green" }, over: "red" }]);
  });

  it("Save leaves the form open on text typed while it ran, as a draft on the saved note", async () => {
    const apple = card("apple", "learning", 3, "apple", { notes: "red" });
    const answers = store([apple]);
    const held = deferred<void>();
    const { fake } = await renderApp("/wordbook", {
      ...answers,
      update_card: async (a: Record<string, unknown>) => {
        await held.promise;
        return answers.update_card(a);
      },
    });
    const area = () => screen.queryByRole("textbox", { name: "Add a note" }) as HTMLTextAreaElement | null;
    fireEvent.click(screen.getByRole("button", { name: "Edit note" }));
    fireEvent.change(area()!, { target: { value: "red, sweet" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    fireEvent.change(area()!, { target: { value: "red, sweet and ripe" } });
    await act(async () => {
      held.resolve();
      await settle(20);
    });
    expect(area()!.value).toBe("red, sweet and ripe");
    expect(area()!.readOnly).toBe(false);
    expect(screen.queryByTestId("offered-draft")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(area()).toBeNull());
    expect(fake.callsOf("update_card").map((c) => (c.cardInput as { notes: string }).notes)).toEqual(["red, sweet", "red, sweet and ripe"]);
  });
});

describe("wordbook note drafts against newer notes", () => {
  const area = () => screen.queryByRole("textbox", { name: "Add a note" }) as HTMLTextAreaElement | null;
  const offered = () => screen.queryByTestId("offered-draft");

  // A draft typed, the screen left, and the note changed on another device.
  async function draftThenSync() {
    const apple = card("apple", "learning", 3, "apple", { notes: "red" });
    // Home asks for the checklist; the sync below fetches everything again,
    // so every query must have its answer rather than retry on the clock.
    const onboarding = { view: "hidden", items: { first_lookup: true, first_save: true, first_review: true, sign_in: true } };
    const app = await renderApp("/wordbook", { ...store([apple]), get_onboarding: onboarding });
    fireEvent.click(screen.getByRole("button", { name: "Edit note" }));
    fireEvent.change(area()!, { target: { value: "red, and sw" } });
    await act(() => app.router.navigate({ to: "/home" }));
    apple.notes = "green (changed on the phone)";
    await act(() => app.client.invalidateQueries());
    await act(() => app.router.navigate({ to: "/wordbook" }));
    await waitFor(() => expect(screen.getByText("green (changed on the phone)")).toBeTruthy());
    return app;
  }

  it("shows the newer note with the draft beside it, and saves neither without a choice", async () => {
    const { fake } = await draftThenSync();
    expect(area()).toBeNull();
    expect(screen.getByText("green (changed on the phone)")).toBeTruthy();
    expect(within(offered()!).getByText("red, and sw")).toBeTruthy();
    // the form opened on the card shows the newer note; Save stays off until the draft is taken up or dropped
    fireEvent.click(screen.getByRole("button", { name: "Edit note" }));
    expect(area()!.value).toBe("green (changed on the phone)");
    expect((screen.getByRole("button", { name: "Save" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(area()!, { key: "Enter", ctrlKey: true });
    await act(() => settle(20));
    expect(fake.callsOf("update_card")).toEqual([]);

    fireEvent.click(within(offered()!).getByRole("button", { name: "Edit my draft" }));
    expect(area()!.value).toBe("red, and sw");
    expect(offered()).toBeNull();
    fireEvent.change(area()!, { target: { value: "red, and sweet" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(area()).toBeNull());
    expect(fake.callsOf("update_card")).toEqual([{ cardInput: { id: "apple", notes: "red, and sweet" }, over: "green (changed on the phone)" }]);
  });

  // Each row reads its own draft as it draws: a keystroke in one row's form
  // must draw no other row, however many there are.
  it("a keystroke in a row's note form draws no other row", async () => {
    const many = Array.from({ length: 30 }, (_, i) => card(`c${i}`, "learning", 1 + (i % 28)));
    await renderApp("/wordbook", store(many));
    fireEvent.click(within(document.querySelector("[data-card='c0']")!).getByRole("button", { name: "Add note" }));
    const reads = vi.spyOn(Storage.prototype, "getItem");
    onTestFinished(() => reads.mockRestore());
    fireEvent.change(area()!, { target: { value: "r" } });
    fireEvent.change(area()!, { target: { value: "re" } });
    const others = reads.mock.calls.map(([k]) => k).filter((k) => k.startsWith("drafts.notes.") && k !== "drafts.notes.c0");
    expect(others).toEqual([]);
    expect(area()!.value).toBe("re");
  });

  // The note changed in the store (a sync on another device) before the
  // page read the list again: the save writes nothing, and the page offers
  // the draft beside the note it now knows of.
  it("a save over a note changed in the store since the page read it offers the draft beside the stored note", async () => {
    const apple = card("apple", "learning", 3, "apple", { notes: "red" });
    const { fake } = await renderApp("/wordbook", store([apple]));
    fireEvent.click(screen.getByRole("button", { name: "Edit note" }));
    fireEvent.change(area()!, { target: { value: "red, and sweet" } });
    apple.notes = "green (changed on the phone)";
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(offered()).toBeTruthy());
    expect(apple.notes).toBe("green (changed on the phone)");
    expect(fake.callsOf("update_card")).toEqual([{ cardInput: { id: "apple", notes: "red, and sweet" }, over: "red" }]);
    expect(within(offered()!).getByText("red, and sweet")).toBeTruthy();
    expect(area()!.value).toBe("green (changed on the phone)");
    expect((screen.getByRole("button", { name: "Save" }) as HTMLButtonElement).disabled).toBe(true);
    // taken up, it goes over the note it is now shown beside
    fireEvent.click(within(offered()!).getByRole("button", { name: "Edit my draft" }));
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(area()).toBeNull());
    expect(apple.notes).toBe("red, and sweet");
  });

  it("a draft dropped beside the newer note is gone", async () => {
    const { fake } = await draftThenSync();
    fireEvent.click(within(offered()!).getByRole("button", { name: "Discard draft" }));
    expect(offered()).toBeNull();
    expect(screen.getByText("green (changed on the phone)")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Edit note" }));
    expect(area()!.value).toBe("green (changed on the phone)");
    expect(fake.callsOf("update_card")).toEqual([]);
  });
});

describe("card summary", () => {
  const vm = (fields: Record<string, unknown>) => new CardViewModel({ id: "c", status: "learning", ...fields });
  const pair = [{ key: "eng-jpn" as const, lang_alpha: "eng" as const, lang_beta: "jpn" as const }];
  it.each([
    ["pair enabled", { lang: "eng", target_lang: "jpn" }, pair, "eng-jpn"],
    ["pair not enabled", { lang: "eng", target_lang: "jpn" }, [], "eng"],
    ["monolingual card", { lang: "jpn", target_lang: "jpn" }, pair, "jpn"],
  ])("dictionaryForCard: %s", (_n, f, dicts, want) => expect(dictionaryForCard(vm(f), dicts)).toBe(want));

  it("summaryGloss joins definitions, or glosses with qualifiers", () => {
    const senses = [
      sense("a", 1, "n", { definition: "one", translations: { jpn: { qualifier: { text: "formal" }, glosses: [{ text: "雨" }, { text: "降雨" }] } } }),
      sense("b", 1, "n", { definition: "two", translations: gloss("jpn") }),
      sense("c", 1, "n", { definition: "three", translations: gloss("jpn", "雨天") }),
    ];
    expect(summaryGloss(vm({ lang: "eng", target_lang: "eng", senses }))).toBe("one; two; three");
    expect(summaryGloss(vm({ lang: "eng", target_lang: "jpn", senses }))).toBe("[formal] 雨, 降雨, 雨天");
  });
});
