import { useCallback, useLayoutEffect, useRef, useSyncExternalStore } from "react";
import { NotebookPen } from "lucide-react";
import { useTranslations } from "use-intl";
import { Drafts } from "../ui/drafts";
import { isComposing } from "../ui/keys";

export const NOTE_MAX = 500;

// A card's note as typed and not yet saved, with the stored note it was typed
// over; by card id, shared by the review card and the wordbook's rows.
export interface NoteDraft {
  text: string;
  base: string;
}

const isNoteDraft = (v: unknown): v is NoteDraft =>
  typeof v === "object" && v !== null && typeof (v as NoteDraft).text === "string" && typeof (v as NoteDraft).base === "string";

export const noteDrafts = new Drafts<NoteDraft>("notes", isNoteDraft);

// Typed text that is the stored note again is no draft.
export function keepNoteDraft(cardId: string, text: string, stored: string): void {
  if (text === stored) noteDrafts.drop(cardId);
  else noteDrafts.set(cardId, { text, base: stored });
}

// After a save of `saved` over `before`: a draft typed on meanwhile now
// stands on the saved note, so the save is never taken for a newer note.
// saveCardNote calls it as the save answers, before the saved card
// reaches any screen; a second call for the same save changes nothing.
export function noteSaved(cardId: string, saved: string, before: string): void {
  const d = noteDrafts.get(cardId);
  if (!d) return;
  if (d.text.trim() === saved) noteDrafts.drop(cardId);
  else if (d.base === before) noteDrafts.set(cardId, { text: d.text, base: saved });
}

export interface NoteDraftState {
  // what the field shows
  text: string;
  // the field holds a draft not yet saved
  unsaved: boolean;
  // a draft typed over an older note than the stored one: offered beside
  // the stored note, never saved over it unless the learner takes it up
  offered: string | null;
  setText(value: string): void;
  takeOffered(): void;
  drop(): void;
}

export function useNoteDraft(cardId: string, stored: string): NoteDraftState {
  const subscribe = useCallback((l: () => void) => noteDrafts.subscribe(cardId, l), [cardId]);
  useSyncExternalStore(subscribe, () => noteDrafts.snapshot(cardId));
  const d = noteDrafts.get(cardId);
  let shown = { text: stored, unsaved: false, offered: null as string | null };
  if (d && d.text === stored) noteDrafts.tidy(cardId);
  else if (d && d.base === stored) shown = { text: d.text, unsaved: true, offered: null };
  else if (d) shown = { text: stored, unsaved: false, offered: d.text };
  return {
    ...shown,
    setText(value) {
      // The field is read-only then: typing over the newer note would lose the draft.
      if (shown.offered !== null) return;
      keepNoteDraft(cardId, value, stored);
    },
    takeOffered() {
      if (d) noteDrafts.set(cardId, { text: d.text, base: stored });
    },
    drop() {
      noteDrafts.drop(cardId);
    },
  };
}

// A draft typed over a note that has changed since: the stored note stays
// shown, the draft beside it, until the learner takes it up or drops it.
export function OfferedDraft({ draft }: { draft: NoteDraftState }) {
  const t = useTranslations("common.drafts");
  if (draft.offered === null) return null;
  return (
    <div role="group" aria-label={t("offeredLabel")} data-testid="offered-draft"
      className="flex flex-col gap-1.5 rounded-md border border-dashed border-border-strong px-2 py-1.5 text-sm">
      <p className="text-xs text-muted-foreground">{t("noteChanged")}</p>
      <p className="whitespace-pre-line">{draft.offered}</p>
      <div className="flex justify-end gap-2 text-xs">
        <button type="button" className="rounded-md px-2 py-1 hover:bg-accent" onClick={() => draft.drop()}>
          {t("dropDraft")}
        </button>
        <button type="button" className="rounded-md px-2 py-1 font-medium text-primary hover:bg-accent"
          onClick={() => draft.takeOffered()}>
          {t("takeDraft")}
        </button>
      </div>
    </div>
  );
}

// Saves when the field loses focus, at most once per focus loss, never
// while the user types.
export function CardNoteEditor({ cardId, notes, onSave }: {
  cardId: string; notes: string | null | undefined; onSave: (text: string, over: string) => unknown;
}) {
  const t = useTranslations("common.cardNote");
  const tDrafts = useTranslations("common.drafts");
  const stored = notes ?? "";
  const draft = useNoteDraft(cardId, stored);
  const { text } = draft;
  const discarded = useRef(false);
  const field = useRef<HTMLTextAreaElement>(null);

  useLayoutEffect(() => {
    const el = field.current;
    if (el) el.style.height = `${el.scrollHeight}px`;
  }, []);

  const leave = () => {
    if (discarded.current) {
      discarded.current = false;
      if (draft.offered === null) draft.drop();
      return;
    }
    // An offered draft waits for the learner's choice; the field holds the
    // stored note meanwhile, so there is nothing to save.
    if (draft.offered !== null) return;
    const trimmed = text.trim();
    draft.setText(trimmed);
    if (trimmed !== stored) {
      // A failure goes to the page's handling of unhandled failures; the
      // field and the draft keep the text, so the next focus loss tries again.
      // `false`: not written, the stored note having changed meanwhile; the
      // draft stays, to be offered beside it.
      void Promise.resolve(onSave(trimmed, stored)).then((written) => {
        if (written !== false) noteSaved(cardId, trimmed, stored);
      });
    }
  };

  return (
    <div className="flex flex-col gap-1.5">
      <div className="flex items-center gap-2 text-xs text-muted-foreground">
        <label htmlFor="card-note" className="flex items-center gap-1 tracking-wide uppercase">
          <NotebookPen className="size-3.5" />
          {t("label")}
        </label>
        {draft.unsaved && <span id="card-note-unsaved" className="italic">{tDrafts("unsaved")}</span>}
      </div>
      <textarea
        ref={field}
        id="card-note"
        rows={1}
        maxLength={NOTE_MAX}
        value={text}
        readOnly={draft.offered !== null}
        aria-describedby={draft.unsaved ? "card-note-unsaved" : undefined}
        placeholder={t("placeholder")}
        onChange={(e) => draft.setText(e.target.value.slice(0, NOTE_MAX))}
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
        className={`w-full resize-none rounded-md border bg-transparent px-2 py-1 text-sm placeholder:text-placeholder focus:outline-2 ${draft.unsaved ? "border-dashed border-warning" : "border-input"}`}
      />
      <OfferedDraft draft={draft} />
    </div>
  );
}
