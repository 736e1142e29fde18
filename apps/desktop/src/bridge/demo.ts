import { demoWordAnswers } from "./demoWords";
import { FakeShell } from "./fake";
import type { DictionarySyncStatus, KavrenCard, KavrenDictionary, ReviewCalendar, ReviewDayStats, ReviewQueue } from "./types";

// A Japanese word with its reading and English glosses, as a due card.
export function demoCard(n: number, headword: string, reading: string, glosses: string[]): KavrenCard {
  const id = `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
  return {
    id, status: "learning", headword, lang: "jpn", target_lang: "eng", entry_id: `e${id.slice(1)}`,
    accepted_answers: [], notes: null, frequency_rank: 1200, inserted_at: "2026-01-05T10:00:00Z",
    pronunciations: [{ homograph: 1, reading, ipa: null, sounds: [] }],
    senses: [{
      id: `s${n}`, homograph: 1, pos: "noun", pos_translations: {}, definition: "", examples: [],
      translations: { eng: { qualifier: null, glosses: glosses.map((text) => ({ text })) } },
    }],
  };
}

export const demoCards: KavrenCard[] = [
  { ...demoCard(1, "雨", "あめ", ["rain"]), original_sentence: "朝から雨が降っている。", original_url: "https://www.example.com/weather", original_page_title: "" },
  demoCard(2, "食べる", "たべる", ["to eat"]),
  demoCard(3, "傘", "かさ", ["umbrella (for rain)"]),
];

function dateText(d: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

// Nothing reviewed yet.
export const demoStats: ReviewDayStats = {
  day_streak: 0, days_learned: 0, today: { cards: 0, active_ms: 0, accuracy: null, best_streak: 0 },
};

// A streak of days with reviews up to today.
export function demoStreak(now: Date = new Date()): { stats: ReviewDayStats; calendar: ReviewCalendar } {
  const days: { date: string; count: number }[] = [];
  for (let i = 120; i >= 0; i--) {
    const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() - i);
    const count = i < 12 ? 5 + ((i * 7) % 23) : (i * 13) % 5 === 0 ? 0 : (i * 11) % 17;
    if (count > 0) days.push({ date: dateText(d), count });
  }
  return {
    stats: { day_streak: 12, days_learned: days.length, today: { cards: 14, active_ms: 312_000, accuracy: 0.857, best_streak: 9 } },
    calendar: { today: dateText(now), days },
  };
}

// Answers for running the page without the program: one dictionary, a guest,
// three due cards.
export function demoAnswers(): Record<string, unknown> {
  const dictionaries: KavrenDictionary[] = [{ key: "eng-jpn", lang_alpha: "eng", lang_beta: "jpn" }];
  const queue: ReviewQueue = { cards: demoCards, pace: { flip: 8, type: 12 } };
  const sync: DictionarySyncStatus = { provisioned: true, phase: "idle", downloaded_mb: null, total_mb: null, error: null, code: null };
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
    count_cards: { learning: 3, later: 0, known: 0 },
    paginate_cards: { entries: demoCards, next_cursor: null },
    paginate_entries: { entries: [], next_page: null, suggestions: [] },
    update_account: null,
    get_review_stats: demoStats,
    get_review_calendar: { today: dateText(new Date()), days: [] },
    get_local_review_session: null,
    get_review_session: null,
    start_review_session: {},
    update_review_session: {},
    heartbeat_review_session: { type: "offline" },
    grade_card: {},
    set_cards_status: [],
    delete_cards: null,
    "plugin:menu|popup": null,
    ...demoWordAnswers(),
  };
}

export function installDemoShell(win: Window = window): FakeShell {
  const fake = new FakeShell(demoAnswers());
  fake.installInWindow(win);
  (win as unknown as { __fakeShell: FakeShell }).__fakeShell = fake;
  (win as unknown as { __demo: unknown }).__demo = { demoCards, demoStreak };
  return fake;
}
