// Records of the program as the page reads them. Nested fields keep the
// program's snake_case names.

import type { FailureCode } from "./failures";

export type Lang = "eng" | "jpn";
export type DictionaryKey = "eng" | "jpn" | "eng-jpn";
export type Locale = "en" | "ja";
export type CardStatus = "learning" | "later" | "known";
export type AnswerMode = "flip" | "type";
export type SettingKind = "answer_mode" | "session_budget" | "voices" | "review_reminder";
export type Voices = Record<string, Record<string, boolean>>;
export type SettingValue = string | number | boolean | null | Voices;

export interface KavrenSetting {
  kind: SettingKind;
  value: SettingValue;
}

// The sign-in address the program opened, or failed to open, in the browser.
export interface BrowserLogin {
  address: string;
  opened: boolean;
}

// The program answers exactly these of the account.
export interface KavrenAccount {
  email: string;
  username: string;
}

export interface KavrenDictionary {
  key: DictionaryKey;
  lang_alpha: Lang;
  lang_beta: Lang;
  [field: string]: unknown;
}

export interface Pace {
  flip: number;
  type: number;
}

export interface KavrenCard {
  id: string;
  status: CardStatus;
  [field: string]: unknown;
}

export interface ReviewQueue {
  cards: KavrenCard[];
  pace: Pace;
  last_reviewed_at?: string | null;
}

export interface CardCursor {
  [field: string]: unknown;
}

export interface CardPage {
  entries: KavrenCard[];
  next_cursor: CardCursor | null;
  [field: string]: unknown;
}

export interface CardCounts {
  learning: number;
  later: number;
  known: number;
  [field: string]: unknown;
}

export interface EntryPage {
  entries: unknown[];
  next_page: number | null;
  suggestions: unknown[];
  [field: string]: unknown;
}

export type SyncPhase = "idle" | "downloading" | "installing" | string;

// Why a provisioning failed, where the learner is told in words of their own.
export type DictionaryFailureCode = Extract<FailureCode, "dictionary_preparing" | "dictionary_waits_for_restart">;

export interface DictionarySyncStatus {
  provisioned: boolean;
  phase: SyncPhase;
  downloaded_mb: number | null;
  total_mb: number | null;
  // The program's own text, for its log; never shown.
  error: string | null;
  // A failure the page tells apart (failureCodes.json), else null.
  code: FailureCode | null;
}

export interface UpdateStatus {
  phase: "idle" | "downloading" | "ready";
  version: string | null;
}

export interface DeepLinkPayload {
  url: string;
  path: string;
}

export interface GradeContext {
  duration_ms: number;
  mode: AnswerMode;
  session_id?: string;
}

export interface ReviewSessionInput {
  id: string;
  started_at: string;
  started_local_date: string;
  utc_offset_minutes: number;
  surface: string;
  budget_minutes: number | null;
  planned_cards: number;
  queue_ids: string[];
  holder: string | null;
  updated_at: string;
}

export interface ReviewSessionPatch {
  updated_at: string;
  active_ms?: number;
  extended_minutes?: number;
  holder?: string;
  ended_by?: string;
}

export type HeartbeatOutcome =
  | { type: "held" | "offline" | "ended" }
  | { type: "taken_over"; holder: string };

export interface KavrenReviewSession {
  id: string;
  started_at: string;
  started_local_date: string;
  utc_offset_minutes: number;
  surface?: string;
  budget_minutes: number | null;
  extended_minutes: number;
  planned_cards: number;
  queue_ids: string[];
  holder: string | null;
  active_ms: number;
  ended_at: string | null;
  ended_by: string | null;
  answered: number;
  correct: number;
  streak: number;
  best_streak: number;
  graded_card_ids: string[];
  last_activity_at: string | null;
  expired: boolean;
  [field: string]: unknown;
}

export interface ReviewDayStats {
  day_streak: number;
  days_learned: number;
  today: { cards: number; active_ms: number; accuracy: number | null; best_streak: number };
  [field: string]: unknown;
}

export interface ReviewCalendar {
  today: string;
  days: { date: string; count: number }[];
  [field: string]: unknown;
}
export type Onboarding = Record<string, unknown>;

export interface FeedbackReport {
  entry_id: string;
  issue: string;
  notes: string;
}

// The eight events the shell sends and their payloads.
export interface EventPayloads {
  deep_link: DeepLinkPayload;
  db_changed: null;
  login_complete: null;
  login_failed: null;
  cards_sync_started: Record<string, never>;
  cards_sync_completed: Record<string, never>;
  update_status: UpdateStatus;
  dictionary_sync_status: DictionarySyncStatus;
}
export type EventName = keyof EventPayloads;
