import { useState } from "react";
import { RadioGroup } from "radix-ui";
import { useTranslations } from "use-intl";
import type { AnswerMode } from "../../bridge/types";
import { preferences, usePreferences } from "../../prefs/store";
import { paceFor, sessionLengthOptions } from "../../review/sessionLength";
import { useKey, useReview } from "./context";

const choiceClass =
  "flex flex-col items-center rounded-xl border px-4 py-3 outline-none hover:bg-accent focus-visible:ring-2 data-[state=checked]:border-primary data-[state=checked]:bg-soft";

export function Picker() {
  const t = useTranslations("review.picker");
  const { engine, state } = useReview();
  const mode = usePreferences((p) => p.answerMode);
  const budgetPref = usePreferences((p) => p.sessionBudget);
  const { options, suggested } = sessionLengthOptions(state.pool.length, paceFor(state.pace, mode), budgetPref);
  // undefined: nothing chosen yet.
  const [choice, setChoice] = useState<number | null | undefined>(undefined);
  const budget = choice !== undefined && options.some((o) => o.budget === choice) ? choice : suggested;
  const start = () => engine.start(budget);
  useKey("Enter", start);
  return (
    <div data-testid="picker" className="mx-auto flex w-full max-w-xl flex-col gap-6 py-6">
      <RadioGroup.Root
        aria-label={t("sessionLength")}
        value={String(budget)}
        onValueChange={(v) => setChoice(v === "null" ? null : Number(v))}
        className="flex flex-col gap-2"
      >
        <span className="text-sm text-muted-foreground">{t("sessionLength")}</span>
        <div className="grid grid-flow-col auto-cols-fr gap-2">
          {options.map((o) => (
            <RadioGroup.Item key={String(o.budget)} value={String(o.budget)} className={choiceClass}>
              <span className="font-semibold">
                {o.budget === null ? t("everything") : t("minutes", { minutes: o.minutes })}
              </span>
              <span className="text-xs text-muted-foreground">
                {o.budget === null ? t("everythingCards", { cards: o.cards }) : t("estimateCards", { cards: o.cards })}
              </span>
            </RadioGroup.Item>
          ))}
        </div>
      </RadioGroup.Root>
      <RadioGroup.Root
        aria-label={t("answerMode")}
        value={mode}
        onValueChange={(v) => preferences().set("answerMode", v as AnswerMode)}
        className="flex flex-col gap-2"
      >
        <span className="text-sm text-muted-foreground">{t("answerMode")}</span>
        <div className="grid grid-cols-2 gap-3">
          {(["flip", "type"] as const).map((m) => (
            <RadioGroup.Item key={m} value={m} className={`${choiceClass} gap-2 py-4`}>
              <div className="flex w-36 flex-col items-center gap-2 rounded-lg border bg-background p-3">
                <span className="text-2xl">{t("previewWord")}</span>
                {m === "flip"
                  ? <span className="rounded-md bg-primary px-2 py-0.5 text-xs text-primary-foreground">{t("showAnswer")}</span>
                  : <span className="w-full rounded-md border px-2 py-0.5 text-left text-xs">{t("previewAnswer")}</span>}
              </div>
              <span className="font-semibold">{m === "flip" ? t("flipMode") : t("typeMode")}</span>
              <span className="text-center text-xs text-muted-foreground">
                {m === "flip" ? t("flipModeDescription") : t("typeModeDescription")}
              </span>
            </RadioGroup.Item>
          ))}
        </div>
      </RadioGroup.Root>
      <button
        type="button"
        onClick={start}
        className="rounded-xl bg-primary px-6 py-3 text-lg font-semibold text-primary-foreground hover:opacity-90"
      >
        {budget === null ? t("startReview") : t("startMinutes", { minutes: budget })}
      </button>
    </div>
  );
}
