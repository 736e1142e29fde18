// The review calendar's grid: UTC calendar days, weeks from Monday.

const DAY_MS = 86_400_000;

export interface CalendarDay {
  date: string;
  count: number;
  step: number;
}

export interface CalendarWeek {
  days: (CalendarDay | null)[];
  // Index of the week's first day that starts a month, if any.
  monthStart: { day: number; month: number } | null;
}

// Step 0 is the theme's muted background; 1 to 4 are greens. Classes, not
// inline styles, so that hundreds of days stay cheap to draw.
export const stepClasses = [
  "bg-muted",
  "bg-[oklch(95%_0.052_163.051)]",
  "bg-[oklch(84.5%_0.143_164.978)]",
  "bg-[oklch(69.6%_0.17_162.48)]",
  "bg-[oklch(59.6%_0.145_163.225)]",
];

const dateText = (ms: number) => new Date(ms).toISOString().slice(0, 10);
const utcMidnight = (date: string) => Date.parse(`${date}T00:00:00Z`);

export function colourStep(count: number, max: number): number {
  if (count <= 0 || max <= 0) return 0;
  return Math.max(1, Math.ceil((count / max) * 4));
}

export function calendarYears(days: { date: string }[], today: string): { first: number; last: number } {
  const last = Number(today.slice(0, 4));
  const first = days.length > 0 ? Number(days[0]!.date.slice(0, 4)) : last;
  return { first: Math.min(first, last), last };
}

export function calendarWeeks(year: number, today: string, days: { date: string; count: number }[]): CalendarWeek[] {
  const prefix = `${String(year).padStart(4, "0")}-`;
  const counts = new Map<string, number>();
  for (const d of days) if (d.date.startsWith(prefix)) counts.set(d.date, (counts.get(d.date) ?? 0) + d.count);
  const max = Math.max(0, ...counts.values());
  const first = Date.UTC(year, 0, 1);
  const todayMs = utcMidnight(today);
  const endOfYear = Date.UTC(year, 11, 31);
  const last = todayMs < endOfYear ? todayMs : endOfYear;
  const weekday = new Date(first).getUTCDay();
  const weeks: CalendarWeek[] = [];
  for (let start = first - ((weekday + 6) % 7) * DAY_MS; start <= last; start += 7 * DAY_MS) {
    const week: CalendarWeek = { days: [], monthStart: null };
    for (let i = 0; i < 7; i++) {
      const ms = start + i * DAY_MS;
      if (ms < first || ms > last) {
        week.days.push(null);
        continue;
      }
      const date = dateText(ms);
      const count = counts.get(date) ?? 0;
      week.days.push({ date, count, step: colourStep(count, max) });
      if (week.monthStart === null && new Date(ms).getUTCDate() === 1) {
        week.monthStart = { day: i, month: new Date(ms).getUTCMonth() };
      }
    }
    weeks.push(week);
  }
  return weeks;
}
