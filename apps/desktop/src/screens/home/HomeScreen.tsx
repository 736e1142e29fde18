import { memo, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
import { Link, useNavigate } from "@tanstack/react-router";
import { Check, ChevronLeft, ChevronRight, Flame, NotebookPen, Sprout, Bookmark } from "lucide-react";
import { useLocale, useTranslations } from "use-intl";
import { Tooltip } from "radix-ui";
import type { KavrenCard, KavrenReviewSession } from "../../bridge/types";
import { CardSummary } from "../../cards/CardSummary";
import type { CardViewModel } from "../../entry/viewModels";
import { afterNextFrame } from "../../query/client";
import { queries, type ReviewList } from "../../query/queries";
import type { ReviewEngine } from "../../review/engine";
import { sessionQueue } from "../../review/engine";
import { sessionPresets } from "../../review/sessionLength";
import { CardFace } from "../../review/CardFace";
import { StatsTiles } from "../../review/StatsTiles";
import { reviewEngine } from "../../review/stores";
import { calendarWeeks, calendarYears, stepClasses } from "./calendar";
import { extendableFromHome, sessionReadout, todayReviewState } from "./today";
import { DictionaryStatusAlert } from "../dictionary/DictionaryStatusAlert";
import { GettingStartedChecklist } from "../onboard/GettingStarted";

export const EXTEND_MINUTES = 5;

// A preset starts a new session from the due list.
export function startPreset(engine: ReviewEngine, due: ReviewList, budget: number | null): void {
  engine.send({ type: "RESET" });
  engine.send({ type: "LOAD", cards: due.cards, pace: due.pace });
  engine.start(budget);
}

// Reopens a session the timer ended for five more minutes.
export function extendFromHome(engine: ReviewEngine, session: KavrenReviewSession, due: ReviewList): void {
  engine.send({ type: "RESET" });
  engine.resume(session, due.cards, due.pace);
  engine.send({ type: "EXTEND", minutes: EXTEND_MINUTES });
}

function Panel({ title, action, children, id }: { title: string; action?: ReactNode; children: ReactNode; id: string }) {
  return (
    <section data-panel={id} className="flex min-w-0 flex-col gap-3 rounded-xl border p-4">
      <div className="flex items-center justify-between gap-2">
        <h2 className="text-sm text-muted-foreground">{title}</h2>
        {action}
      </div>
      {children}
    </section>
  );
}

function Muted({ children }: { children: ReactNode }) {
  return <p className="py-8 text-center text-lg text-muted-foreground">{children}</p>;
}

export function CardPreview({ card }: { card: CardViewModel }) {
  return (
    <div data-testid="card-preview" className="flex flex-col items-center">
      <div className="z-10 flex w-full flex-col items-center rounded-xl border bg-background px-4 py-6 shadow-sm">
        <CardFace card={card} />
      </div>
      <div className="h-2 w-[92%] rounded-b-xl border border-t-0 bg-muted" />
    </div>
  );
}

const buttonClass = "rounded-lg px-4 py-2 text-center text-sm font-medium";
const primaryButton = `${buttonClass} bg-primary text-primary-foreground hover:opacity-90`;
const outlineButton = `${buttonClass} whitespace-nowrap border px-2 hover:bg-accent`;

function PresetRow({ due, session, extend }: { due: ReviewList; session: KavrenReviewSession | null; extend: boolean }) {
  const t = useTranslations();
  const navigate = useNavigate();
  const installId = useQuery(queries.getInstallId()).data!;
  const go = (run: (e: ReviewEngine) => void) => {
    run(reviewEngine(installId));
    void navigate({ to: "/review" });
  };
  const choices: (number | null)[] = [...sessionPresets, null];
  return (
    <div data-testid="preset-row" className="grid grid-cols-4 gap-2">
      {choices.map((budget, i) =>
        i === 0 && extend && session ? (
          <button key="extend" type="button" className={outlineButton} onClick={() => go((e) => extendFromHome(e, session, due))}>
            {t("home.review.presetExtend", { minutes: EXTEND_MINUTES })}
          </button>
        ) : (
          <button key={String(budget)} type="button" className={outlineButton} onClick={() => go((e) => startPreset(e, due, budget))}>
            {budget === null ? t("review.picker.everything") : t("review.picker.minutes", { minutes: budget })}
          </button>
        ),
      )}
    </div>
  );
}

function ReviewBox() {
  const t = useTranslations("home.review");
  const { data: due } = useQuery(queries.listCardsForReview());
  const { data: installId } = useQuery(queries.getInstallId());
  const { data: stats } = useQuery(queries.getReviewStats());
  const { data: session = null } = useQuery(queries.getLocalReviewSession());
  const [options, setOptions] = useState(false);
  if (!due || installId === undefined) return <Panel id="review" title={t("title")}>{null}</Panel>;
  const today = stats?.today;
  const state = todayReviewState(session, today?.cards ?? 0, due.cards.length);
  const queue = state === "in_progress" && session ? sessionQueue(session, due.cards) : null;
  const readout = queue && session ? sessionReadout(session, queue.length) : null;
  const next = queue ? queue[0] : due.cards[0];
  return (
    <Panel
      id="review"
      title={t("title")}
      action={readout && (
        <span data-testid="readout" className="text-sm tabular-nums text-muted-foreground">
          {readout.kind === "time"
            ? t("readoutTime", { elapsed: readout.elapsed, budget: readout.budget })
            : t("readoutCards", { answered: readout.current, total: readout.total })}
        </span>
      )}
    >
      <div data-today={state} className="flex flex-col gap-3">
        {state === "in_progress" && (
          <>
            {next && <CardPreview card={next} />}
            <Link to="/review" className={primaryButton}>{t("resume")}</Link>
            {options
              ? <PresetRow due={due} session={session} extend={false} />
              : <button type="button" className="text-sm text-link hover:underline" onClick={() => setOptions(true)}>{t("seeOptions")}</button>}
          </>
        )}
        {state === "complete" && today && (
          <>
            <div className="flex items-center gap-2">
              <span className="flex size-7 items-center justify-center rounded-full bg-success text-success-foreground"><Check className="size-4" /></span>
              <span className="font-medium">
                {Math.round(today.active_ms / 60_000) > 0 ? t("doneMinutes", { minutes: Math.round(today.active_ms / 60_000) }) : t("done")}
              </span>
            </div>
            <StatsTiles stats={{
              cards: today.cards,
              accuracy: today.accuracy,
              secondsPerCard: today.cards > 0 ? today.active_ms / today.cards / 1000 : null,
              bestStreak: today.best_streak,
            }} />
            {due.cards.length > 0 && <PresetRow due={due} session={session} extend={extendableFromHome(session)} />}
          </>
        )}
        {state === "not_started" && (
          <>
            {next && <CardPreview card={next} />}
            <Link to="/review" className={primaryButton}>{t("start")}</Link>
          </>
        )}
        {state === "no_cards_due" && <Muted>{t("empty")}</Muted>}
      </div>
    </Panel>
  );
}

function NoteMark({ label }: { label: string }) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <span role="img" aria-label={label} className="shrink-0 text-icon"><NotebookPen className="size-4" /></span>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="z-50 rounded-md bg-tooltip px-2 py-1 text-xs text-tooltip-foreground">{label}</Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

function RecentCards() {
  const t = useTranslations();
  const { data: recent = [] } = useQuery(queries.recentCards());
  return (
    <Panel
      id="recent"
      title={t("home.recent.title")}
      action={<Link to="/wordbook" className="text-sm text-link hover:underline">{t("home.recent.seeAll")}</Link>}
    >
      {recent.length === 0 ? <Muted>{t("home.recent.empty")}</Muted> : (
        <ul className="flex flex-col divide-y">
          {recent.map((c: KavrenCard) => (
            <li key={c.id} data-card={c.id} className="flex py-2">
              <CardSummary card={c} trailing={c.notes ? <NoteMark label={t("cards.wordbook.noteAdded")} /> : null} />
            </li>
          ))}
        </ul>
      )}
    </Panel>
  );
}

// Monday, Wednesday and Friday carry a label.
const labelledRows = [0, 2, 4];

function DaySquare({ date, step, label }: { date: string; step: number; label: string }) {
  return (
    <span
      role="img"
      data-date={date}
      data-step={step}
      title={label}
      aria-label={label}
      className={`h-3.5 rounded-[3px] ${stepClasses[step]}`}
    />
  );
}

// Made once per interface language: each is slow to make.
const calendarFormats = new Map<string, { month: Intl.DateTimeFormat; monthDay: Intl.DateTimeFormat; weekday: Intl.DateTimeFormat }>();

function calendarFormatsOf(locale: string) {
  let formats = calendarFormats.get(locale);
  if (!formats) {
    formats = {
      month: new Intl.DateTimeFormat(locale, { month: "short", timeZone: "UTC" }),
      monthDay: new Intl.DateTimeFormat(locale, { month: "short", day: "numeric", timeZone: "UTC" }),
      weekday: new Intl.DateTimeFormat(locale, { weekday: "short", timeZone: "UTC" }),
    };
    calendarFormats.set(locale, formats);
  }
  return formats;
}

// A year's hundreds of labelled days, drawn again only when the year or the
// answer changes.
const CalendarWeeks = memo(function CalendarWeeks({ year, today, days }: { year: number; today: string; days: { date: string; count: number }[] }) {
  const t = useTranslations("home.calendar");
  const { month, monthDay } = calendarFormatsOf(useLocale());
  return (
    <div className="flex gap-[3px]">
      {calendarWeeks(year, today, days).map((w, i) => (
        <div key={i} data-week={i} className="flex min-w-3 max-w-9 flex-1 flex-col gap-[3px]">
          <span className="h-[calc(1rem-3px)] whitespace-nowrap">{w.monthStart ? month.format(Date.UTC(year, w.monthStart.month, 1)) : ""}</span>
          {w.days.map((d, j) =>
            d === null ? <span key={j} className="h-3.5" /> : (
              <DaySquare key={j} date={d.date} step={d.step} label={t("reviewed", { count: d.count, date: monthDay.format(Date.parse(`${d.date}T00:00:00Z`)) })} />
            ),
          )}
        </div>
      ))}
    </div>
  );
});

const noDays: { date: string; count: number }[] = [];

export function Calendar() {
  const t = useTranslations("home.calendar");
  const locale = useLocale();
  const { data } = useQuery(queries.getReviewCalendar());
  const today = data?.today ?? new Date().toISOString().slice(0, 10);
  const days = data?.days ?? noDays;
  const { first, last } = calendarYears(days, today);
  const [year, setYear] = useState(last);
  // The grid's year of days is drawn once the frame that shows the rest of
  // the screen is: that frame does not wait for it.
  const [framed, setFramed] = useState(false);
  useEffect(() => {
    let gone = false;
    void afterNextFrame().then(() => {
      if (!gone) setFramed(true);
    });
    return () => {
      gone = true;
    };
  }, []);
  const shown = framed ? year : null;
  const scroller = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && shown !== null) el.scrollLeft = shown === last ? el.scrollWidth : 0;
  }, [shown, last]);
  const { weekday } = calendarFormatsOf(locale);
  // 2024-01-01 was a Monday.
  const weekdayName = (row: number) => weekday.format(Date.UTC(2024, 0, 1 + row));
  return (
    <Panel
      id="calendar"
      title={t("title")}
      action={
        <div className="flex items-center gap-1 text-sm">
          <button type="button" aria-label={t("prevYear")} disabled={year <= first} onClick={() => setYear(year - 1)} className="rounded p-1 hover:bg-accent disabled:opacity-40">
            <ChevronLeft className="size-4" />
          </button>
          <span data-testid="calendar-year" className="tabular-nums">{year}</span>
          <button type="button" aria-label={t("nextYear")} disabled={year >= last} onClick={() => setYear(year + 1)} className="rounded p-1 hover:bg-accent disabled:opacity-40">
            <ChevronRight className="size-4" />
          </button>
        </div>
      }
    >
      <div className="flex text-[10px] text-muted-foreground">
        <div className="grid shrink-0 pr-1" style={{ gridTemplateRows: `1rem repeat(7, 1fr)` }}>
          <span />
          {Array.from({ length: 7 }, (_, row) => (
            <span key={row} className="flex h-3.5 items-center">{labelledRows.includes(row) ? weekdayName(row) : ""}</span>
          ))}
        </div>
        <div ref={scroller} data-testid="calendar-grid" className="min-w-0 flex-1 overflow-x-auto">
          {/* Until then, a place of the grid's height: the month row and seven rows of days, 3px apart. */}
          {shown === null ? <div className="h-[calc(7.125rem+18px)]" /> : <CalendarWeeks year={shown} today={today} days={days} />}
        </div>
      </div>
      <div className="flex items-center justify-end gap-1 text-xs text-muted-foreground">
        {t("less")}
        {stepClasses.map((c) => <span key={c} className={`size-3 rounded-[3px] ${c}`} />)}
        {t("more")}
      </div>
    </Panel>
  );
}

// The icon takes its own place beside the figures, so that a narrow window
// wraps the label instead of drawing the icon over it.
function Tile({ label, value, tone, Icon }: { label: string; value: number; tone: string; Icon: typeof Flame }) {
  return (
    <div data-tile={label} className={`flex items-center gap-1 overflow-hidden rounded-xl py-3 pl-4 ${tone}`}>
      <div className="flex min-w-0 flex-1 flex-col">
        <span className="text-sm text-muted-foreground">{label}</span>
        <span className="text-3xl font-semibold tabular-nums">{value}</span>
      </div>
      <Icon aria-hidden className="-mr-2 size-12 shrink-0 opacity-20" />
    </div>
  );
}

export function HomeScreen({ celebrate = false }: { celebrate?: boolean }) {
  const t = useTranslations("home");
  const { data: stats } = useQuery(queries.getReviewStats());
  const { data: counts } = useQuery(queries.countCards());
  const saved = counts ? counts.learning + counts.later + counts.known : 0;
  return (
    <section data-screen="home" className="flex flex-1 flex-col gap-4 overflow-y-auto p-4">
      <DictionaryStatusAlert />
      <GettingStartedChecklist celebrate={celebrate} />
      <div className="grid grid-cols-3 gap-3">
        <Tile label={t("dayStreak")} value={stats?.day_streak ?? 0} tone="bg-surface-brand" Icon={Flame} />
        <Tile label={t("daysLearned")} value={stats?.days_learned ?? 0} tone="bg-surface-warm" Icon={Sprout} />
        <Tile label={t("wordsSaved")} value={saved} tone="bg-surface-emerald" Icon={Bookmark} />
      </div>
      <div className="grid grid-cols-2 gap-3">
        <ReviewBox />
        <RecentCards />
      </div>
      <Calendar />
    </section>
  );
}
