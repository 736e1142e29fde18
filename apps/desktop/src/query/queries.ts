import { infiniteQueryOptions, queryOptions, type QueryClient } from "@tanstack/react-query";
import { commands } from "../bridge/commands";
import type { CardCursor, CardPage, CardStatus, DictionaryKey, EntryPage, Pace } from "../bridge/types";
import { wrapCard, wrapEntry, type CardViewModel, type EntryViewModel } from "../entry/viewModels";
import { queryClient } from "./client";

export type { CardViewModel, EntryViewModel };

export interface ReviewList {
  cards: CardViewModel[];
  pace: Pace;
}

export interface ResultsPage {
  entries: EntryViewModel[];
  next_page: number | null;
  suggestions: unknown[];
}

export const emptyEntryPage: EntryPage = { entries: [], next_page: null, suggestions: [] };

export const queries = {
  listDictionaries: () =>
    queryOptions({ queryKey: ["list_dictionaries"], queryFn: () => commands.listDictionaries() }),
  getAccount: () => queryOptions({ queryKey: ["get_account"], queryFn: () => commands.getAccount() }),
  listCardsForReview: () =>
    queryOptions({
      queryKey: ["list_cards_for_review"],
      queryFn: async (): Promise<ReviewList> => {
        const q = await commands.listCardsForReview();
        return { cards: q.cards.map((c) => wrapCard(c)), pace: q.pace };
      },
      staleTime: 0,
      refetchInterval: 60_000,
      refetchIntervalInBackground: false,
    }),
  getInstallId: () =>
    queryOptions({ queryKey: ["get_install_id"], queryFn: () => commands.getInstallId(), staleTime: Infinity }),
  // The local date is taken when the fetch runs, so after midnight it asks
  // for the new day.
  getLocalReviewSession: () =>
    queryOptions({ queryKey: ["get_local_review_session"], queryFn: () => commands.getLocalReviewSession() }),
  paginateEntries: (lang: DictionaryKey, q: string, client: QueryClient = queryClient()) => {
    const queryKey = ["paginate_entries", lang, q] as const;
    return queryOptions({
      queryKey,
      // A search typed and left is seldom shown again: its page goes a
      // minute after no screen shows it, not after the cache's five.
      gcTime: 60_000,
      queryFn: async (): Promise<ResultsPage> => {
        if (q === "") return emptyEntryPage as ResultsPage;
        const refresh = client.getQueryState(queryKey)?.data !== undefined;
        const page = await commands.paginateEntries({ lang, q, refresh });
        return { ...page, entries: page.entries.map((e) => wrapEntry(e)) };
      },
    });
  },
  paginateCards: (status: CardStatus, q: string) =>
    infiniteQueryOptions({
      queryKey: ["paginate_cards", status, q],
      queryFn: ({ pageParam }): Promise<CardPage> =>
        commands.paginateCards({ q: q === "" ? null : q, status, after: pageParam, perPage: 50 }),
      initialPageParam: null as CardCursor | null,
      getNextPageParam: (last: CardPage) => last.next_cursor ?? undefined,
    }),
  // A card as stored now, for what a screen holding an older copy must not
  // write over (its note). Dropped once no screen shows it; a card gone
  // answers nothing and the screen keeps its copy.
  showCard: (id: string) =>
    queryOptions({ queryKey: ["show_card", id], queryFn: () => commands.showCard(id), gcTime: 0, retry: false }),
  countCards: () => queryOptions({ queryKey: ["count_cards"], queryFn: () => commands.countCards() }),
  recentCards: () =>
    queryOptions({
      queryKey: ["recent_cards"],
      queryFn: async () => (await commands.paginateCards({ perPage: 4 })).entries,
    }),
  getOnboarding: () => queryOptions({ queryKey: ["get_onboarding"], queryFn: () => commands.getOnboarding() }),
  getReviewStats: () => queryOptions({ queryKey: ["get_review_stats"], queryFn: () => commands.getReviewStats() }),
  getReviewCalendar: () =>
    queryOptions({ queryKey: ["get_review_calendar"], queryFn: () => commands.getReviewCalendar() }),
};
