import { useEffect, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { useNavigate } from "@tanstack/react-router";
import { Check } from "lucide-react";
import { useTranslations } from "use-intl";
import type { KavrenReviewSession } from "../../bridge/types";
import { queries } from "../../query/queries";
import { canExtend, sessionStats } from "../../review/engine";
import { StatsTiles, type StatsFigures } from "../../review/StatsTiles";
import { fetchOpenSession } from "../../review/stores";
import { EXTEND_MINUTES } from "../home/HomeScreen";
import { useKey, useReview } from "./context";

export function storedFigures(s: KavrenReviewSession): StatsFigures {
  return {
    cards: s.answered,
    accuracy: s.answered > 0 ? s.correct / s.answered : null,
    secondsPerCard: s.answered > 0 ? s.active_ms / s.answered / 1000 : null,
    bestStreak: s.best_streak,
  };
}

// The figures are the stored session's as its next read finds it, once this
// page's last write of it is stored (read again when the store changes):
// the page counted only its own part of a session another device took part
// in. A session finished on another device shows nothing else, so a read
// that no longer offers it leaves only the word that it was finished
// elsewhere; one finished here shows this page's count until the read.
function useStoredFigures(sessionId: string | null): StatsFigures | null {
  const { engine } = useReview();
  const [read, setRead] = useState(false);
  useEffect(() => {
    if (sessionId === null) return;
    let current = true;
    setRead(false);
    void engine
      .settled()
      .then(() => fetchOpenSession())
      .catch(() => undefined)
      .finally(() => current && setRead(true));
    return () => {
      current = false;
    };
  }, [engine, sessionId]);
  const stored = useQuery({ ...queries.getLocalReviewSession(), enabled: sessionId !== null && read });
  const session = read ? stored.data : undefined;
  return session && session.id === sessionId ? storedFigures(session) : null;
}

export function Completion() {
  const t = useTranslations("review.complete");
  const { engine, state } = useReview();
  const navigate = useNavigate();
  const elsewhere = state.endedBy === "elsewhere";
  const stored = useStoredFigures(state.sessionId);
  // Leaving the screen resets the engine.
  const done = () => void navigate({ to: "/home" });
  useKey("Enter", done);
  return (
    <div data-testid="completion" data-ended-by={state.endedBy ?? undefined} className="m-auto flex w-full max-w-sm flex-col items-center gap-4 rounded-xl border p-6">
      <span className="flex size-12 items-center justify-center rounded-full bg-success text-success-foreground">
        <Check className="size-6" />
      </span>
      <h2 className="text-xl font-semibold">
        {state.endedBy === "timer" && state.budgetMinutes !== null
          ? t("budgetDone", { minutes: state.budgetMinutes })
          : t("title")}
      </h2>
      {elsewhere && <p className="text-sm text-muted-foreground">{t("elsewhere")}</p>}
      {(!elsewhere || stored) && (
        <div className="w-full"><StatsTiles stats={stored ?? sessionStats(state)} /></div>
      )}
      <button type="button" onClick={done} className="w-full rounded-xl bg-primary px-4 py-2 font-semibold text-primary-foreground hover:opacity-90">
        {t("done")}
      </button>
      {canExtend(state) && (
        <button
          type="button"
          onClick={() => engine.send({ type: "EXTEND", minutes: EXTEND_MINUTES })}
          className="w-full rounded-xl border px-4 py-2 font-semibold hover:bg-accent"
        >
          {t("moreMinutes", { minutes: EXTEND_MINUTES })}
        </button>
      )}
    </div>
  );
}
