import { memo, useEffect, useLayoutEffect, useRef, useState } from "react";
import { Link, useParams, useSearch } from "@tanstack/react-router";
import { useQuery } from "@tanstack/react-query";
import { DropdownMenu, Tooltip } from "radix-ui";
import { Bookmark, BookmarkCheck, Check } from "lucide-react";
import { toast } from "sonner";
import { useTranslations } from "use-intl";
import { commands, platform } from "../../bridge/commands";
import type { CardStatus, DictionaryKey, KavrenAccount, Lang } from "../../bridge/types";
import { cardStatuses, changeCardsStatus, removeCards } from "../../cards/operations";
import { StatusIcon } from "../../cards/StatusIcon";
import { EntryView, type RelatedLinkProps } from "../../entry/EntryView";
import type { EntryCard, EntryViewModel } from "../../entry/viewModels";
import { shortcutLabel } from "../../frame/shortcuts";
import { preferences, usePreferences, voiceOn } from "../../prefs/store";
import { afterNextFrame } from "../../query/client";
import { afterSuccess } from "../../query/triggers";
import { queries } from "../../query/queries";
import { useDictionaryStatus } from "../../query/syncStatus";
import { ConfirmDialog } from "../../ui/Dialog";
import { DictionaryStatusAlert } from "./DictionaryStatusAlert";
import { FeedbackDialog } from "./FeedbackDialog";

export { DictionaryStatusAlert };

// In a pair dictionary an entry is shown in the other language.
export function targetLanguage(dictionary: string, entryLang: string): string {
  if (!dictionary.includes("-")) return entryLang;
  if (entryLang === "eng") return "jpn";
  if (entryLang === "jpn") return "eng";
  return entryLang;
}

const tabs: [DictionaryKey, string][] = [["eng-jpn", "engJpn"], ["eng", "eng"], ["jpn", "jpn"]];

export function LanguageTabs({ lang }: { lang: string }) {
  const t = useTranslations("dictionary.tabs");
  const { data: dictionaries = [] } = useQuery(queries.listDictionaries());
  const enabled = new Set(dictionaries.map((d) => d.key));
  return (
    <nav role="tablist" className="flex gap-1 border-b px-4">
      {tabs.filter(([key]) => enabled.has(key)).map(([key, label]) => (
        <Link
          key={key}
          role="tab"
          aria-selected={key === lang}
          to="/dict/$lang"
          params={{ lang: key }}
          search={(s) => s}
          className={`-mb-px border-b-2 px-3 py-2 text-sm font-medium ${key === lang ? "border-primary text-foreground" : "border-transparent text-muted-foreground hover:text-foreground"}`}
        >
          {t(label)}
        </Link>
      ))}
    </nav>
  );
}

function SearchPrompt() {
  const t = useTranslations("dictionary.searchPrompt");
  return (
    <div data-testid="search-prompt" className="flex flex-1 flex-col items-center justify-center gap-2 text-sm text-muted-foreground">
      <p>{t("searchToStart")}</p>
      <button type="button" className="text-link hover:underline"
        onClick={() => (document.getElementById("titlebar-search") as HTMLInputElement | null)?.focus()}>
        {t("search", { shortcut: `(${shortcutLabel(platform())}F)` })}
      </button>
    </div>
  );
}

function Bird() {
  return (
    <svg aria-hidden viewBox="0 0 120 80" className="h-24 w-36 text-border-strong" fill="none" stroke="currentColor" strokeWidth="1">
      <path d="M20 50c10-18 30-26 52-20 8-10 20-12 28-6-6 2-10 6-12 12 4 16-10 30-32 30-18 0-30-6-36-16z" />
      <path d="M50 40c6 8 16 10 26 6" />
      <circle cx="86" cy="30" r="1.5" />
      <path d="M40 66l-4 10M52 68l-2 10" />
    </svg>
  );
}

function NoResults({ lang, q, suggestions }: { lang: string; q: string; suggestions: unknown[] }) {
  const t = useTranslations("dictionary.noResults");
  // An empty answer from a dictionary not there yet says nothing of the word.
  const installed = useDictionaryStatus().provisioned;
  const words = suggestions.filter((s): s is string => typeof s === "string");
  return (
    <div data-testid="no-results" className="flex flex-1 flex-col items-center justify-center gap-2 text-sm">
      <Bird />
      <p>{installed ? t("empty", { q }) : t("notInstalled", { q })}</p>
      {words.length > 0 && (
        <p className="flex flex-wrap items-center gap-2 text-muted-foreground">
          {t("didYouMean")}
          {words.map((w) => (
            <Link key={w} to="/dict/$lang" params={{ lang }} search={{ q: w }} className="text-link hover:underline">
              {w}
            </Link>
          ))}
        </p>
      )}
    </div>
  );
}

// Entries whose save is under way: a second click (a double click, or the
// button drawn anew by a refetch) would create a second card for the word.
const saving = new Set<string>();

export function SaveButton({ entryId, targetLang }: { entryId: string; targetLang: string }) {
  const t = useTranslations("dictionary.saveEntryForm");
  return (
    <button
      type="button"
      aria-label={t("save")}
      onClick={async () => {
        if (saving.has(entryId)) return;
        saving.add(entryId);
        try {
          // A failure is left to the page's handling of unhandled failures.
          await commands.createCard(entryId, targetLang as Lang);
          await afterSuccess.createCard();
        } finally {
          saving.delete(entryId);
        }
      }}
      className="group flex items-center rounded-md border border-input px-2 py-1 text-sm text-icon hover:text-foreground focus-visible:text-foreground"
    >
      <Bookmark className="size-4" />
      <span className="max-w-0 overflow-hidden whitespace-nowrap opacity-0 transition-[max-width,opacity] duration-300 group-hover:ml-1 group-hover:max-w-20 group-hover:opacity-100 group-focus-visible:ml-1 group-focus-visible:max-w-20 group-focus-visible:opacity-100 motion-reduce:transition-none">
        {t("save")}
      </span>
    </button>
  );
}

export function SavedCardControl({ card, headword }: { card: EntryCard; headword: string }) {
  const t = useTranslations("dictionary.save");
  const ts = useTranslations("cards.status");
  const failed = () => toast.error(t("failed"));
  return (
    <div className="flex items-center rounded-md border border-input">
      <ConfirmDialog
        trigger={
          <button type="button" aria-label={t("unsave")} title={t("unsave")} className="px-2 py-1 text-icon-active hover:bg-accent">
            <BookmarkCheck className="size-4 fill-current" />
          </button>
        }
        title={t("removeTitle", { headword })}
        description={t("removeDescription")}
        cancelLabel={t("cancel")}
        confirmLabel={t("remove")}
        onConfirm={() => removeCards([card]).catch(failed)}
      />
      <span className="h-5 w-px bg-border" />
      <DropdownMenu.Root>
        <Tooltip.Root>
          <Tooltip.Trigger asChild>
            <DropdownMenu.Trigger aria-label={t("status")} className="px-2 py-1 hover:bg-accent">
              <StatusIcon status={card.status} />
            </DropdownMenu.Trigger>
          </Tooltip.Trigger>
          <Tooltip.Portal>
            <Tooltip.Content className="z-50 rounded-md bg-tooltip px-2 py-1 text-xs text-tooltip-foreground">
              {ts(card.status)}
            </Tooltip.Content>
          </Tooltip.Portal>
        </Tooltip.Root>
        <DropdownMenu.Portal>
          <DropdownMenu.Content align="end" className="z-50 min-w-40 rounded-md border bg-popover p-1 text-popover-foreground shadow-md">
            {cardStatuses.map((s: CardStatus) => (
              <DropdownMenu.CheckboxItem
                key={s}
                checked={s === card.status}
                onSelect={() => {
                  if (s !== card.status) void changeCardsStatus([card], s).catch(failed);
                }}
                className="flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-accent"
              >
                <StatusIcon status={s} />
                <span className="flex-1">{ts(s)}</span>
                <DropdownMenu.ItemIndicator>
                  <Check className="size-4" />
                </DropdownMenu.ItemIndicator>
              </DropdownMenu.CheckboxItem>
            ))}
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
    </div>
  );
}

// Searches the related headword in the dictionary on screen.
function RelatedLink({ headword, className, children }: RelatedLinkProps) {
  const { lang } = useParams({ from: "/_app/dict/$lang" });
  return (
    <Link to="/dict/$lang" params={{ lang }} search={{ q: headword }} className={className}>
      {children}
    </Link>
  );
}

// Results below the window are laid out and painted only when scrolled to;
// until then each keeps the size it last had (at first a guess).
const resultClass =
  "flex flex-col gap-2 rounded-lg border bg-background p-4 [content-visibility:auto] [contain-intrinsic-size:auto_22rem]";

// Redrawn only when its own entry or surroundings change, not with every
// change of the screen around it.
const SearchResult = memo(function SearchResult({ entry, lang, account, first }: {
  entry: EntryViewModel; lang: string; account: KavrenAccount | null | undefined; first: boolean;
}) {
  const target = targetLanguage(lang, entry.lang);
  const autoplay = usePreferences((p) => p.autoplaySearchResult);
  useEffect(() => {
    if (!first || !preferences().get().autoplaySearchResult) return;
    const voices = preferences().get().voices;
    const sound = entry.preferredPlayableSound((g) => voiceOn(voices, entry.lang, g));
    if (sound) void new Audio(sound.mp3_url).play().catch(() => undefined);
    // Tied to the entry object: a fetch that builds new objects plays again.
  }, [entry, first, autoplay]);
  const card = entry.card;
  return (
    <li data-result={entry.id} className={resultClass}>
      <EntryView
        entry={entry}
        sourceLang={entry.lang}
        targetLang={target}
        RelatedLink={RelatedLink}
        header={card ? <SavedCardControl card={card} headword={entry.headword} /> : <SaveButton entryId={entry.id} targetLang={target} />}
      />
      <div className="flex justify-end">
        <FeedbackDialog account={account} entryId={entry.id} />
      </div>
    </li>
  );
});

// More results than a window shows at once.
export const FIRST_SCREENFUL = 6;

// How many of a search's results are drawn in full: the first screenful in
// the frame its answer arrives in, every one once that frame and the next
// are drawn, so that neither the first frame nor what waits for it is held
// up by the results below the window. A search drawn in full stays so when
// its page is fetched again.
function useDrawnInFull(search: string, total: number): number {
  const [whole, setWhole] = useState<string | null>(null);
  useEffect(() => {
    if (total <= FIRST_SCREENFUL) return;
    let gone = false;
    void afterNextFrame().then(afterNextFrame).then(() => {
      if (!gone) setWhole(search);
    });
    return () => {
      gone = true;
    };
  }, [search, total]);
  return whole === search ? total : Math.min(total, FIRST_SCREENFUL);
}

export function DictionaryScreen() {
  const { lang } = useParams({ from: "/_app/dict/$lang" });
  const { q = "" } = useSearch({ from: "/_app/dict/$lang" });
  const { data: account } = useQuery(queries.getAccount());
  const { data: page } = useQuery(queries.paginateEntries(lang as DictionaryKey, q));
  const search = `${lang}\n${q}`;
  const inFull = useDrawnInFull(search, page?.entries.length ?? 0);
  // A new search opens at its best results, not where the last one was left.
  const scroller = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [search]);
  let content;
  if (q === "") content = <SearchPrompt />;
  else if (!page || page.entries.length === 0) content = <NoResults lang={lang} q={q} suggestions={page?.suggestions ?? []} />;
  else {
    content = (
      <ul className="flex flex-col gap-3 p-4">
        {page.entries.map((e, i) =>
          i < inFull ? (
            <SearchResult key={e.id} entry={e} lang={lang} account={account} first={i === 0} />
          ) : (
            <li key={e.id} data-result={e.id} className={resultClass} />
          ),
        )}
      </ul>
    );
  }
  return (
    <section data-screen="dictionary" className="flex min-h-0 flex-1 flex-col">
      <LanguageTabs lang={lang} />
      <DictionaryStatusAlert />
      <div ref={scroller} data-testid="results-scroller" className="flex min-h-0 flex-1 flex-col overflow-auto">{content}</div>
    </section>
  );
}
