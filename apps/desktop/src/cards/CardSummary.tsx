import type { ReactNode } from "react";
import { Link } from "@tanstack/react-router";
import { useQuery } from "@tanstack/react-query";
import type { KavrenCard, KavrenDictionary } from "../bridge/types";
import { CardViewModel, htmlLang } from "../entry/viewModels";
import { queries } from "../query/queries";

export function dictionaryForCard(card: { lang: string; targetLang: string }, dictionaries: KavrenDictionary[]): string {
  if (card.lang !== card.targetLang && dictionaries.some((d) => d.key === "eng-jpn")) return "eng-jpn";
  return card.lang;
}

export function summaryGloss(card: CardViewModel): string {
  const t = card.targetLang;
  if (t === card.lang) return card.senses.map((s) => s.definition).join("; ");
  return card.senses
    .map((s) => s.translations?.[t])
    .filter((tr) => tr && tr.glosses.length > 0)
    .map((tr) => (tr!.qualifier ? `[${tr!.qualifier.text}] ` : "") + tr!.glosses.map((g) => g.text).join(", "))
    .join(", ");
}

export function CardSummary({ card, trailing }: { card: KavrenCard; trailing?: ReactNode }) {
  const vm = new CardViewModel(card);
  const { data: dictionaries = [] } = useQuery(queries.listDictionaries());
  const gloss = summaryGloss(vm);
  const lang = htmlLang(vm.lang);
  // A monolingual card's definitions are in the word's own language.
  const glossLang = htmlLang(vm.targetLang === vm.lang ? vm.lang : vm.targetLang);
  return (
    <div className="flex min-w-0 flex-1 flex-col gap-0.5">
      <div className="flex min-w-0 items-center gap-2">
        <Link to="/dict/$lang" params={{ lang: dictionaryForCard(vm, dictionaries) }} search={{ q: vm.headword }}
          lang={lang} className="font-medium hover:underline">
          {vm.headword}
        </Link>
        {vm.pronunciation && <span lang={lang} className="truncate text-sm text-muted-foreground">{vm.pronunciation}</span>}
        {trailing}
      </div>
      {gloss && <p lang={glossLang} className="truncate text-sm">{gloss}</p>}
      {vm.context && (
        <p className="flex min-w-0 items-center gap-1.5 text-sm text-muted-foreground">
          <span aria-hidden className="h-3 w-0.5 shrink-0 bg-border-strong" />
          <span lang={lang} className="truncate">{vm.context}</span>
        </p>
      )}
    </div>
  );
}
