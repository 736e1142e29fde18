import { useNavigate } from "@tanstack/react-router";
import { Check } from "lucide-react";
import { useTranslations } from "use-intl";
import { canExtend, sessionStats } from "../../review/engine";
import { StatsTiles } from "../../review/StatsTiles";
import { EXTEND_MINUTES } from "../home/HomeScreen";
import { useKey, useReview } from "./context";

export function Completion() {
  const t = useTranslations("review.complete");
  const { engine, state } = useReview();
  const navigate = useNavigate();
  // Leaving the screen resets the engine.
  const done = () => void navigate({ to: "/home" });
  useKey("Enter", done);
  return (
    <div data-testid="completion" className="m-auto flex w-full max-w-sm flex-col items-center gap-4 rounded-xl border p-6">
      <span className="flex size-12 items-center justify-center rounded-full bg-success text-success-foreground">
        <Check className="size-6" />
      </span>
      <h2 className="text-xl font-semibold">
        {state.endedBy === "timer" && state.budgetMinutes !== null
          ? t("budgetDone", { minutes: state.budgetMinutes })
          : t("title")}
      </h2>
      <div className="w-full"><StatsTiles stats={sessionStats(state)} /></div>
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
