import type { QueryClient } from "@tanstack/react-query";
import { commands, heartbeatMs, localDate } from "../bridge/commands";
import type { KavrenReviewSession } from "../bridge/types";
import { queryClient } from "../query/client";
import { queries } from "../query/queries";
import { afterSuccess } from "../query/triggers";
import { ReviewEngine, type GradeStore, type HeartbeatAnswer, type SessionStore } from "./engine";

export const gradeStore: GradeStore = {
  async grade(cardId, correct, context) {
    await commands.gradeCard(cardId, correct, {
      duration_ms: context.durationMs,
      mode: context.mode,
      ...(context.sessionId !== null ? { session_id: context.sessionId } : {}),
    });
    void afterSuccess.gradeCard();
  },
};

// Each write of the session's record, once stored, has its readers read it again.
function written<T>(write: Promise<T>): Promise<T> {
  return write.then((answer) => {
    void afterSuccess.reviewSessionWritten();
    return answer;
  });
}

export const sessionStore: SessionStore = {
  start: (i) =>
    written(commands.startReviewSession({
      id: i.id,
      started_at: i.startedAt,
      started_local_date: i.startedLocalDate,
      utc_offset_minutes: i.utcOffsetMinutes,
      surface: i.surface,
      budget_minutes: i.budgetMinutes,
      planned_cards: i.plannedCards,
      queue_ids: i.queueIds,
      holder: i.holder,
      updated_at: i.updatedAt,
    })),
  update: (id, p) =>
    written(commands.updateReviewSession(id, {
      updated_at: p.updatedAt,
      active_ms: p.activeMs,
      extended_minutes: p.extendedMinutes,
      holder: p.holder,
    })),
  end: (id, reason, activeMs, updatedAt) =>
    written(commands.updateReviewSession(id, { updated_at: updatedAt, active_ms: activeMs, ended_by: reason })),
  claim: (id, holder, updatedAt) => written(commands.updateReviewSession(id, { updated_at: updatedAt, holder })),
  async heartbeat(id, holder, activeMs): Promise<HeartbeatAnswer> {
    const answer = await commands.heartbeatReviewSession(id, holder, activeMs);
    if (answer.type === "taken_over") return { ok: false, holder: answer.holder };
    if (answer.type === "ended") return { ok: false, ended: true };
    return { ok: true };
  },
};

let engine: ReviewEngine | null = null;

// The page's one engine, made with the first install id it is given.
export function reviewEngine(installId: string): ReviewEngine {
  return (engine ??= new ReviewEngine(gradeStore, sessionStore, {
    surface: "desktop",
    holder: `desktop:${installId}`,
    newId: () => crypto.randomUUID(),
    heartbeatMs: heartbeatMs(),
  }));
}

export function setReviewEngine(e: ReviewEngine | null): void {
  engine = e;
}

// The reconciled open session, kept as the cached local answer.
export async function fetchOpenSession(client: QueryClient = queryClient()): Promise<KavrenReviewSession | null> {
  const session = await commands.getReviewSession(localDate());
  client.setQueryData(queries.getLocalReviewSession().queryKey, session);
  return session;
}
