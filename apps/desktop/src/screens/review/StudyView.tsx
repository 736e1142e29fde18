import { useEffect, useRef, useState, type FormEvent, type MouseEvent } from "react";
import { useQuery } from "@tanstack/react-query";
import { Tooltip } from "radix-ui";
import {
  Check, ChevronRight, CircleCheck, CirclePause, Keyboard, Pause, Play, Repeat, RotateCcw, X,
} from "lucide-react";
import { useTranslations } from "use-intl";
import { openUrl } from "../../bridge/commands";
import { CardContext } from "../../cards/CardContext";
import { CardNoteEditor } from "../../cards/CardNoteEditor";
import { noteWritten, saveCardNote } from "../../cards/operations";
import { EntryView } from "../../entry/EntryView";
import { wrapCard, type CardViewModel } from "../../entry/viewModels";
import { usePreferences, preferences } from "../../prefs/store";
import { CardFace } from "../../review/CardFace";
import { progress, remainingMs, sessionTotal } from "../../review/engine";
import { queries } from "../../query/queries";
import { CardOptions } from "./CardOptions";
import { useKey, useReview } from "./context";

export const FLIP_GUARD_MS = 250;
const TICK_MS = 500;

// The clock's instant: ticks every 500 ms while a timed session runs.
function useTick(): number {
  const { engine, state } = useReview();
  const active = state.budgetMinutes !== null && state.paused === null;
  const [tick, setTick] = useState(() => engine.now());
  useEffect(() => {
    if (!active) return;
    setTick(engine.now());
    const id = setInterval(() => setTick(engine.now()), TICK_MS);
    return () => clearInterval(id);
  }, [active, engine]);
  return active ? tick : engine.now();
}

export function clockText(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

export type HolderSurface = "www" | "desktop" | "extension" | null;

export function holderSurface(holder: string | null): HolderSurface {
  const at = holder?.indexOf(":") ?? -1;
  const head = at < 0 ? null : holder!.slice(0, at);
  return head === "www" || head === "desktop" || head === "extension" ? head : null;
}

function SessionClock({ now }: { now: number }) {
  const t = useTranslations("common.reviewClock");
  const { engine, state } = useReview();
  if (state.budgetMinutes === null) {
    return (
      <div data-testid="clock" className="text-sm tabular-nums text-muted-foreground">
        {state.answered + 1} {t("ofTotal", { total: sessionTotal(state) })}
      </div>
    );
  }
  const paused = state.paused !== null;
  return (
    <div data-testid="clock" className="flex items-center gap-3 text-sm tabular-nums">
      {state.paused !== "elsewhere" && (
        <button
          type="button"
          aria-label={paused ? t("resume") : t("pause")}
          onClick={() => engine.send({ type: paused ? "RESUME" : "PAUSE" })}
          className="rounded-md border p-1 hover:bg-accent"
        >
          {paused ? <Play className="size-3.5" /> : <Pause className="size-3.5" />}
        </button>
      )}
      <span data-testid="remaining" className="font-semibold">{clockText(remainingMs(state, now))}</span>
      <span className="text-muted-foreground">{t("cardsLeft", { cards: state.queue.length })}</span>
    </div>
  );
}

function ProgressBar({ value }: { value: number }) {
  return (
    <div className="h-1 w-full overflow-hidden rounded-full bg-muted">
      {/* Grown by scaling, not by width: the animation lays nothing out
          again in its frames, which the next card's frame would wait for. */}
      <div
        data-testid="progress"
        className="h-full w-full origin-left transition-transform duration-500"
        style={{ transform: `scaleX(${value})`, background: "linear-gradient(to right, #f18dc9, #733ff7)" }}
      />
    </div>
  );
}

const roundButton = "flex items-center justify-center rounded-full border hover:bg-accent disabled:opacity-40";
const bigButton = "rounded-full px-6 py-3 text-base font-semibold";

function PausePanel({ title, line }: { title: string; line?: string }) {
  return (
    <div data-testid="paused-panel" className="flex flex-1 flex-col items-center justify-center gap-2 rounded-2xl border p-8">
      <CirclePause className="size-10 text-icon" />
      <span className="text-lg font-semibold">{title}</span>
      {line && <span className="text-sm text-muted-foreground">{line}</span>}
    </div>
  );
}

function CardFront({ card }: { card: CardViewModel }) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-2 p-6">
      <CardFace card={card} large />
    </div>
  );
}

// The note the card has in the store now. The session's copy is the card as
// it was dealt: another device, or the wordbook, may have changed the note
// since (a take-over and a take-back keep the copy), and a draft weighed
// against that copy would be saved over the newer note.
function useStoredNotes(card: CardViewModel | undefined): string | null | undefined {
  const { data } = useQuery({ ...queries.showCard(card?.id ?? ""), enabled: card !== undefined });
  if (!card) return undefined;
  if (data?.id !== card.id) return card.notes;
  return typeof data.notes === "string" ? data.notes : null;
}

// The card's entry, its context sentence and its note.
function CardBack({ card, notes }: { card: CardViewModel; notes: string | null | undefined }) {
  const { engine } = useReview();
  const saveNote = async (text: string, over: string) => {
    const saved = await saveCardNote(card.id, text, { over });
    engine.send({ type: "REPLACE", card: wrapCard(saved) });
    return noteWritten(saved, text);
  };
  return (
    <div data-testid="card-back" className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto p-6">
      <EntryView entry={card} sourceLang={card.lang} targetLang={card.targetLang} collapseInflections />
      <hr />
      {card.context && (
        <>
          <CardContext
            headword={card.headword}
            otherForms={card.otherForms}
            sentence={card.context}
            url={card.contextUrl}
            pageTitle={card.contextPageTitle}
            savedAt={card.insertedAt}
            onOpen={(url) => void openUrl(url)}
            lang={card.lang}
          />
          <hr />
        </>
      )}
      <CardNoteEditor cardId={card.id} notes={notes} onSave={saveNote} />
    </div>
  );
}

function ModeSwitch({ card, to }: { card: CardViewModel; to: "type" | "flip" }) {
  const t = useTranslations("review.modeSwitch");
  const disabled = to === "type" && !card.typeModeEnabled;
  const button = (
    <button
      type="button"
      aria-label={to === "type" ? t("toType") : t("toFlip")}
      disabled={disabled}
      onClick={() => preferences().set("answerMode", to)}
      className={`${roundButton} size-11`}
    >
      {to === "type" ? <Keyboard className="size-5" /> : <Repeat className="size-5" />}
    </button>
  );
  if (!disabled) return button;
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild><span tabIndex={0}>{button}</span></Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="z-50 rounded bg-tooltip px-2 py-1 text-xs text-tooltip-foreground">
          {t("typeModeDisabled")}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

function FlipCard({ card, notes }: { card: CardViewModel; notes: string | null | undefined }) {
  const t = useTranslations("review.flipMode");
  const { engine, state, gradeFlip } = useReview();
  const shownAt = useRef(engine.now());
  const showAnswer = useRef<HTMLButtonElement>(null);
  const front = state.phase === "front";
  useEffect(() => {
    if (front) showAnswer.current?.focus();
  }, [front]);
  // A key press just as a new card appears was meant for the one before.
  const flipByKey = () => {
    if (engine.now() - shownAt.current < FLIP_GUARD_MS) return;
    engine.send({ type: "FLIP" });
  };
  const onShowAnswer = (e: MouseEvent) => (e.detail > 0 ? engine.send({ type: "FLIP" }) : flipByKey());
  useKey("Enter", flipByKey, front);
  useKey("ArrowLeft", () => gradeFlip(false), !front);
  useKey("ArrowRight", () => gradeFlip(true), !front);
  return (
    <>
      <div data-testid="review-card" data-mode="flip" data-phase={state.phase} className="flex min-h-72 flex-1 flex-col rounded-2xl border">
        {front ? <CardFront card={card} /> : <CardBack card={card} notes={notes} />}
      </div>
      <div className="flex items-center justify-between gap-3">
        {front ? (
          <>
            <ModeSwitch card={card} to="type" />
            <button ref={showAnswer} type="button" onClick={onShowAnswer} className={`${bigButton} flex-1 bg-primary text-primary-foreground`}>
              {t("showAnswer")}
            </button>
            <CardOptions card={card} />
          </>
        ) : (
          <div className="flex flex-1 justify-center gap-6">
            <button type="button" aria-label={t("missed")} onClick={() => gradeFlip(false)} className="flex size-14 items-center justify-center rounded-full bg-destructive text-destructive-foreground">
              <X className="size-6" />
            </button>
            <button type="button" aria-label={t("knew")} onClick={() => gradeFlip(true)} className="flex size-14 items-center justify-center rounded-full bg-success text-success-foreground">
              <Check className="size-6" />
            </button>
          </div>
        )}
      </div>
    </>
  );
}

const SHAKE = [0, -6, 6, -6, 6, 0].map((x) => ({ transform: `translateX(${x}px)` }));

// The answer being typed, kept while a pause (a lost focus, leaving the
// screen, a take-over) draws the type card away, for the same card of the
// same session when it comes back.
let draft: { key: string; text: string } | null = null;

function TypeCard({ card, notes }: { card: CardViewModel; notes: string | null | undefined }) {
  const t = useTranslations("review.typeMode");
  const { engine, state, submitTyped } = useReview();
  const draftKey = `${state.sessionId}:${card.id}:${state.answered}`;
  const [text, setTextState] = useState(() => (draft?.key === draftKey ? draft.text : ""));
  const setText = (value: string) => {
    draft = { key: draftKey, text: value };
    setTextState(value);
  };
  const field = useRef<HTMLInputElement>(null);
  const front = state.phase === "front";
  const judgement = state.judgement;
  const retry = state.retry;
  useEffect(() => field.current?.focus(), []);
  useEffect(() => {
    if (retry) field.current?.animate?.(SHAKE, { duration: 300, easing: "ease-in-out" });
  }, [retry]);
  const next = () => engine.send({ type: "NEXT" });
  useKey("Enter", next, !front);
  useKey("ArrowRight", next, !front);
  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    field.current?.focus();
    if (front) submitTyped(text);
    else next();
  };
  const retryLine = retry && (retry.reason === "headword"
    ? t("retryHeadword")
    : card.targetLang === "jpn" ? t("retryScriptJpn") : t("retryScriptEng"));
  const tone = !judgement ? "" : judgement.correct ? "border-success bg-success/10" : "border-destructive bg-destructive/10";
  return (
    <>
      <div data-testid="review-card" data-mode="type" data-phase={state.phase} className="relative flex min-h-72 flex-1 flex-col rounded-2xl border">
        {!front && judgement && (
          <div data-testid="verdict" data-verdict={judgement.verdict} className="absolute left-1/2 top-3 flex -translate-x-1/2 items-center gap-1.5 rounded-full border bg-background px-3 py-1 text-sm">
            {judgement.correct
              ? <CircleCheck className="size-4 text-success" />
              : <RotateCcw className="size-4 text-destructive" />}
            {judgement.verdict === "close" ? t("close") : judgement.correct ? t("correct") : t("tryAgain")}
          </div>
        )}
        {front ? <CardFront card={card} /> : <div className="flex min-h-0 flex-1 pt-8"><CardBack card={card} notes={notes} /></div>}
      </div>
      {retryLine && (
        <p key={retry.count} role="alert" data-testid="retry" className="text-center text-sm text-warning">{retryLine}</p>
      )}
      <div className="flex items-center gap-3">
        <ModeSwitch card={card} to="flip" />
        <form onSubmit={onSubmit} className="relative flex-1">
          <input
            ref={field}
            value={text}
            readOnly={!front}
            onChange={(e) => front && setText(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && e.repeat && e.preventDefault()}
            autoComplete="off"
            autoCapitalize="off"
            autoCorrect="off"
            spellCheck={false}
            placeholder={card.targetLang === "jpn" ? t("placeholderJpn") : t("placeholderEng")}
            className={`w-full rounded-full border py-3 pl-5 pr-14 text-base outline-none focus:ring-2 ${tone}`}
          />
          <button
            type="submit"
            aria-label={front ? t("submit") : t("next")}
            disabled={front && text.trim() === ""}
            className="absolute right-1.5 top-1/2 flex size-9 -translate-y-1/2 items-center justify-center rounded-full bg-primary text-primary-foreground disabled:opacity-40"
          >
            <ChevronRight className="size-5" />
          </button>
        </form>
        <CardOptions card={card} />
      </div>
    </>
  );
}

const elsewhereLines = {
  desktop: "reviewElsewhere.onDesktop",
  extension: "reviewElsewhere.onExtension",
  www: "reviewElsewhere.onWeb",
} as const;

export function StudyView() {
  const t = useTranslations("common");
  const { engine, state, takeBack } = useReview();
  const mode = usePreferences((p) => p.answerMode);
  const now = useTick();
  const card = state.queue[0];
  // Asked for when the card is dealt and kept through a pause, so that it is
  // known by the time the back shows.
  const notes = useStoredNotes(card);
  const paused = state.paused;
  // A revealed card keeps the mode it was answered in, so that switching the
  // mode there neither grades it again nor leaves it ungraded.
  const typeCard = state.phase === "revealed"
    ? state.judgement !== null
    : mode === "type" && !!card?.typeModeEnabled;
  useKey("Enter", () => (paused === "elsewhere" ? takeBack() : engine.send({ type: "RESUME" })), paused !== null);
  const surface = holderSurface(state.holder);
  const elsewhereLine = surface === null ? "reviewElsewhere.onDevice" : elsewhereLines[surface];
  const roundResume = `${bigButton} bg-primary text-primary-foreground`;
  return (
    // No taller than the screen: a long card scrolls its own content and the
    // answer buttons under it stay in view.
    <div data-testid="study" className="mx-auto flex min-h-0 w-full max-w-2xl flex-1 flex-col gap-3">
      <SessionClock now={now} />
      <ProgressBar value={progress(state, now)} />
      {paused === "elsewhere" ? (
        <>
          <PausePanel title={t("reviewElsewhere.title")} line={t(elsewhereLine)} />
          <div className="flex justify-center">
            <button type="button" onClick={takeBack} className={roundResume}>{t("reviewElsewhere.resume")}</button>
          </div>
        </>
      ) : paused !== null ? (
        <>
          <PausePanel title={t("reviewClock.paused")} />
          <div className="flex justify-center">
            <button type="button" onClick={() => engine.send({ type: "RESUME" })} className={roundResume}>{t("reviewClock.resume")}</button>
          </div>
        </>
      ) : card && typeCard ? (
        <TypeCard key={`${card.id}:${state.answered}`} card={card} notes={notes} />
      ) : card ? (
        <FlipCard key={`${card.id}:${state.answered}`} card={card} notes={notes} />
      ) : null}
    </div>
  );
}
