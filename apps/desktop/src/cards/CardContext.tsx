import { ExternalLink, Link2 } from "lucide-react";
import { useFormatter, useTranslations } from "use-intl";
import { openUrl } from "../bridge/commands";
import { htmlLang } from "../entry/viewModels";
import { highlightForms } from "./highlight";

// Opens a source page in the system's browser; a refused address opens
// nothing.
export function openSourcePage(url: string): void {
  void openUrl(url).catch(() => undefined);
}

// The page title trimmed, else the host without one leading "www."; an
// address that does not parse has no title.
export function sourceTitle(url: string | null | undefined, pageTitle: string | null | undefined): string | null {
  if (!url) return null;
  let host: string;
  try {
    host = new URL(url).hostname;
  } catch {
    return null;
  }
  const title = (pageTitle ?? "").trim();
  if (title !== "") return title;
  const bare = host.replace(/^www\./, "");
  return bare === "" ? null : bare;
}

export function HighlightedSentence({ sentence, forms }: { sentence: string; forms: string[] }) {
  const range = highlightForms(sentence, forms);
  if (!range) return <>{sentence}</>;
  return (
    <>
      {sentence.slice(0, range.start)}
      <b className="font-semibold">{sentence.slice(range.start, range.end)}</b>
      {sentence.slice(range.end)}
    </>
  );
}

export interface CardContextProps {
  headword: string;
  otherForms: string[];
  sentence: string | null | undefined;
  url: string | null | undefined;
  pageTitle: string | null | undefined;
  savedAt: string | null | undefined;
  onOpen?: (url: string) => void;
  // The word's language: the sentence it was met in is in it.
  lang?: string;
}

export function CardContext({ headword, otherForms, sentence, url, pageTitle, savedAt, onOpen, lang }: CardContextProps) {
  const t = useTranslations("common.cardContext");
  const format = useFormatter();
  if (!sentence) return null;
  const title = sourceTitle(url, pageTitle);
  const saved = savedAt ? new Date(savedAt) : null;
  return (
    <section data-testid="card-context" className="flex flex-col gap-1.5">
      <div className="flex items-center gap-1 text-xs tracking-wide text-muted-foreground uppercase">
        <Link2 className="size-3.5" />
        {t("label")}
      </div>
      <p lang={lang ? htmlLang(lang) : undefined} className="border-l-2 border-border-strong pl-2 text-sm">
        <HighlightedSentence sentence={sentence} forms={[headword, ...otherForms]} />
      </p>
      <div className="flex min-w-0 items-center gap-2 text-xs text-muted-foreground">
        {saved && !Number.isNaN(saved.getTime()) && (
          <time dateTime={savedAt!}>{format.dateTime(saved, { year: "2-digit", month: "2-digit", day: "2-digit" })}</time>
        )}
        {url && title && (
          <>
            <span aria-hidden className="h-3 w-px bg-border-strong" />
            <a
              href={url}
              onClick={(e) => {
                e.preventDefault();
                onOpen?.(url);
              }}
              className="flex min-w-0 items-center gap-1 hover:underline"
            >
              <span className="truncate">{title}</span>
              <ExternalLink className="size-3 shrink-0" />
            </a>
          </>
        )}
      </div>
    </section>
  );
}
