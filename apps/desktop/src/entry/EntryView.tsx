import { Fragment, useState, type ComponentType, type ReactNode } from "react";
import { ArrowLeftRight, ChevronDown } from "lucide-react";
import { useLocale, useTranslations } from "use-intl";
import { usePreferences, voiceOn } from "../prefs/store";
import { AudioButton } from "./AudioButton";
import {
  htmlLang, frequencyBand, glossReading, groupReadings, localeLanguage, pickInflectionRows,
  type CardViewModel, type EntryViewModel, type HomographGroup, type Inflection, type Relation, type Sense, type Spelling,
} from "./viewModels";

export interface RelatedLinkProps {
  lang: string;
  headword: string;
  entryId: string;
  className?: string;
  children?: ReactNode;
}

export interface EntryViewProps {
  entry: EntryViewModel | CardViewModel;
  sourceLang: string;
  targetLang: string;
  RelatedLink?: ComponentType<RelatedLinkProps>;
  collapseInflections?: boolean;
  header?: ReactNode;
}

const RELATED_SHOWN = 8;

function upperFirst(s: string): string {
  const [first = "", ...rest] = [...s];
  return first.toUpperCase() + rest.join("");
}

export function EntryView({ entry, sourceLang, targetLang, RelatedLink, collapseInflections = false, header }: EntryViewProps) {
  const t = useTranslations("common.sensesList");
  const ui = localeLanguage(useLocale());
  // The article is in the entry's language; what is in another (the UI's
  // texts, the target language's) says so, so that it draws with its own
  // glyph forms.
  const uiLang = htmlLang(ui);
  const voices = usePreferences((p) => p.voices);
  const groups = entry.homographs;
  if (groups.length === 0) return null;
  const bilingual = targetLang !== sourceLang;
  const blocks = [...new Set(groups.map((g) => g.homograph))].sort((a, b) => a - b);
  const rank = entry.frequencyRank;

  return (
    <article data-entry={entry.id} lang={htmlLang(entry.lang)} className="flex flex-col gap-4">
      {blocks.map((number, b) => {
        const inBlock = groups.filter((g) => g.homograph === number);
        return (
          <section key={number} data-homograph={number} className="flex flex-col gap-3">
            {inBlock.map((group, gi) => (
              <div key={group.key} data-group={group.key} className="flex flex-col gap-2">
                {gi === 0 && (
                  <>
                    <div className="flex items-start gap-2">
                      <div className="flex min-w-0 flex-1 flex-wrap items-baseline gap-x-3 gap-y-1">
                        <h2 className="text-2xl font-bold break-all">{entry.headword}</h2>
                        {groupReadings(entry.lang, group.pronunciations).map((rg) => {
                          const first = rg.pronunciations.find((p) => p.sounds.length > 0);
                          const sounds = (first?.sounds ?? []).filter((s) => voiceOn(voices, entry.lang, s.gender));
                          return (
                            <span key={rg.key} className="flex items-center gap-1">
                              {rg.label && <span className="text-sm text-muted-foreground">{rg.label}</span>}
                              {sounds.map((s) => <AudioButton key={s.id} src={s.mp3_url} gender={s.gender} />)}
                            </span>
                          );
                        })}
                      </div>
                      {/* the header's controls are the interface's, not the entry's */}
                      {b === 0 && header && <div lang={uiLang}>{header}</div>}
                    </div>
                    {group.spellings.length > 0 && (
                      <p className="text-sm">
                        <span lang={uiLang} className="text-muted-foreground">{t("alsoWritten")}</span>{" "}
                        {group.spellings.map((s, i) => (
                          <span key={i} className="mr-2">
                            {s.text}{" "}
                            <SpellingLabel spelling={s} ui={ui} />
                          </span>
                        ))}
                      </p>
                    )}
                    {b === 0 && rank !== null && (
                      <span data-testid="frequency" lang={uiLang} className="w-fit rounded-md border px-1.5 py-0.5 text-xs">
                        {t(`frequency.${frequencyBand(rank, entry.lang)}`)}
                      </span>
                    )}
                  </>
                )}
                <GroupBody
                  group={group}
                  bilingual={bilingual}
                  sourceLang={sourceLang}
                  targetLang={targetLang}
                  ui={ui}
                  entryLang={entry.lang}
                  RelatedLink={RelatedLink}
                  collapseInflections={collapseInflections}
                />
              </div>
            ))}
          </section>
        );
      })}
    </article>
  );
}

function GroupBody({ group, bilingual, sourceLang, targetLang, ui, entryLang, RelatedLink, collapseInflections }: {
  group: HomographGroup; bilingual: boolean; sourceLang: string; targetLang: string; ui: string; entryLang: string;
  RelatedLink?: ComponentType<RelatedLinkProps>; collapseInflections: boolean;
}) {
  // The English interface shows the entry's label beside its translation;
  // the Japanese one names the part of speech in Japanese alone.
  const own = ui === "jpn" ? (entryLang === ui ? group.pos : group.posTranslations[ui]) : undefined;
  const translated = group.posTranslations[targetLang];
  const senses = group.senses
    .map((sense) => ({ sense, relations: RelatedLink ? group.relations.filter((r) => r.sense_id === sense.id) : [] }))
    .filter(({ sense, relations }) => hasContent(sense, bilingual, sourceLang, targetLang) || relations.length > 0);
  return (
    <>
      <p data-testid="part-of-speech" className="text-xs tracking-wide text-muted-foreground uppercase">
        {own ? (
          <span lang={htmlLang(ui)}>{own}</span>
        ) : (
          <>
            {group.pos}
            {group.pos && translated && " / "}
            {translated && <span lang={htmlLang(targetLang)}>{translated}</span>}
          </>
        )}
      </p>
      {senses.length > 0 && (
        <ol className="flex flex-col gap-2">
          {senses.map(({ sense, relations }, i) => (
            <SenseItem key={sense.id} n={i + 1} sense={sense} bilingual={bilingual} sourceLang={sourceLang}
              targetLang={targetLang} entryLang={entryLang} ui={ui} RelatedLink={RelatedLink} relations={relations} />
          ))}
        </ol>
      )}
      {group.inflections.length > 0 && (
        <InflectionTable
          forms={group.inflectionsByForm}
          label={group.posTranslations[ui] || group.pos}
          collapsible={collapseInflections}
          ui={ui}
        />
      )}
    </>
  );
}

// The labels the dictionary gives spellings, by their English text: the
// entry's own language's translation is not sent with its spellings.
const SPELLING_LABELS: Record<string, string> = {
  "alternative spelling": "alternativeSpelling", ateji: "ateji", gikun: "gikun", "irregular kanji": "irregularKanji",
  "irregular okurigana": "irregularOkurigana", kana: "kana", "outdated kanji": "outdatedKanji",
  "rarely used kanji": "rarelyUsedKanji", "search-only kanji": "searchOnlyKanji",
};

// A spelling's label in the interface's language: the entry's translation,
// else the messages' own, else the label as the dictionary gives it.
function SpellingLabel({ spelling, ui }: { spelling: Spelling; ui: string }) {
  const t = useTranslations("common.sensesList.spellingLabels");
  const translated = spelling.label_translations?.[ui];
  const known = SPELLING_LABELS[spelling.label];
  const text = translated || (known ? t(known) : spelling.label);
  return (
    <span lang={translated || known ? htmlLang(ui) : undefined} className="text-muted-foreground">
      {text}
    </span>
  );
}

// The example sentences a sense shows: the source language's, and the
// target language's under it when bilingual.
function exampleTexts(sense: Sense, bilingual: boolean, sourceLang: string, targetLang: string) {
  return (sense.examples ?? []).map((ex) => ({
    id: ex.id,
    src: ex.sentences.find((s) => s.lang === sourceLang)?.text,
    tgt: bilingual ? ex.sentences.find((s) => s.lang === targetLang)?.text : undefined,
  })).filter((ex) => ex.src || ex.tgt);
}

// A sense with no gloss or definition and no example to show is not drawn:
// it would be a number on an empty line.
function hasContent(sense: Sense, bilingual: boolean, sourceLang: string, targetLang: string): boolean {
  return senseText(sense, bilingual, targetLang) !== "" || exampleTexts(sense, bilingual, sourceLang, targetLang).length > 0;
}

export function senseText(sense: Sense, bilingual: boolean, targetLang: string): string {
  if (!bilingual) return sense.definition;
  const tr = sense.translations?.[targetLang];
  if (!tr) return "";
  const q = tr.qualifier ? `[${tr.qualifier.text}] ` : "";
  return q + tr.glosses.map((g) => g.text).join(", ");
}

// A sense's glosses as senseText writes them, each Japanese gloss with its
// reading above it, as a headword's reading goes with it.
function Glosses({ sense, bilingual, targetLang }: { sense: Sense; bilingual: boolean; targetLang: string }) {
  const tr = bilingual ? sense.translations?.[targetLang] : undefined;
  if (!tr || !tr.glosses.some((g) => glossReading(g) !== null)) return <>{senseText(sense, bilingual, targetLang)}</>;
  return (
    <>
      {tr.qualifier ? `[${tr.qualifier.text}] ` : ""}
      {tr.glosses.map((g, i) => {
        const reading = glossReading(g);
        return (
          <Fragment key={i}>
            {i > 0 && ", "}
            {reading ? (
              <ruby data-testid="gloss-reading">
                {g.text}
                <rp>(</rp>
                <rt className="text-[0.7em] text-muted-foreground">{reading}</rt>
                <rp>)</rp>
              </ruby>
            ) : (
              g.text
            )}
          </Fragment>
        );
      })}
    </>
  );
}

function SenseItem({ n, sense, bilingual, sourceLang, targetLang, entryLang, ui, RelatedLink, relations }: {
  n: number; sense: Sense; bilingual: boolean; sourceLang: string; targetLang: string; entryLang: string; ui: string;
  RelatedLink?: ComponentType<RelatedLinkProps>; relations: Relation[];
}) {
  const text = senseText(sense, bilingual, targetLang);
  return (
    <li className="flex gap-2 text-sm">
      <span className="w-4 shrink-0 text-muted-foreground">{n}</span>
      <div className="flex min-w-0 flex-col gap-1">
        {text && (
          <p lang={htmlLang(bilingual ? targetLang : sourceLang)}>
            <Glosses sense={sense} bilingual={bilingual} targetLang={targetLang} />
          </p>
        )}
        {exampleTexts(sense, bilingual, sourceLang, targetLang).map(({ id, src, tgt }) => (
          <div key={id} className="border-l-2 pl-2 text-muted-foreground">
            {src && <p lang={htmlLang(sourceLang)}>{src}</p>}
            {tgt && <p lang={htmlLang(targetLang)} className="text-xs">{tgt}</p>}
          </div>
        ))}
        {RelatedLink && relations.length > 0 && (
          <RelatedWords relations={relations} lang={entryLang} ui={ui} RelatedLink={RelatedLink} />
        )}
      </div>
    </li>
  );
}

function RelatedWords({ relations, lang, ui, RelatedLink }: {
  relations: Relation[]; lang: string; ui: string; RelatedLink: ComponentType<RelatedLinkProps>;
}) {
  const t = useTranslations("common.sensesList.relatedWords");
  const [open, setOpen] = useState(false);
  return (
    <div>
      <button type="button" lang={htmlLang(ui)} aria-expanded={open} onClick={() => setOpen(!open)} className="flex items-center gap-1 text-xs text-muted-foreground hover:text-foreground">
        <ChevronDown className={`size-3 transition-transform ${open ? "rotate-180" : ""}`} />
        {open ? t("hide") : t("show")}
      </button>
      {open && (
        <div className="mt-1 flex flex-wrap gap-1">
          {relations.slice(0, RELATED_SHOWN).map((r, i) => (
            <RelatedLink key={i} lang={lang} headword={r.headword} entryId={r.entry_id}
              className="inline-flex items-center gap-1 rounded-full border px-2 py-0.5 text-xs hover:bg-accent">
              {r.kind === "antonym" && (
                <>
                  <ArrowLeftRight className="size-3" />
                  <span lang={htmlLang(ui)} className="sr-only">{t("antonym")}</span>
                </>
              )}
              {r.headword}
            </RelatedLink>
          ))}
        </div>
      )}
    </div>
  );
}

export function InflectionTable({ forms, label, collapsible, ui }: {
  forms: [string, Inflection[]][]; label: string; collapsible: boolean; ui: string;
}) {
  const t = useTranslations("common.inflectionTable");
  const uiLang = htmlLang(ui);
  const [polite, setPolite] = useState(false);
  const [negative, setNegative] = useState(false);
  const [open, setOpen] = useState(false);
  const all = forms.flatMap(([, rows]) => rows);
  if (all.length === 0) return null;
  const hasTone = all.some((i) => i.tone != null);
  const hasPolarity = all.some((i) => i.polarity != null);
  const chip = (on: boolean, set: (v: boolean) => void, text: string) => (
    <button type="button" lang={uiLang} aria-pressed={on} onClick={() => set(!on)}
      className={`rounded-full border px-2 py-0.5 text-xs ${on ? "border-primary bg-soft text-soft-foreground" : "text-muted-foreground"}`}>
      {text}
    </button>
  );
  const chips = (
    <span className="ml-auto flex gap-1">
      {hasTone && chip(polite, setPolite, t("polite"))}
      {hasPolarity && chip(negative, setNegative, t("negative"))}
    </span>
  );
  // Forms the program's own table leaves unnamed (ている形, なら形, ...) are named by the page.
  const formName = (form: string, row: Inflection) =>
    row.form_translations?.[ui] || (t.has(`forms.${form}`) ? t(`forms.${form}`) : form);
  const cells = forms
    .map(([form, rows]) => ({ form, rows, pick: pickInflectionRows(rows, polite, negative) }))
    .filter((c) => c.pick.rows.length > 0);
  const shown = !collapsible || open;
  return (
    <div data-testid="inflection-table" className="flex flex-col gap-2 rounded-md border p-3">
      <div className="flex items-center gap-2 text-sm font-medium">
        {collapsible ? (
          <button type="button" lang={uiLang} aria-expanded={open} onClick={() => setOpen(!open)} className="flex items-center gap-1">
            <ChevronDown className={`size-4 transition-transform ${open ? "rotate-180" : ""}`} />
            {open ? t("hideWordForms") : t("showWordForms")}・{label}
          </button>
        ) : (
          <span lang={uiLang}>{t("wordForms")}・{label}</span>
        )}
        {shown && chips}
      </div>
      {shown && (
        <div className="grid grid-cols-2 gap-2">
          {cells.map(({ form, rows, pick }, i) => (
            <div key={form} data-form={form}
              className={`rounded-md bg-muted px-2 py-1 ${i === cells.length - 1 && cells.length % 2 === 1 ? "col-span-2" : ""}`}>
              <p lang={formName(form, rows[0]!) !== form ? uiLang : undefined} className="text-xs text-muted-foreground">
                {upperFirst(formName(form, rows[0]!))}
              </p>
              <p className="text-sm">
                {pick.rows.map((r) => r.text).join("/")}
                {pick.mismatches.length > 0 && (
                  <span lang={uiLang} className="ml-1 text-xs text-muted-foreground">{pick.mismatches.map((m) => t(m)).join(" ")}</span>
                )}
              </p>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
