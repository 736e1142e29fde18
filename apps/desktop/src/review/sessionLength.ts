import type { Pace } from "../bridge/types";
import type { AnswerMode } from "../bridge/types";

export interface SessionOption {
  budget: number | null;
  cards: number;
  minutes: number;
}

export interface SessionLengthOptions {
  options: SessionOption[];
  suggested: number | null;
  minutes: number;
  badgeMinutes: number;
}

export const sessionPresets = [5, 15, 30] as const;

// The session presets with their estimates, from the due count, the pace in
// seconds per card and the preferred budget.
export function sessionLengthOptions(due: number, pace: number, budget: number | null = 15): SessionLengthOptions {
  const p = Number.isFinite(pace) && pace > 0 ? pace : 10;
  const total = due <= 0 ? 0 : Math.max(1, Math.ceil((due * p) / 60));
  const fit = (m: number) => Math.max(1, Math.round((m * 60) / p));
  const options: SessionOption[] = sessionPresets
    .filter((m) => m < total)
    .map((m) => ({ budget: m, cards: Math.min(due, fit(m)), minutes: m }));
  options.push({ budget: null, cards: due, minutes: total });
  const suggested = budget !== null && options.some((o) => o.budget === budget) ? budget : null;
  return { options, suggested, minutes: total, badgeMinutes: Math.min(15, total) };
}

export function paceFor(pace: Pace | undefined, mode: AnswerMode): number {
  return pace ? pace[mode] : 10;
}
