import { describe, expect, it, vi } from "vitest";
import { commands, localDate, subscribeWhileMounted } from "../src/bridge/commands";
import { logger } from "../src/bridge/logger";
import { refuse } from "../src/bridge/fake";
import { deferred, freshShell, settle } from "./helpers";

const D = "2026-03-04";
const card = "c1";
const input = {
  id: "s1", started_at: "t", started_local_date: D, utc_offset_minutes: 540, surface: "desktop",
  budget_minutes: 15, planned_cards: 3, queue_ids: ["a"], holder: "h", updated_at: "t",
};

// operation, call, command, exact argument object
const table: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ["log", () => commands.log("info", { event: "e", n: 1 }), "log", { level: "info", data: { event: "e", n: 1 } }],
  ["openDevtools", () => commands.openDevtools(), "open_devtools", {}],
  ["openBrowser", () => commands.openBrowser("/support"), "open_browser", { path: "/support" }],
  ["getUpdateStatus", () => commands.getUpdateStatus(), "get_update_status", {}],
  ["installUpdate", () => commands.installUpdate(), "install_update", {}],
  ["syncDictionaries", () => commands.syncDictionaries(), "sync_dictionaries", {}],
  ["getDictionarySyncStatus", () => commands.getDictionarySyncStatus(), "get_dictionary_sync_status", {}],
  ["syncFlashcards", () => commands.syncFlashcards(), "sync_flashcards", {}],
  ["setAsideStore", () => commands.setAsideStore(), "set_aside_store", {}],
  ["startBrowserLogin", () => commands.startBrowserLogin(), "start_browser_login", {}],
  ["submitLoginCode", () => commands.submitLoginCode("  abc \n"), "submit_login_code", { code: "abc" }],
  ["logout", () => commands.logout(), "logout", {}],
  ["getAccount", () => commands.getAccount(), "get_account", {}],
  ["updateAccount locale", () => commands.updateAccount({ locale: "ja" }), "update_account", { locale: "ja" }],
  ["updateAccount timeZone", () => commands.updateAccount({ timeZone: "Asia/Tokyo" }), "update_account", { timeZone: "Asia/Tokyo" }],
  ["getSettings", () => commands.getSettings(), "get_settings", {}],
  ["setSetting", () => commands.setSetting("session_budget", null), "set_setting", { kind: "session_budget", value: null }],
  ["fetchAndUpdateAccount", () => commands.fetchAndUpdateAccount(), "fetch_and_update_account", {}],
  ["listDictionaries", () => commands.listDictionaries(), "list_dictionaries", {}],
  ["getDictionary", () => commands.getDictionary("eng", "jpn"), "get_dictionary", { langAlpha: "eng", langBeta: "jpn" }],
  ["enableDictionary", () => commands.enableDictionary("jpn", "jpn"), "enable_dictionary", { langAlpha: "jpn", langBeta: "jpn" }],
  ["disableDictionary", () => commands.disableDictionary("eng", "eng"), "disable_dictionary", { langAlpha: "eng", langBeta: "eng" }],
  ["paginateEntries", () => commands.paginateEntries({ lang: "eng-jpn", q: "rain", refresh: false }), "paginate_entries", { lang: "eng-jpn", q: "rain", refresh: false }],
  ["paginateCards", () => commands.paginateCards({ q: null, status: "learning", after: null, perPage: 50 }), "paginate_cards", { q: null, status: "learning", after: null, perPage: 50 }],
  ["paginateCards perPage alone", () => commands.paginateCards({ perPage: 4 }), "paginate_cards", { perPage: 4 }],
  ["countCards", () => commands.countCards(), "count_cards", {}],
  ["listCardsForReview", () => commands.listCardsForReview(), "list_cards_for_review", {}],
  ["getReviewStats", () => commands.getReviewStats(), "get_review_stats", {}],
  ["getReviewCalendar", () => commands.getReviewCalendar(), "get_review_calendar", {}],
  ["showCard", () => commands.showCard(card), "show_card", { cardId: card }],
  ["createCard", () => commands.createCard("e1", "jpn"), "create_card", { entryId: "e1", targetLang: "jpn" }],
  ["updateCard", () => commands.updateCard({ id: card, notes: null }), "update_card", { cardInput: { id: card, notes: null } }],
  ["updateCard over a note", () => commands.updateCard({ id: card, notes: "new" }, ""), "update_card", { cardInput: { id: card, notes: "new" }, over: "" }],
  ["deleteCard", () => commands.deleteCard(card), "delete_card", { cardId: card }],
  ["setCardStatus", () => commands.setCardStatus(card, "known"), "set_card_status", { cardId: card, status: "known" }],
  ["setCardsStatus", () => commands.setCardsStatus([card, "c2"], "later"), "set_cards_status", { cardIds: [card, "c2"], status: "later" }],
  ["deleteCards", () => commands.deleteCards([card]), "delete_cards", { cardIds: [card] }],
  ["setCardSentence", () => commands.setCardSentence(card, "It rains."), "set_card_sentence", { cardId: card, sentence: "It rains." }],
  ["gradeCard with a session", () => commands.gradeCard(card, true, { duration_ms: 1234.6, mode: "type", session_id: "s1" }), "grade_card", { cardId: card, correct: true, context: { duration_ms: 1235, mode: "type", session_id: "s1" } }],
  ["gradeCard without a session", () => commands.gradeCard(card, false, { duration_ms: 10.2, mode: "flip" }), "grade_card", { cardId: card, correct: false, context: { duration_ms: 10, mode: "flip" } }],
  ["getInstallId", () => commands.getInstallId(), "get_install_id", {}],
  ["getLocalReviewSession", () => commands.getLocalReviewSession(D), "get_local_review_session", { readerLocalDate: D }],
  ["getReviewSession", () => commands.getReviewSession(D), "get_review_session", { readerLocalDate: D }],
  ["startReviewSession", () => commands.startReviewSession(input), "start_review_session", { input }],
  ["updateReviewSession", () => commands.updateReviewSession("s1", { updated_at: "t", active_ms: 99.7, ended_by: "timer" }), "update_review_session", { id: "s1", patch: { updated_at: "t", active_ms: 100, ended_by: "timer" } }],
  ["heartbeatReviewSession", () => commands.heartbeatReviewSession("s1", "h", 1500.4), "heartbeat_review_session", { id: "s1", holder: "h", activeMs: 1500 }],
  ["createFeedbackReport", () => commands.createFeedbackReport({ entry_id: "e1", issue: "audio", notes: "" }), "create_feedback_report", { feedbackReport: { entry_id: "e1", issue: "audio", notes: "" } }],
  ["getOnboarding", () => commands.getOnboarding(D), "get_onboarding", { readerLocalDate: D }],
  ["dismissOnboarding", () => commands.dismissOnboarding("forever", D), "dismiss_onboarding", { dismissal: "forever", readerLocalDate: D }],
  ["acknowledgeOnboardingComplete", () => commands.acknowledgeOnboardingComplete(), "acknowledge_onboarding_complete", {}],
  ["keepPagePreferences", () => commands.keepPagePreferences({ locale: "ja" }), "keep_page_preferences", { preferences: { locale: "ja" } }],
  ["getPagePreferences", () => commands.getPagePreferences(), "get_page_preferences", {}],
];

describe("command table", () => {
  it("holds 48 operations", () => {
    expect(Object.keys(commands)).toHaveLength(48);
    const named = new Set(table.map(([op]) => op.split(" ")[0]));
    expect([...named].sort()).toEqual(Object.keys(commands).sort());
  });

  // The program's table is the one source of the names; what each command
  // reads of its arguments is read from its body.
  const bodies = import.meta.glob<string>("../backend/src/commands/*.cpp", { query: "?raw", import: "default", eager: true });
  const [table_cpp] = Object.values(import.meta.glob<string>("../backend/src/commands/table.cpp", { query: "?raw", import: "default", eager: true }));
  const [dispatcherTest] = Object.values(import.meta.glob<string>("../backend/tests/commands/dispatcher_test.cpp", { query: "?raw", import: "default", eager: true }));
  const programNames = [...table_cpp!.matchAll(/Command\{"(\w+)"/g)].map((m) => m[1]!);
  // Keys read by each function of a file (one ends at the next closing brace
  // at the line's start); a command reads its own and those of the helpers
  // it calls.
  const keyRead = /args\.(required\w*|optional)\s*(?:<[^(]*>)?\(\s*"(\w+)"\s*\)/g;
  const reads = new Map<string, { required: Set<string>; optional: Set<string> }>();
  for (const text of Object.values(bodies)) {
    const functions = text.split(/\n}\n/).map((text) => ({
      name: /(\w+)\((?:const )?(?:Call|Args)&[^)]*\)\s*(?:->[^{]*)?\{/.exec(text)?.[1],
      text,
    }));
    for (const f of functions) {
      if (!f.name || !/\nAnswer \w+\(const Call& call\)/.test(`\n${f.text.trimStart()}`)) continue;
      const keys = { required: new Set<string>(), optional: new Set<string>() };
      const helpers = functions.filter((h) => h.name && h !== f && new RegExp(`\\b${h.name}\\(`).test(f.text));
      for (const text of [f.text, ...helpers.map((h) => h.text)]) {
        for (const m of text.matchAll(keyRead)) keys[m[1] === "optional" ? "optional" : "required"].add(m[2]!);
      }
      reads.set(f.name, keys);
    }
  }
  // Commands the page has no operation for.
  const unused = ["delete_card_by_entry_id"];

  it("names exactly the program's commands, as its dispatcher test does", () => {
    const called = new Set(table.map(([, , cmd]) => cmd));
    expect([...called].sort()).toEqual(programNames.filter((n) => !unused.includes(n)).sort());
    const listed = dispatcherTest!.match(/ALL_COMMANDS\{([^}]*)\}/)![1]!;
    expect([...listed.matchAll(/"(\w+)"/g)].map((m) => m[1]).sort()).toEqual([...programNames].sort());
  });

  it.each(table)("%s sends what its command reads: every required key, no other", (_op, _run, cmd, args) => {
    const keys = reads.get(cmd);
    expect(keys, `${cmd} has a body in the program's commands`).toBeDefined();
    const sent = Object.keys(args);
    expect(sent.filter((k) => !keys!.required.has(k) && !keys!.optional.has(k))).toEqual([]);
    expect([...keys!.required].filter((k) => !sent.includes(k))).toEqual([]);
  });

  it.each(table)("%s sends its command and exact arguments", async (_op, run, cmd, args) => {
    const fake = freshShell();
    fake.answer(cmd, null);
    await run();
    expect(fake.calls).toEqual([{ cmd, args }]);
  });

  it("passes the answer and the program's error text through unchanged", async () => {
    const fake = freshShell({ get_account: { email: "u1@example.org", username: "u1" }, create_feedback_report: refuse("unauthenticated") });
    await expect(commands.getAccount()).resolves.toEqual({ email: "u1@example.org", username: "u1" });
    await expect(commands.createFeedbackReport({ entry_id: "e", issue: "other", notes: "" })).rejects.toBe("unauthenticated");
    expect(fake.callsOf("create_feedback_report")).toHaveLength(1);
  });

  it("writes the local date zero-padded", () => {
    expect(localDate(new Date(2026, 0, 5, 23, 59))).toBe("2026-01-05");
    expect(localDate(new Date(987, 10, 30))).toBe("0987-11-30");
  });

  it("asks for today's date when none is given", async () => {
    vi.useFakeTimers({ now: new Date(2026, 6, 9, 0, 0, 1) });
    const fake = freshShell({ get_onboarding: {} });
    await commands.getOnboarding();
    vi.useRealTimers();
    expect(fake.callsOf("get_onboarding")).toEqual([{ readerLocalDate: "2026-07-09" }]);
  });
});

describe("page logger", () => {
  it("sends an event alone when there are no fields", async () => {
    const fake = freshShell();
    logger.backend.error("update_status_error");
    logger.backend.info("x", { a: 1 });
    await settle();
    expect(fake.callsOf("log")).toEqual([
      { level: "error", data: { event: "update_status_error" } },
      { level: "info", data: { a: 1, event: "x" } },
    ]);
  });
});

describe("subscriptions", () => {
  it("ends a subscription whose component left before the shell confirmed it", async () => {
    const fake = freshShell();
    const confirm = deferred<void>();
    const listen = fake.listen.bind(fake);
    fake.listen = async (e, h) => {
      await confirm.promise;
      return listen(e, h);
    };
    const seen: unknown[] = [];
    const end = subscribeWhileMounted("update_status", (p) => seen.push(p));
    end();
    confirm.resolve();
    await settle(10);
    expect(fake.listeners("update_status")).toBe(0);
    fake.emit("update_status", { phase: "ready", version: "1" });
    expect(seen).toEqual([]);
  });

  it("delivers payloads until the subscription ends", async () => {
    const fake = freshShell();
    const seen: unknown[] = [];
    const end = subscribeWhileMounted("db_changed", (p) => seen.push(p));
    await settle(10);
    fake.emit("db_changed", null);
    end();
    fake.emit("db_changed", null);
    expect(seen).toEqual([null]);
  });
});
