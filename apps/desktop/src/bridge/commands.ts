import { noteFailure } from "./failures";
import { shell } from "./shell";
import type {
  AnswerMode, BrowserLogin, CardCounts, CardCursor, CardPage, CardStatus, DictionaryKey, DictionarySyncStatus,
  EntryPage, EventName, EventPayloads, FeedbackReport, GradeContext, HeartbeatOutcome,
  KavrenAccount, KavrenCard, KavrenDictionary, KavrenReviewSession, KavrenSetting, Lang, Locale,
  Onboarding, ReviewCalendar, ReviewDayStats, ReviewQueue, ReviewSessionInput,
  ReviewSessionPatch, SettingKind, SettingValue, UpdateStatus,
} from "./types";

// Every command the page knows, with its exact argument object. No operation
// transforms answers or retries; a coded refusal goes to the listeners of
// its code (a damaged store changes the whole page) and on as its text.
function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (shell().invoke(cmd, args) as Promise<T>).catch((refusal: unknown) => {
    throw noteFailure(refusal);
  });
}

export const commands = {
  log: (level: "info" | "error", data: { event: string; [field: string]: unknown }) =>
    call<null>("log", { level, data }),
  openDevtools: () => call<null>("open_devtools"),
  openBrowser: (path: string) => call<null>("open_browser", { path }),
  getUpdateStatus: () => call<UpdateStatus>("get_update_status"),
  installUpdate: () => call<null>("install_update"),
  syncDictionaries: () => call<null>("sync_dictionaries"),
  getDictionarySyncStatus: () => call<DictionarySyncStatus>("get_dictionary_sync_status"),
  syncFlashcards: () => call<null>("sync_flashcards"),
  setAsideStore: () => call<{ folder: string }>("set_aside_store"),
  startBrowserLogin: () => call<BrowserLogin>("start_browser_login"),
  submitLoginCode: (code: string) => call<KavrenAccount>("submit_login_code", { code: code.trim() }),
  logout: () => call<null>("logout"),
  getAccount: () => call<KavrenAccount | null>("get_account"),
  updateAccount: (change: { locale: Locale } | { timeZone: string }) =>
    call<KavrenAccount | null>("update_account", { ...change }),
  getSettings: () => call<KavrenSetting[]>("get_settings"),
  setSetting: (kind: SettingKind, value: SettingValue) =>
    call<KavrenSetting>("set_setting", { kind, value }),
  fetchAndUpdateAccount: () => call<KavrenAccount | null>("fetch_and_update_account"),
  listDictionaries: () => call<KavrenDictionary[]>("list_dictionaries"),
  getDictionary: (langAlpha: Lang, langBeta: Lang) =>
    call<KavrenDictionary>("get_dictionary", { langAlpha, langBeta }),
  enableDictionary: (langAlpha: Lang, langBeta: Lang) =>
    call<KavrenDictionary>("enable_dictionary", { langAlpha, langBeta }),
  disableDictionary: (langAlpha: Lang, langBeta: Lang) =>
    call<null>("disable_dictionary", { langAlpha, langBeta }),
  paginateEntries: (query: { lang: DictionaryKey; q: string; refresh: boolean }) =>
    call<EntryPage>("paginate_entries", { ...query }),
  paginateCards: (query: {
    q?: string | null;
    status?: CardStatus;
    after?: CardCursor | null;
    perPage?: number;
  }) => call<CardPage>("paginate_cards", { ...query }),
  countCards: () => call<CardCounts>("count_cards"),
  listCardsForReview: () => call<ReviewQueue>("list_cards_for_review"),
  getReviewStats: () => call<ReviewDayStats>("get_review_stats"),
  getReviewCalendar: () => call<ReviewCalendar>("get_review_calendar"),
  showCard: (cardId: string) => call<KavrenCard>("show_card", { cardId }),
  createCard: (entryId: string, targetLang: Lang) =>
    call<KavrenCard>("create_card", { entryId, targetLang }),
  // `over`: the note the text was typed over ("" for none); the program
  // then writes only over that note and otherwise answers the stored card.
  updateCard: (cardInput: { id: string; notes: string | null }, over?: string) =>
    call<KavrenCard>("update_card", { cardInput: { id: cardInput.id, notes: cardInput.notes }, over }),
  deleteCard: (cardId: string) => call<null>("delete_card", { cardId }),
  setCardStatus: (cardId: string, status: CardStatus) =>
    call<KavrenCard>("set_card_status", { cardId, status }),
  setCardsStatus: (cardIds: string[], status: CardStatus) =>
    call<KavrenCard[]>("set_cards_status", { cardIds, status }),
  deleteCards: (cardIds: string[]) => call<null>("delete_cards", { cardIds }),
  setCardSentence: (cardId: string, sentence: string | null) =>
    call<KavrenCard>("set_card_sentence", { cardId, sentence }),
  gradeCard: (cardId: string, correct: boolean, context: GradeContext) =>
    call<KavrenCard>("grade_card", { cardId, correct, context: gradeContext(context) }),
  getInstallId: () => call<string>("get_install_id"),
  getLocalReviewSession: (readerLocalDate: string = localDate()) =>
    call<KavrenReviewSession | null>("get_local_review_session", { readerLocalDate }),
  getReviewSession: (readerLocalDate: string = localDate()) =>
    call<KavrenReviewSession | null>("get_review_session", { readerLocalDate }),
  startReviewSession: (input: ReviewSessionInput) =>
    call<KavrenReviewSession>("start_review_session", { input }),
  updateReviewSession: (id: string, patch: ReviewSessionPatch) =>
    call<KavrenReviewSession>("update_review_session", { id, patch: reviewPatch(patch) }),
  heartbeatReviewSession: (id: string, holder: string, activeMs: number) =>
    call<HeartbeatOutcome>("heartbeat_review_session", { id, holder, activeMs: Math.round(activeMs) }),
  createFeedbackReport: (feedbackReport: FeedbackReport) =>
    call<null>("create_feedback_report", { feedbackReport }),
  getOnboarding: (readerLocalDate: string = localDate()) =>
    call<Onboarding>("get_onboarding", { readerLocalDate }),
  dismissOnboarding: (dismissal: "until_tomorrow" | "forever", readerLocalDate: string = localDate()) =>
    call<null>("dismiss_onboarding", { dismissal, readerLocalDate }),
  acknowledgeOnboardingComplete: () => call<null>("acknowledge_onboarding_complete"),
  keepPagePreferences: (preferences: Record<string, string>) =>
    call<null>("keep_page_preferences", { preferences }),
  getPagePreferences: () => call<Record<string, string>>("get_page_preferences"),
} as const;

export type Commands = typeof commands;

// A missing session id is left out, never sent as null.
function gradeContext(c: GradeContext): GradeContext {
  const out: GradeContext = { duration_ms: Math.round(c.duration_ms), mode: c.mode };
  if (c.session_id != null) out.session_id = c.session_id;
  return out;
}

function reviewPatch(p: ReviewSessionPatch): ReviewSessionPatch {
  const out: ReviewSessionPatch = { updated_at: p.updated_at };
  if (p.active_ms !== undefined) out.active_ms = Math.round(p.active_ms);
  if (p.extended_minutes !== undefined) out.extended_minutes = p.extended_minutes;
  if (p.holder !== undefined) out.holder = p.holder;
  if (p.ended_by !== undefined) out.ended_by = p.ended_by;
  return out;
}

// The page's calendar date in the system's time zone, "YYYY-MM-DD".
export function localDate(now: Date = new Date()): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${String(now.getFullYear()).padStart(4, "0")}-${p(now.getMonth() + 1)}-${p(now.getDate())}`;
}

export function subscribe<E extends EventName>(
  event: E,
  handler: (payload: EventPayloads[E]) => void,
): Promise<() => void> {
  return shell().listen(event, handler as (p: unknown) => void);
}

// Window focus as true (focused) or false (blurred).
export async function onFocusChanged(handler: (focused: boolean) => void): Promise<() => void> {
  const [a, b] = await Promise.all([
    shell().listen("window_focus", () => handler(true)),
    shell().listen("window_blur", () => handler(false)),
  ]);
  return () => {
    a();
    b();
  };
}

// A subscription for a component: ends it when the component leaves, also
// when it leaves before the shell has confirmed the subscription.
export function subscribeWhileMounted<E extends EventName>(
  event: E,
  handler: (payload: EventPayloads[E]) => void,
): () => void {
  let ended = false;
  let unlisten: (() => void) | null = null;
  subscribe(event, handler).then(
    (u) => (ended ? u() : (unlisten = u)),
    () => undefined,
  );
  return () => {
    ended = true;
    unlisten?.();
  };
}

// The native context menu; answers the chosen item's id, or null.
export function popupMenu(items: { id: string; text: string }[]): Promise<string | null> {
  return shell().invoke("plugin:menu|popup", { items }) as Promise<string | null>;
}

// The shell's opener: the window's capability lets only web, mail and
// telephone addresses through.
export function openUrl(url: string): Promise<null> {
  return shell().invoke("plugin:opener|open_url", { url }) as Promise<null>;
}

// The running program's version: an update replaces the program, while the
// page's own copy of the configuration is the one it was built with.
export function appVersion(): Promise<string> {
  return shell().invoke("plugin:app|version", {}) as Promise<string>;
}

export function platform(): string {
  return shell().platform();
}

export function crashReportDsn(): string {
  return shell().crashReportDsn();
}

export function heartbeatMs(): number | undefined {
  return shell().heartbeatMs();
}

export type { AnswerMode };
