import { act, render } from "@testing-library/react";
import { createMemoryHistory } from "@tanstack/react-router";
import { App, startUp } from "../src/app";
import type { Answer } from "../src/bridge/fake";
import { queryClient } from "../src/query/client";
import { initialSyncStatus } from "../src/query/syncStatus";
import { createAppRouter, resetAccountRefreshForTests } from "../src/routes";
import { freshShell, settle } from "./helpers";

// What the frame needs to draw, for a signed-out user with one dictionary.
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
};

// The whole page on a memory history at one path.
export async function renderApp(path: string, answers: Record<string, Answer> = {}) {
  const fake = freshShell({ ...frameAnswers, ...answers });
  resetAccountRefreshForTests();
  const client = queryClient();
  const router = createAppRouter(client, createMemoryHistory({ initialEntries: [path] }));
  startUp(router);
  render(<App client={client} router={router} />);
  await act(() => settle(20));
  return { fake, router, client };
}

export const pathOf = (router: { state: { location: { pathname: string } } }) => router.state.location.pathname;
