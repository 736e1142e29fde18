import { demoWordAnswers } from "./demoWords";
import { FakeShell } from "./fake";
import type { DictionarySyncStatus, KavrenDictionary, ReviewQueue } from "./types";

// Answers for running the page without the program: one dictionary, a guest,
// two due cards.
export function demoAnswers(): Record<string, unknown> {
  const dictionaries: KavrenDictionary[] = [{ key: "eng-jpn", lang_alpha: "eng", lang_beta: "jpn" }];
  const queue: ReviewQueue = {
    cards: [
      { id: "00000000-0000-4000-8000-000000000001", status: "learning" },
      { id: "00000000-0000-4000-8000-000000000002", status: "learning" },
    ],
    pace: { flip: 8, type: 12 },
  };
  const sync: DictionarySyncStatus = { provisioned: true, phase: "idle", downloaded_mb: null, total_mb: null, error: null };
  return {
    list_dictionaries: dictionaries,
    list_cards_for_review: queue,
    get_install_id: "00000000-0000-4000-8000-0000000000aa",
    get_account: null,
    fetch_and_update_account: null,
    get_settings: [],
    set_setting: (a: Record<string, unknown>) => ({ kind: a.kind, value: a.value }),
    get_dictionary_sync_status: sync,
    get_update_status: { phase: "idle", version: null },
    count_cards: { learning: 2, later: 0, known: 0 },
    paginate_cards: { entries: [], next_cursor: null },
    paginate_entries: { entries: [], next_page: null, suggestions: [] },
    update_account: null,
    "plugin:menu|popup": null,
    ...demoWordAnswers(),
  };
}

export function installDemoShell(win: Window = window): FakeShell {
  const fake = new FakeShell(demoAnswers());
  fake.installInWindow(win);
  (win as unknown as { __fakeShell: FakeShell }).__fakeShell = fake;
  return fake;
}
