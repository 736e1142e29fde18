import { useEffect, useRef, useState } from "react";
import { keepPreviousData, useInfiniteQuery, useQuery } from "@tanstack/react-query";
import { Checkbox, Tooltip } from "radix-ui";
import { BookmarkX, Check, ChevronDown, LoaderCircle, Minus, NotebookPen, Search, X } from "lucide-react";
import { useTranslations } from "use-intl";
import type { CardStatus, KavrenCard } from "../../bridge/types";
import { CardSummary } from "../../cards/CardSummary";
import { NOTE_MAX, noteDrafts, OfferedDraft, useNoteDraft, type NoteDraftState } from "../../cards/CardNoteEditor";
import { cardStatuses, changeCardsStatus, removeCards, saveCardNote } from "../../cards/operations";
import { StatusIcon } from "../../cards/StatusIcon";
import { queries } from "../../query/queries";
import { buttonClass, ConfirmDialog } from "../../ui/Dialog";
import { isComposing, isEditable, useComposition } from "../../ui/keys";

export const SEARCH_DELAY_MS = 200;

type Selection = Map<string, KavrenCard>;

function WordbookSearch({ onApply }: { onApply: (q: string) => void }) {
  const t = useTranslations("cards.wordbook");
  const [value, setValue] = useState("");
  const field = useRef<HTMLInputElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const apply = useRef(onApply);
  apply.current = onApply;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "/" || e.repeat || isComposing(e) || isEditable(document.activeElement)) return;
      e.preventDefault();
      field.current?.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);

  const schedule = (v: string) => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => apply.current(v.trim()), SEARCH_DELAY_MS);
  };
  // Text the input method has not committed is no search yet.
  const composition = useComposition(schedule);

  return (
    <div className="relative">
      <Search className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-icon" />
      <input
        ref={field}
        type="search"
        autoComplete="off"
        aria-label={t("searchPlaceholder")}
        placeholder={t("searchPlaceholder")}
        value={value}
        {...composition.handlers}
        onChange={(e) => {
          setValue(e.target.value);
          if (!composition.composing.current) schedule(e.target.value);
        }}
        onKeyDown={(e) => {
          // Escape only leaves the field (a search field would clear itself);
          // during a composition it is the input method's.
          if (e.key !== "Escape" || isComposing(e)) return;
          e.preventDefault();
          e.currentTarget.blur();
        }}
        className="h-9 w-full rounded-md border border-input bg-background pr-8 pl-8 text-sm placeholder:text-placeholder focus:outline-2 [&::-webkit-search-cancel-button]:hidden"
      />
      {value !== "" && (
        <button
          type="button"
          aria-label={t("searchClear")}
          onClick={() => {
            if (timer.current) clearTimeout(timer.current);
            setValue("");
            apply.current("");
            field.current?.focus();
          }}
          className="absolute top-1/2 right-2 -translate-y-1/2 rounded-sm p-0.5 text-icon hover:text-foreground"
        >
          <X className="size-4" />
        </button>
      )}
    </div>
  );
}

function CheckBox({ checked, label, disabled, onChange, className = "" }: {
  checked: boolean | "indeterminate"; label: string; disabled?: boolean; onChange: (on: boolean) => void; className?: string;
}) {
  return (
    <Checkbox.Root
      aria-label={label}
      checked={checked}
      disabled={disabled}
      onCheckedChange={(v) => onChange(v === true)}
      className={`grid size-4 shrink-0 place-items-center rounded-sm border border-border-strong data-[state=checked]:border-primary data-[state=checked]:bg-primary data-[state=indeterminate]:border-primary data-[state=indeterminate]:bg-primary disabled:opacity-40 ${className}`}
    >
      <Checkbox.Indicator className="text-primary-foreground">
        {checked === "indeterminate" ? <Minus className="size-3" /> : <Check className="size-3" />}
      </Checkbox.Indicator>
    </Checkbox.Root>
  );
}

// Its text is kept as the card's draft until it is saved or cancelled, so
// that closing it with the note button, leaving the screen or a new search
// loses nothing.
function NoteForm({ card, draft, focus, onClose }: {
  card: KavrenCard; draft: NoteDraftState; focus: boolean; onClose: () => void;
}) {
  const t = useTranslations("cards.wordbook");
  const stored = typeof card.notes === "string" ? card.notes : "";
  const { text } = draft;
  const [saving, setSaving] = useState(false);
  const cancel = () => {
    if (draft.offered === null) draft.drop();
    onClose();
  };
  const submit = async () => {
    // A draft typed over an older note is saved only once the learner takes it up.
    if (saving || draft.offered !== null) return;
    setSaving(true);
    // The draft is what is being saved, so the saved note that comes back
    // ends it rather than passing for a newer one.
    const trimmed = text.trim();
    draft.setText(trimmed);
    try {
      await saveCardNote(card.id, trimmed, { over: stored });
      // Text typed on while the save ran is a draft still: the form stays
      // open on it.
      if (!noteDrafts.has(card.id)) onClose();
    } catch {
      // the form stays open with the typed text
    } finally {
      setSaving(false);
    }
  };
  return (
    <form
      className="mt-2 flex flex-col gap-2"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <textarea
        autoFocus={focus}
        aria-label={t("notesPlaceholder")}
        placeholder={t("notesPlaceholder")}
        maxLength={NOTE_MAX}
        value={text}
        readOnly={draft.offered !== null}
        onChange={(e) => draft.setText(e.target.value.slice(0, NOTE_MAX))}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (isComposing(e)) return;
          if (e.key === "Escape") cancel();
          else if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            void submit();
          }
        }}
        className="min-h-16 w-full rounded-md border border-input bg-transparent px-2 py-1 text-sm placeholder:text-placeholder"
      />
      <OfferedDraft draft={draft} />
      <div className="flex justify-end gap-2">
        <button type="button" className={buttonClass.outline} onClick={cancel}>{t("cancel")}</button>
        <button type="submit" className={buttonClass.primary} disabled={saving || draft.offered !== null}>
          {saving && <LoaderCircle className="size-4 animate-spin" />}
          {t("save")}
        </button>
      </div>
    </form>
  );
}

function WordbookRow({ card, selected, onSelect }: { card: KavrenCard; selected: boolean; onSelect: (on: boolean) => void }) {
  const t = useTranslations("cards.wordbook");
  const notes = typeof card.notes === "string" ? card.notes : "";
  const draft = useNoteDraft(card.id, notes);
  // A row whose card has a draft on its stored note opens with it; the form
  // takes the focus only when the learner opens it. A draft typed over an
  // older note is offered beside the newer one instead.
  const [editing, setEditing] = useState(() => draft.unsaved);
  const [opened, setOpened] = useState(false);
  // Opened by itself on a draft that a newer note has since overtaken.
  if (editing && !opened && draft.offered !== null) setEditing(false);
  const hasNote = notes !== "";
  return (
    <li data-card={card.id} data-selected={selected}
      className="group flex gap-3 rounded-md px-2 py-2 hover:bg-muted data-[selected=true]:bg-soft">
      <CheckBox
        checked={selected}
        label={t("select", { headword: String(card.headword ?? "") })}
        onChange={onSelect}
        className={`mt-1 ${selected ? "" : "opacity-0 group-hover:opacity-100 focus-visible:opacity-100"}`}
      />
      <div className="flex min-w-0 flex-1 flex-col">
        <CardSummary
          card={card}
          trailing={
            <Tooltip.Root>
              <Tooltip.Trigger asChild>
                <button
                  type="button"
                  aria-label={hasNote ? t("editNote") : t("addNote")}
                  aria-expanded={editing}
                  onClick={() => {
                    setOpened(true);
                    setEditing(!editing);
                  }}
                  className={`rounded-md p-1 text-icon hover:bg-accent ${hasNote || editing ? "" : "opacity-0 group-hover:opacity-100 focus-visible:opacity-100"}`}
                >
                  <NotebookPen className="size-4" />
                </button>
              </Tooltip.Trigger>
              <Tooltip.Portal>
                <Tooltip.Content className="z-50 rounded-md bg-tooltip px-2 py-1 text-xs text-tooltip-foreground">
                  {hasNote ? t("noteAdded") : t("addNote")}
                </Tooltip.Content>
              </Tooltip.Portal>
            </Tooltip.Root>
          }
        />
        {editing ? (
          <NoteForm card={card} draft={draft} focus={opened} onClose={() => setEditing(false)} />
        ) : (
          <>
            {hasNote && <p className="mt-1 text-sm whitespace-pre-line text-muted-foreground">{notes}</p>}
            <OfferedDraft draft={{ ...draft, takeOffered: () => {
              draft.takeOffered();
              setEditing(true);
            } }} />
          </>
        )}
      </div>
    </li>
  );
}

function WordbookSection({ status, q, selection, setSelection }: {
  status: CardStatus; q: string; selection: Selection; setSelection: (s: Selection) => void;
}) {
  const t = useTranslations("cards.wordbook");
  const ts = useTranslations("cards.status");
  const [expanded, setExpanded] = useState(true);
  const list = useInfiniteQuery({ ...queries.paginateCards(status, q), placeholderData: keepPreviousData });
  const { data: counts } = useQuery(queries.countCards());
  const cards = list.data?.pages.flatMap((p) => p.entries) ?? [];
  const chosen = cards.filter((c) => selection.has(c.id)).length;
  const all = cards.length > 0 && chosen === cards.length;
  const label = ts(status);
  const toggleAll = (on: boolean) => {
    const next = new Map(selection);
    for (const c of cards) {
      if (on) next.set(c.id, c);
      else next.delete(c.id);
    }
    setSelection(next);
  };
  return (
    <section data-section={status} className="rounded-lg border bg-background">
      <header className="flex items-center gap-2 px-3 py-2">
        <CheckBox
          checked={all ? true : chosen > 0 ? "indeterminate" : false}
          label={t("selectAll", { section: label })}
          disabled={cards.length === 0}
          onChange={() => toggleAll(!all)}
        />
        <StatusIcon status={status} />
        <h2 className="text-sm font-medium">{label}</h2>
        {q === "" && counts && <span data-testid="count" className="text-sm text-muted-foreground">{counts[status]}</span>}
        <button
          type="button"
          aria-label={expanded ? t("collapse") : t("expand")}
          aria-expanded={expanded}
          onClick={() => setExpanded(!expanded)}
          className="ml-auto rounded-md p-1 text-icon hover:bg-accent"
        >
          <ChevronDown className={`size-4 transition-transform ${expanded ? "" : "-rotate-90"}`} />
        </button>
      </header>
      {expanded && (
        <div className="px-1 pb-2">
          {cards.length === 0 ? (
            <p className="px-3 py-2 text-sm text-muted-foreground">{q !== "" ? t("noMatches") : t("empty")}</p>
          ) : (
            <ul>
              {cards.map((c) => (
                <WordbookRow
                  key={c.id}
                  card={c}
                  selected={selection.has(c.id)}
                  onSelect={(on) => {
                    const next = new Map(selection);
                    if (on) next.set(c.id, c);
                    else next.delete(c.id);
                    setSelection(next);
                  }}
                />
              ))}
            </ul>
          )}
          {list.hasNextPage && (
            <button
              type="button"
              disabled={list.isFetchingNextPage}
              onClick={() => void list.fetchNextPage().catch(() => undefined)}
              className={`${buttonClass.outline} mx-2 mt-1`}
            >
              {list.isFetchingNextPage && <LoaderCircle className="size-4 animate-spin" />}
              {t("showMore")}
            </button>
          )}
        </div>
      )}
    </section>
  );
}

function SelectionBar({ selection, setSelection }: { selection: Selection; setSelection: (s: Selection) => void }) {
  const t = useTranslations("cards.wordbook");
  const ts = useTranslations("cards.status");
  const [busy, setBusy] = useState(false);
  const count = selection.size;
  const bulk = async (action: (cards: KavrenCard[]) => Promise<unknown>) => {
    setBusy(true);
    try {
      await action([...selection.values()]);
      setSelection(new Map());
    } finally {
      setBusy(false);
    }
  };
  const labels: Record<CardStatus, string> = { learning: ts("learning"), later: t("laterShort"), known: ts("known") };
  return (
    <div role="toolbar" className="fixed bottom-4 left-1/2 z-30 flex -translate-x-1/2 items-center gap-1 rounded-full border bg-popover px-3 py-1.5 text-sm shadow-lg">
      <span className="mr-2 font-medium">{t("selected", { count })}</span>
      {cardStatuses.map((s) => (
        <button key={s} type="button" disabled={busy} onClick={() => void bulk((c) => changeCardsStatus(c, s))}
          className="flex items-center gap-1 rounded-full px-2 py-1 hover:bg-accent disabled:opacity-50">
          <StatusIcon status={s} />
          {labels[s]}
        </button>
      ))}
      <ConfirmDialog
        trigger={
          <button type="button" disabled={busy} className="flex items-center gap-1 rounded-full px-2 py-1 text-destructive hover:bg-accent disabled:opacity-50">
            <BookmarkX className="size-4" />
            {t("delete")}
          </button>
        }
        title={t("deleteTitle", { count })}
        description={t("deleteDescription")}
        cancelLabel={t("cancel")}
        confirmLabel={t("delete")}
        onConfirm={() => bulk(removeCards)}
      />
      <button type="button" aria-label={t("clearSelection")} onClick={() => setSelection(new Map())}
        className="ml-1 rounded-full p-1 text-icon hover:bg-accent">
        <X className="size-4" />
      </button>
    </div>
  );
}

export function WordbookScreen() {
  const [q, setQ] = useState("");
  const [selection, setSelection] = useState<Selection>(() => new Map());
  const scroller = useRef<HTMLElement>(null);
  return (
    <section ref={scroller} data-screen="wordbook" className={`flex min-h-0 flex-1 flex-col gap-3 overflow-auto p-4 ${selection.size > 0 ? "pb-20" : ""}`}>
      <WordbookSearch
        onApply={(text) => {
          // A new search shows its first matches, not where the last list was left.
          if (text !== q && scroller.current) scroller.current.scrollTop = 0;
          setQ(text);
          setSelection(new Map());
        }}
      />
      {cardStatuses.map((s) => (
        <WordbookSection key={s} status={s} q={q} selection={selection} setSelection={setSelection} />
      ))}
      {selection.size > 0 && <SelectionBar selection={selection} setSelection={setSelection} />}
    </section>
  );
}
