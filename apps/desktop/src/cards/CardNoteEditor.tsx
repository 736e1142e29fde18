import { useLayoutEffect, useRef, useState } from "react";
import { NotebookPen } from "lucide-react";
import { useTranslations } from "use-intl";
import { Drafts } from "../ui/drafts";
import { isComposing } from "../ui/keys";

export const NOTE_MAX = 500;

// A card's note as typed and not yet saved, by card id; the review card
// and the wordbook's rows share them.
export const noteDrafts = new Drafts<string>();

// Typed text that is the stored note again is no draft.
export function keepNoteDraft(cardId: string, text: string, stored: string): void {
  if (text === stored) noteDrafts.drop(cardId);
  else noteDrafts.set(cardId, text);
}

// Saves when the field loses focus, at most once per focus loss, never
// while the user types.
export function CardNoteEditor({ cardId, notes, onSave }: {
  cardId: string; notes: string | null | undefined; onSave: (text: string) => unknown;
}) {
  const t = useTranslations("common.cardNote");
  const stored = notes ?? "";
  const [text, setTextState] = useState(() => noteDrafts.get(cardId) ?? stored);
  const [given, setGiven] = useState(stored);
  const discarded = useRef(false);
  const field = useRef<HTMLTextAreaElement>(null);

  const setText = (value: string) => {
    keepNoteDraft(cardId, value, stored);
    setTextState(value);
  };

  // A note stored meanwhile (saved here or elsewhere) replaces the draft.
  if (given !== stored) {
    setGiven(stored);
    noteDrafts.drop(cardId);
    setTextState(stored);
  }

  useLayoutEffect(() => {
    const el = field.current;
    if (el) el.style.height = `${el.scrollHeight}px`;
  }, []);

  const leave = () => {
    if (discarded.current) {
      discarded.current = false;
      setText(stored);
      return;
    }
    const trimmed = text.trim();
    setText(trimmed);
    if (trimmed !== stored) {
      // A failure goes to the page's handling of unhandled failures; the
      // field and the draft keep the text, so the next focus loss tries again.
      void Promise.resolve(onSave(trimmed)).then(() => {
        if (noteDrafts.get(cardId) === trimmed) noteDrafts.drop(cardId);
      });
    }
  };

  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor="card-note" className="flex items-center gap-1 text-xs tracking-wide text-muted-foreground uppercase">
        <NotebookPen className="size-3.5" />
        {t("label")}
      </label>
      <textarea
        ref={field}
        id="card-note"
        rows={1}
        maxLength={NOTE_MAX}
        value={text}
        placeholder={t("placeholder")}
        onChange={(e) => setText(e.target.value.slice(0, NOTE_MAX))}
        onKeyDown={(e) => {
          e.stopPropagation();
          // A press the input method is working on acts on its text only.
          if (isComposing(e)) return;
          if (e.key === "Escape") {
            discarded.current = true;
            e.currentTarget.blur();
          } else if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            e.currentTarget.blur();
          }
        }}
        onBlur={leave}
        className="w-full resize-none rounded-md border border-input bg-transparent px-2 py-1 text-sm placeholder:text-placeholder focus:outline-2"
      />
    </div>
  );
}
