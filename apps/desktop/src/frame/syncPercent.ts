import type { DictionarySyncStatus } from "../bridge/types";

export function downloadPercent(s: Pick<DictionarySyncStatus, "downloaded_mb" | "total_mb">): number {
  if (typeof s.total_mb !== "number" || s.total_mb === 0) return 0;
  return Math.min(100, ((s.downloaded_mb ?? 0) / s.total_mb) * 100);
}

export const sheetOpen = (phase: string) => phase === "downloading" || phase === "installing";

// A downloaded dictionary waits for the next sync or a restart to take the
// place of a damaged one that another process has open.
export const waitsForRestart = (s: Pick<DictionarySyncStatus, "phase" | "code">) =>
  s.phase === "failed" && s.code === "dictionary_waits_for_restart";
