import { infiniteQueryOptions, queryOptions, type QueryClient } from "@tanstack/react-query";
import { commands } from "../bridge/commands";
import type { CardCursor, CardPage, CardStatus, DictionaryKey, EntryPage, KavrenCard, Pace } from "../bridge/types";
import { queryClient } from "./client";

// Card and entry view models come with the screens that show them; until
// then the records are kept as the program sent them.
export type CardViewModel = KavrenCard;
export type EntryViewModel = unknown;
export let wrapCard: (card: KavrenCard) => CardViewModel = (c) => c;
export let wrapEntry: (entry: unknown) => EntryViewModel = (e) => e;
export function setViewModelWrappers(card: typeof wrapCard, entry: typeof wrapEntry): void {
  wrapCard = card;
  wrapEntry = entry;
}

export interface ReviewList {
  cards: CardViewModel[];
  pace: Pace;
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
      queryFn: async (): Promise<EntryPage> => {
        if (q === "") return emptyEntryPage;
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
