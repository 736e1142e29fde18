import type { KavrenReviewSession } from "../src/bridge/types";
import { CardViewModel } from "../src/entry/viewModels";

// A due card and a stored session for the engine and the screens.
export const card = (id: string, fields: Record<string, unknown> = {}) =>
  new CardViewModel({
    id, status: "learning", headword: "雨", lang: "jpn", target_lang: "eng",
    senses: [{ translations: { eng: { glosses: [{ text: "rain" }] } } }], ...fields,
  });


export function storedSession(fields: Partial<KavrenReviewSession> = {}): KavrenReviewSession {
  return {
    id: "s1", started_at: "2026-03-02T09:00:00.000Z", started_local_date: "2026-03-02", utc_offset_minutes: 0,
    budget_minutes: 5, extended_minutes: 0, planned_cards: 3, queue_ids: ["a", "b", "c"], holder: "desktop:other",
    active_ms: 60_000, ended_at: null, ended_by: null, answered: 1, correct: 1, streak: 1, best_streak: 1,
    graded_card_ids: ["a"], last_activity_at: "2026-03-02T09:01:00.000Z", expired: false, ...fields,
  };
}
