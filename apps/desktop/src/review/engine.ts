import type { AnswerMode, KavrenReviewSession, Pace } from "../bridge/types";
import type { CardViewModel } from "../entry/viewModels";
import { judgeTypedAnswer, type Judgement, type RetryReason } from "./judge";

export type ReviewStatus = "idle" | "empty" | "ready" | "reviewing" | "complete";
export type PauseReason = "user" | "hidden" | "elsewhere";
export type EndReason = "timer" | "drained" | "elsewhere";

export interface ReviewState {
  status: ReviewStatus;
  pool: CardViewModel[];
  pace: Pace;
  queue: CardViewModel[];
  budgetMinutes: number | null;
  extendedMinutes: number;
  answered: number;
  answeredIds: string[];
  phase: "front" | "revealed";
  judgement: Judgement | null;
  retry: { reason: RetryReason; count: number } | null;
  paused: PauseReason | null;
  activeMs: number;
  runningSince: number | null;
  activeMsAtDeal: number;
  correctCount: number;
  streak: number;
  bestStreak: number;
  sessionId: string | null;
  holder: string | null;
  startedAt: number | null;
  plannedCards: number;
  endedBy: EndReason | null;
}

export type ReviewEvent =
  | { type: "LOAD"; cards: CardViewModel[]; pace: Pace }
  | { type: "RESET" }
  | { type: "START"; budget: number | null; sessionId: string; holder: string }
  | { type: "RESUME_SESSION"; session: KavrenReviewSession; cards: CardViewModel[]; pace: Pace; holder: string }
  | { type: "TAKEN_OVER"; holder: string }
  | { type: "ENDED_ELSEWHERE" }
  | { type: "EXTEND"; minutes: number }
  | { type: "PAUSE"; reason?: "user" | "hidden" }
  | { type: "RESUME"; reason?: "user" | "hidden" }
  | { type: "FLIP" }
  | { type: "REVEAL_TYPED"; judgement: Judgement }
  | { type: "RETRY_TYPED"; reason: RetryReason }
  | { type: "NEXT"; correct?: boolean }
  | { type: "REMOVE"; cardId: string }
  | { type: "REPLACE"; card: CardViewModel };

export const initialReviewState: ReviewState = Object.freeze({
  status: "idle",
  pool: [],
  pace: { flip: 0, type: 0 },
  queue: [],
  budgetMinutes: null,
  extendedMinutes: 0,
  answered: 0,
  answeredIds: [],
  phase: "front",
  judgement: null,
  retry: null,
  paused: null,
  activeMs: 0,
  runningSince: null,
  activeMsAtDeal: 0,
  correctCount: 0,
  streak: 0,
  bestStreak: 0,
  sessionId: null,
  holder: null,
  startedAt: null,
  plannedCards: 0,
  endedBy: null,
}) as ReviewState;

const MINUTE_MS = 60_000;
export const HEARTBEAT_MS = 30_000;
const ACTIVITY_WINDOW_MS = 21_600_000;

// --- derived values ---------------------------------------------------------

export function isRunning(s: ReviewState): boolean {
  return s.status === "reviewing" && s.paused === null;
}

export function activeMsAt(s: ReviewState, now: number): number {
  return s.runningSince === null ? s.activeMs : s.activeMs + Math.max(0, now - s.runningSince);
}

export function cardDurationMs(s: ReviewState, now: number): number {
  return Math.max(0, activeMsAt(s, now) - s.activeMsAtDeal);
}

export function remainingMs(s: ReviewState, now: number): number {
  return (s.budgetMinutes ?? 0) * MINUTE_MS - activeMsAt(s, now);
}

export function sessionTotal(s: ReviewState): number {
  return s.answered + s.queue.length;
}

export function cardsLeft(s: ReviewState): number {
  return s.queue.length + s.pool.length;
}

export function canExtend(s: ReviewState): boolean {
  return s.status === "complete" && s.budgetMinutes !== null &&
    (s.endedBy === "timer" || s.endedBy === "drained") && cardsLeft(s) > 0;
}

export function progress(s: ReviewState, now: number): number {
  if (s.budgetMinutes === null) {
    const total = sessionTotal(s);
    return total === 0 ? 0 : s.answered / total;
  }
  return Math.min(1, Math.max(0, activeMsAt(s, now) / (s.budgetMinutes * MINUTE_MS)));
}

export interface SessionStats {
  cards: number;
  accuracy: number | null;
  secondsPerCard: number | null;
  bestStreak: number;
}

export function sessionStats(s: ReviewState, now?: number): SessionStats {
  const active = now === undefined ? s.activeMs : activeMsAt(s, now);
  return {
    cards: s.answered,
    accuracy: s.answered > 0 ? s.correctCount / s.answered : null,
    secondsPerCard: s.answered > 0 ? active / s.answered / 1000 : null,
    bestStreak: s.bestStreak,
  };
}

export function sessionKey(s: ReviewState): string | null {
  return s.sessionId === null ? null : `${s.sessionId}:${s.status}:${s.paused === "elsewhere"}`;
}

// --- stored sessions ----------------------------------------------------------

export function sessionQueue<C extends { id: string }>(session: KavrenReviewSession, cards: C[]): C[] {
  const graded = new Set(session.graded_card_ids);
  const queued = new Set(session.queue_ids);
  const byId = new Map(cards.map((c) => [c.id, c]));
  const first = session.queue_ids
    .filter((id) => !graded.has(id))
    .map((id) => byId.get(id))
    .filter((c): c is C => c !== undefined);
  const rest = cards.filter((c) => !queued.has(c.id) && !graded.has(c.id));
  return [...new Set([...first, ...rest])];
}

const pad2 = (n: number) => String(n).padStart(2, "0");

export function localDateOf(now: number): string {
  const d = new Date(now);
  return `${String(d.getFullYear()).padStart(4, "0")}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

export function utcOffsetOf(now: number): number {
  return -new Date(now).getTimezoneOffset();
}

export function isSessionExpired(session: KavrenReviewSession, now: number, readerDate: string): boolean {
  const last = Date.parse(session.last_activity_at ?? session.started_at);
  if (Number.isFinite(last) && last + ACTIVITY_WINDOW_MS < now) return true;
  const [y, m, d] = session.started_local_date.split("-").map(Number) as [number, number, number];
  const midnight = Date.UTC(y, m - 1, d + 1) - session.utc_offset_minutes * MINUTE_MS;
  if (now >= midnight) return true;
  return readerDate > session.started_local_date;
}

export function resumableSession(
  session: KavrenReviewSession | null | undefined,
  now: number,
): KavrenReviewSession | null {
  if (!session || session.answered <= 0 || session.ended_at !== null) return null;
  return isSessionExpired(session, now, localDateOf(now)) ? null : session;
}

// --- the reducer ----------------------------------------------------------------

function stopClock(s: ReviewState, now: number): Pick<ReviewState, "activeMs" | "runningSince"> {
  return { activeMs: activeMsAt(s, now), runningSince: null };
}

function complete(s: ReviewState, now: number, reason: EndReason): ReviewState {
  return {
    ...s, ...stopClock(s, now), status: "complete", phase: "front",
    judgement: null, retry: null, paused: null, endedBy: reason,
  };
}

function next(s: ReviewState, now: number, correct: boolean | undefined): ReviewState {
  if (s.status !== "reviewing" || s.phase !== "revealed" || s.queue.length === 0) return s;
  const right = correct ?? s.judgement?.correct ?? false;
  const [dealt, ...queue] = s.queue as [CardViewModel, ...CardViewModel[]];
  const reason: EndReason | null = queue.length === 0
    ? "drained"
    : s.budgetMinutes !== null && remainingMs(s, now) <= 0 ? "timer" : null;
  const active = activeMsAt(s, now);
  const streak = right ? s.streak + 1 : 0;
  return {
    ...s,
    queue,
    activeMsAtDeal: active,
    answered: s.answered + 1,
    answeredIds: [...s.answeredIds, dealt.id],
    correctCount: s.correctCount + (right ? 1 : 0),
    streak,
    bestStreak: Math.max(s.bestStreak, streak),
    phase: "front",
    judgement: null,
    retry: null,
    paused: null,
    // Lifting a pause restarts the clock, so that a running state always counts.
    ...(reason ? { activeMs: active, runningSince: null } : { runningSince: s.runningSince ?? now }),
    status: reason ? "complete" : "reviewing",
    endedBy: reason,
  };
}

function resumeSession(event: Extract<ReviewEvent, { type: "RESUME_SESSION" }>, now: number): ReviewState {
  const { session } = event;
  const queue = sessionQueue(session, event.cards);
  const budget = session.budget_minutes === null ? null : session.budget_minutes + session.extended_minutes;
  const ended: EndReason | null = queue.length === 0
    ? "drained"
    : budget !== null && session.active_ms >= budget * MINUTE_MS ? "timer" : null;
  return {
    ...initialReviewState,
    status: ended ? "complete" : "reviewing",
    pace: event.pace,
    queue,
    budgetMinutes: budget,
    extendedMinutes: session.extended_minutes,
    answered: session.answered,
    answeredIds: [...session.graded_card_ids],
    activeMs: session.active_ms,
    activeMsAtDeal: session.active_ms,
    runningSince: ended ? null : now,
    correctCount: session.correct,
    streak: session.streak,
    bestStreak: session.best_streak,
    sessionId: session.id,
    holder: event.holder,
    startedAt: Date.parse(session.started_at),
    plannedCards: session.planned_cards,
    endedBy: ended,
  };
}

function remove(s: ReviewState, now: number, cardId: string): ReviewState {
  if (s.pool.some((c) => c.id === cardId)) {
    const pool = s.pool.filter((c) => c.id !== cardId);
    return { ...s, pool, status: s.status === "ready" && pool.length === 0 ? "empty" : s.status };
  }
  const at = s.queue.findIndex((c) => c.id === cardId);
  if (s.status !== "reviewing" || at < 0) return s;
  const out: ReviewState = { ...s, queue: s.queue.filter((c) => c.id !== cardId) };
  if (out.queue.length === 0) return complete(out, now, "drained");
  if (at === 0) return { ...out, phase: "front", judgement: null, retry: null, activeMsAtDeal: activeMsAt(s, now) };
  return out;
}

export function reduce(s: ReviewState, e: ReviewEvent, now: number): ReviewState {
  const reviewing = s.status === "reviewing";
  switch (e.type) {
    case "LOAD": {
      if (reviewing || s.status === "complete") {
        const known = new Set([...s.queue.map((c) => c.id), ...s.answeredIds]);
        return { ...s, pool: e.cards.filter((c) => !known.has(c.id)), pace: e.pace };
      }
      return { ...initialReviewState, status: e.cards.length === 0 ? "empty" : "ready", pool: e.cards, pace: e.pace };
    }
    case "RESET":
      return initialReviewState;
    case "START":
      if (s.status !== "ready") return s;
      return {
        ...initialReviewState, status: "reviewing", pace: s.pace, queue: s.pool, budgetMinutes: e.budget,
        runningSince: now, startedAt: now, sessionId: e.sessionId, holder: e.holder, plannedCards: s.pool.length,
      };
    case "RESUME_SESSION":
      return resumeSession(e, now);
    case "TAKEN_OVER":
      if (!reviewing || e.holder === s.holder) return s;
      return { ...s, ...stopClock(s, now), paused: "elsewhere", holder: e.holder };
    case "ENDED_ELSEWHERE": {
      if (!reviewing) return s;
      const counted = s.phase === "revealed" && s.judgement ? next(s, now, undefined) : s;
      return complete(counted, now, "elsewhere");
    }
    case "EXTEND":
      if (!canExtend(s)) return s;
      return {
        ...s, status: "reviewing", queue: [...s.queue, ...s.pool], pool: [],
        budgetMinutes: s.budgetMinutes! + e.minutes, extendedMinutes: s.extendedMinutes + e.minutes,
        phase: "front", judgement: null, retry: null, paused: null, endedBy: null,
        runningSince: now, activeMsAtDeal: s.activeMs,
      };
    case "PAUSE":
      if (!reviewing || s.paused !== null) return s;
      return { ...s, ...stopClock(s, now), paused: e.reason ?? "user" };
    case "RESUME":
      if (!reviewing || s.paused === null || s.paused === "elsewhere") return s;
      if (e.reason === "hidden" && s.paused !== "hidden") return s;
      return { ...s, paused: null, runningSince: now };
    case "FLIP":
      if (!reviewing || s.phase !== "front") return s;
      return { ...s, phase: "revealed", retry: null };
    case "REVEAL_TYPED":
      if (!reviewing || s.phase !== "front") return s;
      return { ...s, phase: "revealed", judgement: e.judgement, retry: null };
    case "RETRY_TYPED":
      if (!reviewing || s.phase !== "front") return s;
      return { ...s, retry: { reason: e.reason, count: (s.retry?.count ?? 0) + 1 } };
    case "NEXT":
      return next(s, now, e.correct);
    case "REMOVE":
      return remove(s, now, e.cardId);
    case "REPLACE": {
      const swap = (cards: CardViewModel[]) => cards.map((c) => (c.id === e.card.id ? e.card : c));
      if (!s.queue.some((c) => c.id === e.card.id) && !s.pool.some((c) => c.id === e.card.id)) return s;
      return { ...s, queue: swap(s.queue), pool: swap(s.pool) };
    }
  }
}

// --- ports ------------------------------------------------------------------------

export interface GradeContext {
  durationMs: number;
  mode: AnswerMode;
  sessionId: string | null;
}

export interface GradeStore {
  grade(cardId: string, correct: boolean, context: GradeContext): Promise<{ holder?: string } | void>;
}

export interface SessionStartInput {
  id: string;
  startedAt: string;
  startedLocalDate: string;
  utcOffsetMinutes: number;
  surface: string;
  budgetMinutes: number | null;
  plannedCards: number;
  queueIds: string[];
  holder: string;
  updatedAt: string;
}

export interface SessionPatch {
  updatedAt: string;
  activeMs?: number;
  extendedMinutes?: number;
  holder?: string;
}

export type HeartbeatAnswer = { ok: true } | { ok: false; ended: true } | { ok: false; holder: string };

export interface SessionStore {
  start(input: SessionStartInput): Promise<unknown>;
  update(id: string, patch: SessionPatch): Promise<unknown>;
  end(id: string, reason: "timer" | "drained", activeMs: number, updatedAt: string): Promise<unknown>;
  claim(id: string, holder: string, updatedAt: string): Promise<KavrenReviewSession>;
  heartbeat(id: string, holder: string, activeMs: number): Promise<HeartbeatAnswer>;
}

// A port's rejection, as the engine passes it on.
export class StoreFailed extends Error {
  constructor(readonly cause: unknown) {
    super(`review store failed: ${cause instanceof Error ? cause.message : String(cause)}`);
    this.name = "StoreFailed";
  }
}

export interface TimeSource {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const systemTime: TimeSource = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

export interface EngineOptions {
  surface: string;
  holder: string;
  newId: () => string;
  time?: TimeSource;
  // Between heartbeats; HEARTBEAT_MS unless given.
  heartbeatMs?: number;
}

interface HeartbeatLoop {
  stopped: boolean;
  timer: unknown;
}

interface Scope {
  open: boolean;
  loop: HeartbeatLoop | null;
}

// --- the engine ---------------------------------------------------------------------

export class ReviewEngine {
  private state: ReviewState = initialReviewState;
  private readonly listeners = new Set<() => void>();
  private readonly time: TimeSource;
  private readonly heartbeatMs: number;
  private scope: Scope | null = null;
  private claimed = false;
  private inFlight = 0;
  private idle: (() => void)[] = [];

  constructor(
    private readonly grades: GradeStore,
    private readonly sessions: SessionStore,
    private readonly options: EngineOptions,
  ) {
    const prefix = `${options.surface}:`;
    if (!options.holder.startsWith(prefix) || options.holder.length <= prefix.length) {
      throw new Error(`holder ${options.holder} is not a ${options.surface}:<id> holder`);
    }
    this.time = options.time ?? systemTime;
    this.heartbeatMs = options.heartbeatMs ?? HEARTBEAT_MS;
  }

  get holder(): string {
    return this.options.holder;
  }

  now(): number {
    return this.time.now();
  }

  getSnapshot = (): ReviewState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  send(event: ReviewEvent): void {
    const now = this.time.now();
    const prev = this.state;
    const next = reduce(prev, event, now);
    if (next === prev) return;
    this.state = next;
    for (const l of [...this.listeners]) l();

    const keyChanged = sessionKey(prev) !== sessionKey(next);
    if (keyChanged) {
      this.closeScope();
      if (sessionKey(next) !== null) this.scope = { open: true, loop: null };
    }
    this.persist(event, prev, next, now);
    const scope = this.scope;
    if (isRunning(next) && (keyChanged || !isRunning(prev))) {
      if (scope) this.startLoop(scope, prev.paused !== null ? 0 : this.heartbeatMs);
    } else if (scope && !isRunning(next) && isRunning(prev)) {
      this.stopLoop(scope);
    }
  }

  start(budget: number | null): void {
    this.send({ type: "START", budget, sessionId: this.options.newId(), holder: this.options.holder });
  }

  resume(session: KavrenReviewSession, cards: CardViewModel[], pace: Pace): void {
    this.send({ type: "RESUME_SESSION", session, cards, pace, holder: this.options.holder });
  }

  gradeFlip(correct: boolean): Promise<void> {
    const s = this.state;
    const card = s.queue[0];
    // A typed answer was graded when it was judged.
    if (!card || s.status !== "reviewing" || s.phase !== "revealed" || s.judgement !== null) return Promise.resolve();
    const graded = this.grade(card.id, correct, "flip", s);
    this.send({ type: "NEXT", correct });
    return graded;
  }

  submitTyped(text: string): Promise<void> {
    const s = this.state;
    const card = s.queue[0];
    if (!card || s.status !== "reviewing" || s.phase !== "front" || text.trim() === "") return Promise.resolve();
    const judgement = judgeTypedAnswer(card, text);
    if (judgement.verdict === "retry") {
      this.send({ type: "RETRY_TYPED", reason: judgement.reason! });
      return Promise.resolve();
    }
    this.send({ type: "REVEAL_TYPED", judgement });
    return this.grade(card.id, judgement.correct, "type", s);
  }

  takeBack(): Promise<void> {
    const s = this.state;
    if (s.sessionId === null || s.status !== "reviewing" || s.paused !== "elsewhere") return Promise.resolve();
    const scope = this.scope;
    return this.call(() => this.sessions.claim(s.sessionId!, this.options.holder, this.stamp()))
      .then((session) => {
        if (!scope?.open || this.scope !== scope) return;
        const now = this.state;
        this.resume(session, [...now.queue, ...now.pool], now.pace);
      })
      .catch(unwrap);
  }

  settled(): Promise<void> {
    if (this.inFlight === 0) return Promise.resolve();
    return new Promise((resolve) => this.idle.push(resolve));
  }

  // One grade, sent once: a failure is reported, never sent again.
  private grade(cardId: string, correct: boolean, mode: AnswerMode, s: ReviewState): Promise<void> {
    const scope = this.scope;
    const context = { durationMs: cardDurationMs(s, this.time.now()), mode, sessionId: s.sessionId };
    return this.call(() => this.grades.grade(cardId, correct, context))
      .then((answer) => {
        const holder = answer && typeof answer === "object" ? answer.holder : undefined;
        if (holder && holder !== this.options.holder && scope?.open && this.scope === scope) {
          this.send({ type: "TAKEN_OVER", holder });
        }
      })
      .catch(unwrap);
  }

  private stamp(now: number = this.time.now()): string {
    return new Date(now).toISOString();
  }

  // Every port call: counted for `settled`, its rejection wrapped.
  private call<T>(run: () => Promise<T>): Promise<T> {
    this.inFlight++;
    let p: Promise<T>;
    try {
      p = Promise.resolve(run());
    } catch (e) {
      p = Promise.reject(e);
    }
    return p
      .catch((e: unknown) => {
        throw new StoreFailed(e);
      })
      .finally(() => {
        if (--this.inFlight === 0) for (const r of this.idle.splice(0)) r();
      });
  }

  private fireAndForget(run: () => Promise<unknown>): void {
    this.call(run).catch(() => undefined);
  }

  private persist(e: ReviewEvent, prev: ReviewState, next: ReviewState, now: number): void {
    const id = next.sessionId;
    if (id === null) return;
    const stamp = this.stamp(now);
    const own = this.options.holder;
    switch (e.type) {
      case "START":
        this.claimed = true;
        this.fireAndForget(() =>
          this.sessions.start({
            id, startedAt: stamp, startedLocalDate: localDateOf(now), utcOffsetMinutes: utcOffsetOf(now),
            surface: this.options.surface, budgetMinutes: next.budgetMinutes, plannedCards: next.plannedCards,
            queueIds: next.queue.map((c) => c.id), holder: own, updatedAt: stamp,
          }),
        );
        break;
      case "RESUME_SESSION":
        this.claimed = next.status === "reviewing";
        if (this.claimed && e.session.holder !== own) {
          this.fireAndForget(() => this.sessions.claim(id, own, stamp));
        }
        break;
      case "PAUSE":
      case "TAKEN_OVER":
        this.fireAndForget(() => this.sessions.update(id, { activeMs: next.activeMs, updatedAt: stamp }));
        break;
      case "EXTEND": {
        const patch: SessionPatch = { extendedMinutes: next.extendedMinutes, activeMs: next.activeMs, updatedAt: stamp };
        if (!this.claimed) patch.holder = own;
        this.claimed = true;
        this.fireAndForget(() => this.sessions.update(id, patch));
        break;
      }
      default:
        break;
    }
    if (next.status === "complete" && prev.status !== "complete" && (next.endedBy === "timer" || next.endedBy === "drained")) {
      const reason = next.endedBy;
      this.fireAndForget(() => this.sessions.end(id, reason, next.activeMs, stamp));
    }
  }

  private closeScope(): void {
    if (!this.scope) return;
    this.scope.open = false;
    this.stopLoop(this.scope);
    this.scope = null;
  }

  private stopLoop(scope: Scope): void {
    if (!scope.loop) return;
    scope.loop.stopped = true;
    this.time.clearTimeout(scope.loop.timer);
    scope.loop = null;
  }

  private startLoop(scope: Scope, firstDelay: number): void {
    this.stopLoop(scope);
    const loop: HeartbeatLoop = { stopped: false, timer: null };
    scope.loop = loop;
    const again = () => {
      if (!loop.stopped) loop.timer = this.time.setTimeout(beat, this.heartbeatMs);
    };
    const beat = () => {
      if (loop.stopped) return;
      const s = this.state;
      if (s.sessionId === null) return again();
      this.call(() => this.sessions.heartbeat(s.sessionId!, this.options.holder, activeMsAt(s, this.time.now())))
        .then(
          (answer) => {
            if (!scope.open) return;
            if (answer.ok) return;
            if ("ended" in answer) this.send({ type: "ENDED_ELSEWHERE" });
            else this.send({ type: "TAKEN_OVER", holder: answer.holder });
          },
          () => undefined,
        )
        .finally(again);
    };
    if (firstDelay === 0) beat();
    else loop.timer = this.time.setTimeout(beat, firstDelay);
  }
}

function unwrap(e: unknown): never {
  throw e instanceof StoreFailed ? e.cause : e;
}
