import { describe, expect, it } from "vitest";
import type { CardStatus, KavrenCard } from "../src/bridge/types";
import { refuse } from "../src/bridge/fake";
import {
  changeCardsStatus, insertCardInPages, isNewerCard, removeCards, saveCardNote, type CardList,
} from "../src/cards/operations";
import { noteDrafts } from "../src/cards/CardNoteEditor";
import { createQueryClient } from "../src/query/client";
import { freshShell } from "./helpers";

const card = (id: string, at: string, status: CardStatus = "learning", headword = id): KavrenCard => ({
  id, inserted_at: at, status, headword,
});
const list = (...pages: [KavrenCard[], { inserted_at: string; id: string } | null][]): CardList => ({
  pages: pages.map(([entries, next_cursor]) => ({ entries, next_cursor })),
  pageParams: pages.map(() => null),
});
const ids = (l: CardList) => l.pages.map((p) => p.entries.map((c) => c.id));

describe("isNewerCard", () => {
  it.each([
    ["later instant", card("a", "2026-01-02T00:00:00Z"), card("b", "2026-01-01T00:00:00Z"), true],
    ["earlier instant", card("b", "2026-01-01T00:00:00Z"), card("a", "2026-01-02T00:00:00Z"), false],
    ["same instant, greater id", card("b", "2026-01-01T00:00:00Z"), card("a", "2026-01-01T00:00:00Z"), true],
    ["same instant, smaller id", card("a", "2026-01-01T00:00:00Z"), card("b", "2026-01-01T00:00:00Z"), false],
    ["below a millisecond", card("a", "2026-01-01T00:00:00.000002Z"), card("b", "2026-01-01T00:00:00.000001Z"), true],
  ])("%s", (_n, a, b, want) => expect(isNewerCard(a, b)).toBe(want));
});

describe("insertCardInPages", () => {
  const d = (day: number) => `2026-01-${String(day).padStart(2, "0")}T00:00:00Z`;
  const table: [string, CardList, KavrenCard, string[][]][] = [
    ["replaces a card with the same id in place",
      list([[card("a", d(9)), card("b", d(5))], null]), { ...card("b", d(5)), notes: "x" }, [["a", "b"]]],
    ["inserts before the first older card",
      list([[card("a", d(9)), card("b", d(5))], null]), card("n", d(7)), [["a", "n", "b"]]],
    ["walks into later pages",
      list([[card("a", d(9))], { inserted_at: d(9), id: "a" }], [[card("b", d(5)), card("c", d(3))], null]),
      card("n", d(4)), [["a"], ["b", "n", "c"]]],
    ["appends to the last page when older than all and nothing is left to load",
      list([[card("a", d(9))], null]), card("n", d(1)), [["a", "n"]]],
    ["leaves the list when its place is in a page not yet loaded",
      list([[card("a", d(9))], { inserted_at: d(9), id: "a" }]), card("n", d(1)), [["a"]]],
    ["inserts when newer than the next page's cursor",
      list([[card("a", d(9)), card("b", d(5))], { inserted_at: d(5), id: "b" }]), card("n", d(6)), [["a", "n", "b"]]],
    ["starts a page in an empty list", list(), card("n", d(1)), [["n"]]],
    ["same instant: the greater id goes first",
      list([[card("b", d(5)), card("a", d(5))], null]), card("ab", d(5)), [["b", "ab", "a"]]],
  ];
  it.each(table)("%s", (_n, l, c, want) => expect(ids(insertCardInPages(l, c))).toEqual(want));

  it("the unchanged list stays the same object", () => {
    const l = list([[card("a", "2026-01-09T00:00:00Z")], { inserted_at: "2026-01-09T00:00:00Z", id: "a" }]);
    expect(insertCardInPages(l, card("n", "2026-01-01T00:00:00Z"))).toBe(l);
  });
});

// A cache with the counts and the three sections' first pages (and one
// searched learning list).
function seed(answers: Record<string, unknown> = {}) {
  const fake = freshShell(answers);
  const client = createQueryClient();
  const a = card("a", "2026-01-03T00:00:00Z", "learning", "Apple");
  const b = card("b", "2026-01-02T00:00:00Z", "learning", "banana");
  const k = card("k", "2026-01-05T00:00:00Z", "known", "kiwi");
  client.setQueryData(["count_cards"], { learning: 2, later: 0, known: 1 });
  client.setQueryData(["paginate_cards", "learning", ""], list([[a, b], null]));
  client.setQueryData(["paginate_cards", "later", ""], list([[], null]));
  client.setQueryData(["paginate_cards", "known", ""], list([[k], null]));
  client.setQueryData(["paginate_cards", "known", "app"], list([[], null]));
  return { fake, client, a, b, k };
}
const listOf = (client: ReturnType<typeof createQueryClient>, s: CardStatus, q = "") =>
  ids(client.getQueryData<CardList>(["paginate_cards", s, q])!).flat();

describe("card operations patch the cache", () => {
  it("a move patches counts and lists, and a searched list only takes matching headwords", async () => {
    const { fake, client, a, b } = seed();
    fake.answer("set_cards_status", (args: Record<string, unknown>) =>
      (args.cardIds as string[]).map((id) => ({ ...(id === "a" ? a : b), status: "known" })));
    await changeCardsStatus([a, b], "known", client);
    expect(fake.callsOf("set_cards_status")).toEqual([{ cardIds: ["a", "b"], status: "known" }]);
    expect(client.getQueryData(["count_cards"])).toEqual({ learning: 0, later: 0, known: 3 });
    expect(listOf(client, "learning")).toEqual([]);
    expect(listOf(client, "known")).toEqual(["k", "a", "b"]);
    expect(listOf(client, "known", "app")).toEqual(["a"]);
  });

  it("moving cards to the status they have leaves the counts", async () => {
    const { fake, client, k } = seed();
    fake.answer("set_cards_status", [k]);
    await changeCardsStatus([k], "known", client);
    expect(client.getQueryData(["count_cards"])).toEqual({ learning: 2, later: 0, known: 1 });
    expect(listOf(client, "known")).toEqual(["k"]);
  });

  it("counts take the old status from the cache, not from a stale selection", async () => {
    const { fake, client, a } = seed();
    // selected while learning, then moved to later elsewhere
    fake.answer("set_cards_status", [{ ...a, status: "later" }]);
    await changeCardsStatus([a], "later", client);
    fake.answer("set_cards_status", [{ ...a, status: "known" }]);
    await changeCardsStatus([a], "known", client);
    expect(client.getQueryData(["count_cards"])).toEqual({ learning: 1, later: 0, known: 2 });

    fake.answer("delete_cards", null);
    await removeCards([a], client);
    expect(client.getQueryData(["count_cards"])).toEqual({ learning: 1, later: 0, known: 1 });
  });

  it("a delete lowers each status by its cards and drops them everywhere, their note drafts too", async () => {
    const { fake, client, a, b, k } = seed({ delete_cards: null });
    noteDrafts.set("a", { text: "half typed", base: "" });
    noteDrafts.set("other", { text: "kept", base: "" });
    await removeCards([a, k, b, a], client);
    expect(noteDrafts.get("a")).toBeUndefined();
    expect(noteDrafts.get("other")).toEqual({ text: "kept", base: "" });
    expect(fake.callsOf("delete_cards")).toEqual([{ cardIds: ["a", "k", "b"] }]);
    expect(client.getQueryData(["count_cards"])).toEqual({ learning: 0, later: 0, known: 0 });
    expect(listOf(client, "learning")).toEqual([]);
    expect(listOf(client, "known")).toEqual([]);
  });

  it("a note is sent trimmed by the caller, empty as null, and replaces the card", async () => {
    const { fake, client, a } = seed();
    fake.answer("update_card", (args: Record<string, unknown>) => ({ ...a, notes: (args.cardInput as { notes: string | null }).notes }));
    const later = client.getQueryData(["paginate_cards", "later", ""]);
    const answered = await saveCardNote("a", "", { client });
    expect(fake.callsOf("update_card")).toEqual([{ cardInput: { id: "a", notes: null } }]);
    expect(answered.notes).toBeNull();
    await saveCardNote("a", "ripe", { client });
    const learning = client.getQueryData<CardList>(["paginate_cards", "learning", ""])!;
    expect(learning.pages[0]!.entries[0]!.notes).toBe("ripe");
    expect(client.getQueryData(["paginate_cards", "later", ""])).toBe(later);
  });

  it("a draft typed on during a note's save stands on the saved note before any list shows it", async () => {
    const { fake, client, a } = seed();
    fake.answer("update_card", { ...a, notes: "ripe" });
    noteDrafts.set("a", { text: "ripe and sweet", base: "" });
    const seen: unknown[] = [];
    client.getQueryCache().subscribe((e) => {
      if (e.type === "updated" && e.query.queryKey[0] === "paginate_cards") seen.push(noteDrafts.get("a"));
    });
    await saveCardNote("a", "ripe", { over: "", client });
    expect(seen[0]).toEqual({ text: "ripe and sweet", base: "ripe" });
    // the draft saved as it stands ends
    noteDrafts.set("a", { text: "ripe ", base: "ripe" });
    fake.answer("update_card", { ...a, notes: "ripe" });
    await saveCardNote("a", "ripe", { over: "ripe", client });
    expect(noteDrafts.get("a")).toBeUndefined();
  });

  it("a refused command patches nothing and rejects", async () => {
    const { client, a } = seed({ set_cards_status: refuse("locked"), delete_cards: refuse("locked") });
    const before = client.getQueryData(["paginate_cards", "learning", ""]);
    await expect(changeCardsStatus([a], "known", client)).rejects.toBe("locked");
    noteDrafts.set("a", { text: "half typed", base: "" });
    await expect(removeCards([a], client)).rejects.toBe("locked");
    expect(noteDrafts.get("a")).toEqual({ text: "half typed", base: "" });
    expect(client.getQueryData(["count_cards"])).toEqual({ learning: 2, later: 0, known: 1 });
    expect(client.getQueryData(["paginate_cards", "learning", ""])).toBe(before);
  });
});
