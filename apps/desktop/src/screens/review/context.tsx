import { createContext, useContext, useEffect, useRef, type ReactNode } from "react";
import { toast } from "sonner";
import { useTranslations } from "use-intl";
import type { ReviewEngine, ReviewState } from "../../review/engine";
import { isShortcutPress } from "../../ui/keys";

export interface ReviewContext {
  engine: ReviewEngine;
  state: ReviewState;
  gradeFlip(correct: boolean): void;
  submitTyped(text: string): void;
  takeBack(): void;
}

const Context = createContext<ReviewContext | null>(null);

export function ReviewProvider({ engine, state, children }: { engine: ReviewEngine; state: ReviewState; children: ReactNode }) {
  const t = useTranslations("review");
  const gradeFailed = () => toast.error(t("gradeFailed"));
  const value: ReviewContext = {
    engine,
    state,
    gradeFlip: (correct) => void engine.gradeFlip(correct).catch(gradeFailed),
    submitTyped: (text) => void engine.submitTyped(text).catch(gradeFailed),
    takeBack: () => void engine.takeBack().catch(() => toast.error(t("elsewhere.failed"))),
  };
  return <Context.Provider value={value}>{children}</Context.Provider>;
}

export function useReview(): ReviewContext {
  const value = useContext(Context);
  if (!value) throw new Error("useReview must be used within ReviewProvider");
  return value;
}

// A key pressed in the document while `enabled` holds: exact key name, never
// on key repeat, the default action left alone. Presses typed into a field,
// taken by an input method, or activating a focused button are not ours.
export function useKey(key: string, handler: (e: KeyboardEvent) => void, enabled = true): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!enabled) return;
    const listener = (e: KeyboardEvent) => {
      if (e.key === key && isShortcutPress(e)) latest.current(e);
    };
    document.addEventListener("keydown", listener);
    return () => document.removeEventListener("keydown", listener);
  }, [key, enabled]);
}
