import type { KavrenReviewSession } from "../../bridge/types";

export type TodayReviewState = "in_progress" | "complete" | "not_started" | "no_cards_due";

export function todayReviewState(
  session: KavrenReviewSession | null | undefined,
  answeredToday: number,
  due: number,
): TodayReviewState {
  if (session && session.ended_at === null && !session.expired && session.answered > 0) return "in_progress";
  if (answeredToday > 0) return "complete";
  if (due > 0) return "not_started";
  return "no_cards_due";
}

export function extendableFromHome(session: KavrenReviewSession | null | undefined): boolean {
  return !!session && session.ended_at !== null && session.ended_by === "timer" && !session.expired;
}

export type SessionReadout =
  | { kind: "cards"; current: number; total: number }
  | { kind: "time"; elapsed: number; budget: number };

// An untimed session reads as the review screen reads it on the card it
// resumes on: that card's number of the answered and the `left` to come.
export function sessionReadout(s: KavrenReviewSession, left: number = s.planned_cards - s.answered): SessionReadout {
  if (s.budget_minutes === null) {
    const total = s.answered + Math.max(0, left);
    return { kind: "cards", current: Math.min(s.answered + 1, total), total };
  }
  const budget = s.budget_minutes + s.extended_minutes;
  return { kind: "time", budget, elapsed: Math.min(budget, Math.floor(s.active_ms / 60_000)) };
}
