import { useTranslations } from "use-intl";

export interface StatsFigures {
  cards: number;
  accuracy: number | null;
  secondsPerCard: number | null;
  bestStreak: number;
}

const DASH = "\u2013";

export function formatAccuracy(accuracy: number | null): string {
  return accuracy === null ? DASH : `${Math.round(accuracy * 100)}%`;
}

// The unit comes from the interface's messages.
export function formatPerCard(seconds: number | null, unit: (seconds: string) => string): string {
  return seconds === null ? DASH : unit(seconds.toFixed(2));
}

export function StatsTiles({ stats }: { stats: StatsFigures }) {
  const t = useTranslations("common.reviewStats");
  const tiles: [string, string | number][] = [
    ["cards", stats.cards],
    ["accuracy", formatAccuracy(stats.accuracy)],
    ["perCard", formatPerCard(stats.secondsPerCard, (seconds) => t("seconds", { seconds }))],
    ["bestStreak", stats.bestStreak],
  ];
  return (
    <dl data-testid="stats-tiles" className="grid grid-cols-2 gap-2">
      {tiles.map(([key, value]) => (
        <div key={key} data-stat={key} className="flex flex-col-reverse rounded-lg bg-muted px-3 py-2">
          <dt className="text-xs text-muted-foreground">{t(key)}</dt>
          <dd className="text-xl font-semibold tabular-nums">{value}</dd>
        </div>
      ))}
    </dl>
  );
}
