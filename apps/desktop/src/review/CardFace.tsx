import { htmlLang, type CardViewModel } from "../entry/viewModels";

// A card's front: its headword, with the reading below when the headword
// does not already spell it.
export function CardFace({ card, large = false }: { card: CardViewModel; large?: boolean }) {
  return (
    <>
      <span data-testid="headword" lang={htmlLang(card.lang)} className={large ? "text-5xl font-semibold" : "text-3xl font-semibold"}>{card.headword}</span>
      {card.readingHint && (
        <span lang={htmlLang(card.lang)} className={large ? "text-lg text-muted-foreground" : "mt-1 text-sm text-muted-foreground"}>{card.readingHint}</span>
      )}
    </>
  );
}
