import { act, render } from "@testing-library/react";
import { createMemoryHistory } from "@tanstack/react-router";
import { App, startUp } from "../src/app";
import type { Answer } from "../src/bridge/fake";
import type { KavrenCard } from "../src/bridge/types";
import { queryClient } from "../src/query/client";
import { initialSyncStatus } from "../src/query/syncStatus";
import { setReviewEngine } from "../src/review/stores";
import { createAppRouter, preloadScreens, resetAccountRefreshForTests, startFirstScreen } from "../src/routes";
import { freshShell, settle } from "./helpers";

// What the frame and the study screens need to draw, for a signed-out user
// with one dictionary, nothing due and nothing reviewed yet.
export const frameAnswers: Record<string, Answer> = {
  list_dictionaries: [{ key: "eng-jpn", lang_alpha: "eng", lang_beta: "jpn" }],
  list_cards_for_review: { cards: [], pace: { flip: 10, type: 10 } },
  get_install_id: "install-1",
  get_account: null,
  fetch_and_update_account: null,
  get_settings: [],
  get_dictionary_sync_status: initialSyncStatus,
  get_update_status: { phase: "idle", version: null },
  count_cards: { learning: 0, later: 0, known: 0 },
  paginate_cards: { entries: [], next_cursor: null },
  paginate_entries: { entries: [], next_page: null, suggestions: [] },
  set_setting: (a: Record<string, unknown>) => ({ kind: a.kind, value: a.value }),
  get_review_stats: { day_streak: 0, days_learned: 0, today: { cards: 0, active_ms: 0, accuracy: null, best_streak: 0 } },
  get_review_calendar: { today: "2026-03-02", days: [] },
  get_local_review_session: null,
  get_review_session: null,
  start_review_session: {},
  update_review_session: {},
  heartbeat_review_session: { type: "offline" },
  grade_card: {},
};

export const pageAnswers = frameAnswers;

// A due card: a Japanese word with one English gloss.
export function dueCard(id: string, headword = "雨", gloss = "rain", fields: Partial<KavrenCard> = {}): KavrenCard {
  return {
    id, status: "learning", headword, lang: "jpn", target_lang: "eng", entry_id: `e-${id}`, accepted_answers: [],
    pronunciations: [{ homograph: 1, reading: "あめ", ipa: null, sounds: [] }],
    senses: [{ id: `s-${id}`, homograph: 1, pos: "noun", translations: { eng: { qualifier: null, glosses: [{ text: gloss }] } } }],
    ...fields,
  };
}

// The whole page on a memory history at one path, with a fresh review engine.
export async function renderApp(path: string, answers: Record<string, Answer> = {}) {
  const fake = freshShell({ ...frameAnswers, ...answers });
  setReviewEngine(null);
  resetAccountRefreshForTests();
  const client = queryClient();
  // The screens' chunks, loaded before the first look as the page loads them after its home screen.
  await preloadScreens();
  const router = createAppRouter(client, createMemoryHistory({ initialEntries: [path] }));
  startFirstScreen(router);
  startUp(router);
  render(<App client={client} router={router} />);
  await act(() => settle(20));
  return { fake, router, client };
}

export const renderPage = renderApp;

export const pathOf = (router: { state: { location: { pathname: string } } }) => router.state.location.pathname;
