import { createStore, type StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { commands } from "../bridge/commands";
import { logger } from "../bridge/logger";
import { keepStored } from "./kept";
import type { AnswerMode, DictionaryKey, Locale, SettingKind, SettingValue, Voices } from "../bridge/types";

export type Theme = "light" | "dark";

export interface Preferences {
  answerMode: AnswerMode;
  autoplaySearchResult: boolean;
  lang: DictionaryKey;
  locale: Locale;
  sessionBudget: number | null;
  reviewReminder: boolean;
  theme: Theme;
  voices: Voices;
}

export type PreferenceName = keyof Preferences;
export type SyncedName = "answerMode" | "sessionBudget" | "voices" | "reviewReminder";
export type LocalName = Exclude<PreferenceName, SyncedName>;

export const defaults: Preferences = {
  answerMode: "flip",
  autoplaySearchResult: false,
  lang: "eng",
  locale: "en",
  sessionBudget: 15,
  reviewReminder: true,
  theme: "light",
  voices: { eng: { male: true, female: false }, jpn: { male: true, female: true } },
};

// Pull order and the setting kind of each synced preference.
export const syncedKinds: [SyncedName, SettingKind][] = [
  ["answerMode", "answer_mode"],
  ["sessionBudget", "session_budget"],
  ["voices", "voices"],
  ["reviewReminder", "review_reminder"],
];

const textNames = new Set<PreferenceName>(["answerMode", "lang", "locale", "theme"]);

function encode(name: PreferenceName, value: unknown): string {
  return textNames.has(name) && typeof value === "string" ? value : JSON.stringify(value);
}

function readJson(text: string | null): { ok: true; value: unknown } | { ok: false } {
  if (text === null) return { ok: false };
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

export function readPreferences(storage: Storage): Preferences {
  const text = (name: PreferenceName) => storage.getItem(name);
  const budget = readJson(text("sessionBudget"));
  const voices = readJson(text("voices"));
  return {
    answerMode: (text("answerMode") as AnswerMode | null) ?? defaults.answerMode,
    autoplaySearchResult: text("autoplaySearchResult") === "true",
    lang: (text("lang") as DictionaryKey | null) ?? defaults.lang,
    locale: (text("locale") as Locale | null) ?? defaults.locale,
    sessionBudget: budget.ok ? (budget.value as number | null) : defaults.sessionBudget,
    reviewReminder: text("reviewReminder") !== "false",
    theme: (text("theme") as Theme | null) ?? defaults.theme,
    voices: voices.ok && voices.value !== null && typeof voices.value === "object"
      ? (voices.value as Voices)
      : defaults.voices,
  };
}

// A missing language or gender counts as off.
export function voiceOn(voices: Voices, lang: string, gender: string): boolean {
  return voices[lang]?.[gender] === true;
}

export function applyTheme(theme: Theme, body: HTMLElement = document.body): void {
  body.classList.remove("light", "dark");
  body.classList.add(theme);
}

export interface PreferenceStore {
  store: StoreApi<Preferences>;
  get(): Preferences;
  set<N extends PreferenceName>(name: N, value: Preferences[N]): void;
  toggleVoice(lang: string, gender: "male" | "female", on: boolean): void;
  pull(): Promise<void>;
  // Reads the storage again (after its entries came back from the program).
  reload(): void;
}

// `stored`: told after each write to the storage (the program keeps a copy).
export function createPreferenceStore(storage: Storage = localStorage, stored: () => void = () => undefined): PreferenceStore {
  const store = createStore<Preferences>(() => readPreferences(storage));
  // Kinds whose push has not answered yet: a pull must not undo them.
  const pending = new Map<SettingKind, number>();

  // Bumped on every local change of a kind, so a pull whose answer was read
  // before the change does not undo it either.
  const changes = new Map<SettingKind, number>();

  const push = (kind: SettingKind, value: SettingValue, onError: (e: unknown) => void) => {
    pending.set(kind, (pending.get(kind) ?? 0) + 1);
    commands
      .setSetting(kind, value)
      .catch(onError)
      .finally(() => {
        const n = (pending.get(kind) ?? 1) - 1;
        if (n > 0) pending.set(kind, n);
        else pending.delete(kind);
      });
  };

  const set = <N extends PreferenceName>(name: N, value: Preferences[N]) => {
    // The dictionary screen sets `lang` on every search: a value already
    // held and stored is neither written nor pushed again.
    if (Object.is(store.getState()[name], value) && storage.getItem(name) !== null) return;
    store.setState({ ...store.getState(), [name]: value }, true);
    storage.setItem(name, encode(name, value));
    stored();
    if (name === "theme") applyTheme(value as Theme);
    const synced = syncedKinds.find(([n]) => n === name);
    if (synced) {
      changes.set(synced[1], (changes.get(synced[1]) ?? 0) + 1);
      push(synced[1], value as SettingValue, (error) =>
        logger.error("set_setting", { key: name, error }),
      );
    }
  };

  return {
    store,
    get: () => store.getState(),
    set,
    toggleVoice(lang, gender, on) {
      const voices: Voices = { ...store.getState().voices };
      const forLang = { ...(voices[lang] ?? {}) };
      forLang[gender] = on;
      if (!on) forLang[gender === "male" ? "female" : "male"] = true;
      voices[lang] = forLang;
      set("voices", voices);
    },
    async pull() {
      const before = new Map(changes);
      let settings;
      try {
        settings = await commands.getSettings();
      } catch {
        return;
      }
      // Local preferences may have changed while the answer was on its way.
      const next: Preferences = { ...store.getState() };
      for (const [name, kind] of syncedKinds) {
        if (pending.has(kind) || changes.get(kind) !== before.get(kind)) continue;
        const entry = settings.find((s) => s.kind === kind);
        if (entry) {
          (next as unknown as Record<string, unknown>)[name] = entry.value;
          storage.setItem(name, encode(name, entry.value));
        } else if (storage.getItem(name) !== null) {
          push(kind, next[name] as SettingValue, () => undefined);
        }
      }
      store.setState(next, true);
      stored();
    },
    reload() {
      store.setState(readPreferences(storage), true);
      applyTheme(store.getState().theme);
    },
  };
}

let instance: PreferenceStore | null = null;

export function preferences(): PreferenceStore {
  return (instance ??= createPreferenceStore(localStorage, keepStored));
}

export function setPreferenceStore(p: PreferenceStore | null): void {
  instance = p;
}

export function usePreferences<T>(select: (p: Preferences) => T): T {
  return useStore(preferences().store, select);
}
