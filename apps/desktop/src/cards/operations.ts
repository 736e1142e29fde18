import type { InfiniteData, QueryClient } from "@tanstack/react-query";
import { commands } from "../bridge/commands";
import type { CardCounts, CardCursor, CardPage, CardStatus, KavrenCard } from "../bridge/types";
import { queryClient } from "../query/client";
import { noteDrafts, noteSaved } from "./CardNoteEditor";
import { afterSuccess } from "../query/triggers";

export const cardStatuses: CardStatus[] = ["learning", "later", "known"];

// What a card operation needs of a card: a wordbook card, or the card an
// entry carries.
export interface CardRef {
  id: string;
  status: CardStatus;
}

export type CardList = InfiniteData<CardPage, CardCursor | null>;

interface Ordered {
  id: string;
  inserted_at?: unknown;
}

function instant(text: unknown): number {
  const t = typeof text === "string" ? Date.parse(text) : NaN;
  return Number.isNaN(t) ? -Infinity : t;
}

// Newest first: the later instant, then the greater id by text comparison.
// Fractions below a millisecond decide through the text itself, which every
// writer of the program produces in one canonical form.
export function isNewerCard(a: Ordered, b: Ordered): boolean {
  const ta = instant(a.inserted_at);
  const tb = instant(b.inserted_at);
  if (ta !== tb) return ta > tb;
  const sa = String(a.inserted_at ?? "");
  const sb = String(b.inserted_at ?? "");
  if (sa !== sb && sa.length === sb.length) return sa > sb;
  return a.id > b.id;
}

export function insertCardInPages(list: CardList, card: KavrenCard): CardList {
  const pages = list.pages;
  for (let p = 0; p < pages.length; p++) {
    const i = pages[p]!.entries.findIndex((c) => c.id === card.id);
    if (i >= 0) return withPage(list, p, replaceAt(pages[p]!.entries, i, card));
  }
  const last = pages[pages.length - 1];
  if (!last) {
    return { pages: [{ entries: [card], next_cursor: null }], pageParams: [...list.pageParams, null].slice(0, 1) };
  }
  // The card's place lies in a page not loaded yet.
  if (last.next_cursor && isNewerCard(last.next_cursor as unknown as Ordered, card)) return list;
  for (let p = 0; p < pages.length; p++) {
    const entries = pages[p]!.entries;
    const i = entries.findIndex((c) => isNewerCard(card, c));
    if (i >= 0) return withPage(list, p, [...entries.slice(0, i), card, ...entries.slice(i)]);
  }
  return withPage(list, pages.length - 1, [...last.entries, card]);
}

function replaceAt<T>(xs: T[], i: number, x: T): T[] {
  const out = xs.slice();
  out[i] = x;
  return out;
}

function withPage(list: CardList, p: number, entries: KavrenCard[]): CardList {
  const pages = list.pages.slice();
  pages[p] = { ...pages[p]!, entries };
  return { ...list, pages };
}

// Drops the given ids; an untouched page, and an untouched list, stay the
// same objects.
export function removeFromPages(list: CardList, ids: Set<string>): CardList {
  let changed = false;
  const pages = list.pages.map((page) => {
    const entries = page.entries.filter((c) => !ids.has(c.id));
    if (entries.length === page.entries.length) return page;
    changed = true;
    return { ...page, entries };
  });
  return changed ? { ...list, pages } : list;
}

function replaceInPages(list: CardList, card: KavrenCard): CardList {
  for (let p = 0; p < list.pages.length; p++) {
    const i = list.pages[p]!.entries.findIndex((c) => c.id === card.id);
    if (i >= 0) return withPage(list, p, replaceAt(list.pages[p]!.entries, i, card));
  }
  return list;
}

function cachedLists(client: QueryClient) {
  return client.getQueryCache().findAll({ queryKey: ["paginate_cards"] });
}

// The status the cache last saw for a card: the record in the most recently
// written list that holds it, else the caller's. A selection kept while its
// cards moved elsewhere must not move the counts from a stale status.
function freshestStatus(client: QueryClient, card: CardRef): CardStatus {
  let best: { at: number; status: CardStatus } | null = null;
  for (const q of cachedLists(client)) {
    const data = q.state.data as CardList | undefined;
    const found = data?.pages.flatMap((p) => p.entries).find((c) => c.id === card.id);
    if (found && (!best || q.state.dataUpdatedAt > best.at)) best = { at: q.state.dataUpdatedAt, status: found.status };
  }
  return best?.status ?? card.status;
}

function patchCounts(client: QueryClient, moves: [CardStatus, CardStatus | null][]): void {
  client.setQueryData<CardCounts>(["count_cards"], (counts) => {
    if (!counts || moves.length === 0) return counts;
    const next = { ...counts };
    for (const [from, to] of moves) {
      next[from] -= 1;
      if (to) next[to] += 1;
    }
    return next;
  });
}

function patchLists(client: QueryClient, patch: (list: CardList, status: CardStatus, q: string) => CardList): void {
  for (const query of cachedLists(client)) {
    const data = query.state.data as CardList | undefined;
    if (!data) continue;
    const [, status, q] = query.queryKey as [string, CardStatus, string];
    const next = patch(data, status, q);
    if (next !== data) client.setQueryData(query.queryKey, next);
  }
}

function distinct(cards: CardRef[]): CardRef[] {
  const seen = new Set<string>();
  return cards.filter((c) => !seen.has(c.id) && (seen.add(c.id), true));
}

function headwordMatches(card: KavrenCard, q: string): boolean {
  return String(card.headword ?? "").toLowerCase().includes(q.toLowerCase());
}

export async function changeCardsStatus(
  cards: CardRef[],
  status: CardStatus,
  client: QueryClient = queryClient(),
): Promise<KavrenCard[]> {
  const answered = await commands.setCardsStatus(cards.map((c) => c.id), status);
  const moves = distinct(cards)
    .map((c) => freshestStatus(client, c))
    .filter((old) => old !== status)
    .map((old): [CardStatus, CardStatus] => [old, status]);
  patchCounts(client, moves);
  patchLists(client, (list, listStatus, q) => {
    const leaving = new Set(answered.filter((c) => c.status !== listStatus).map((c) => c.id));
    let next = removeFromPages(list, leaving);
    for (const card of answered) {
      if (card.status === listStatus && headwordMatches(card, q)) next = insertCardInPages(next, card);
    }
    return next;
  });
  void afterSuccess.cardsChanged(client);
  return answered;
}

export async function removeCards(cards: CardRef[], client: QueryClient = queryClient()): Promise<void> {
  const unique = distinct(cards);
  const ids = unique.map((c) => c.id);
  await commands.deleteCards(ids);
  // A note draft has nothing left to be saved to.
  for (const id of ids) noteDrafts.drop(id);
  patchCounts(client, unique.map((c) => [freshestStatus(client, c), null]));
  const gone = new Set(ids);
  patchLists(client, (list) => removeFromPages(list, gone));
  void afterSuccess.cardsChanged(client);
}

// Whether the answer of a note save holds the note sent: a save over a
// note changed meanwhile answers the stored card instead.
export function noteWritten(card: KavrenCard, notes: string): boolean {
  return (typeof card.notes === "string" ? card.notes : "") === notes;
}

// `over`: the stored note the learner typed over; the program writes only
// over that note. The draft moves onto the saved note before the saved card
// reaches the screens, so text typed on during the save stays a draft of its
// own rather than one typed over a newer note. Where the note had changed,
// the stored card reaches the screens instead and the draft, typed over an
// older note, is offered beside it.
export async function saveCardNote(
  id: string,
  notes: string,
  { over, client = queryClient() }: { over?: string; client?: QueryClient } = {},
): Promise<KavrenCard> {
  const card = await commands.updateCard({ id, notes: notes === "" ? null : notes }, over);
  if (over !== undefined && noteWritten(card, notes)) noteSaved(id, notes, over);
  patchLists(client, (list) => replaceInPages(list, card));
  if (client.getQueryData(["show_card", id]) !== undefined) client.setQueryData(["show_card", id], card);
  void afterSuccess.cardsChanged(client);
  return card;
}
