import type { CardStatus, KavrenCard } from "../bridge/types";

// The entry fields of a card or an entry, as the program sends them.

export interface Gloss {
  text: string;
  readings?: string[];
}

export interface Translation {
  qualifier: { text: string } | null;
  glosses: Gloss[];
}

export interface Sense {
  id: string;
  homograph: number;
  pos: string;
  pos_translations: Record<string, string>;
  definition: string;
  translations: Record<string, Translation>;
  examples: { id: string; sentences: { lang: string; text: string }[] }[];
}

export interface Sound {
  id: string;
  gender: string;
  mp3_url: string;
}

export interface Pronunciation {
  homograph: number;
  reading: string | null;
  ipa: string | null;
  sounds: Sound[];
}

export interface ReadingGroup {
  key: string;
  label: string | null;
  pronunciations: Pronunciation[];
}

const KATAKANA_FIRST = 0x30a1;
const KATAKANA_LAST = 0x30f6;

function isKatakana(cp: number): boolean {
  return cp >= KATAKANA_FIRST && cp <= KATAKANA_LAST;
}

// Small a to small ke move down to hiragana; the long-vowel mark and the
// middle dot lie outside that range and stay.
export function katakanaToHiragana(text: string): string {
  let out = "";
  for (const ch of text) {
    const cp = ch.codePointAt(0)!;
    out += isKatakana(cp) ? String.fromCodePoint(cp - 0x60) : ch;
  }
  return out;
}

export function hasKatakana(text: string): boolean {
  for (const ch of text) if (isKatakana(ch.codePointAt(0)!)) return true;
  return false;
}

export function groupReadings(lang: string, pronunciations: Pronunciation[]): ReadingGroup[] {
  if (lang !== "jpn") {
    return pronunciations.map((p, i) => ({ key: String(i), label: p.ipa ? p.ipa : null, pronunciations: [p] }));
  }
  const undotted = pronunciations.filter((p) => !(p.reading ?? "").includes("・"));
  const taken = undotted.length > 0 ? undotted : pronunciations;
  const groups = new Map<string, Pronunciation[]>();
  taken.forEach((p, i) => {
    const key = p.reading ? katakanaToHiragana(p.reading) : `#${i}`;
    const members = groups.get(key);
    if (members) members.push(p);
    else groups.set(key, [p]);
  });
  return [...groups].map(([key, members]) => {
    const ordered = [
      ...members.filter((p) => !hasKatakana(p.reading ?? "")),
      ...members.filter((p) => hasKatakana(p.reading ?? "")),
    ];
    const readings = [...new Set(ordered.map((p) => p.reading).filter((r): r is string => !!r))];
    return { key, label: readings.length > 0 ? readings.join("・") : null, pronunciations: ordered };
  });
}

function list<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

function text(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

// A card as the screens read it. It keeps the record and derives the rest on
// each access.
export class CardViewModel {
  constructor(readonly card: KavrenCard) {}

  get id(): string {
    return this.card.id;
  }
  get headword(): string {
    return text(this.card.headword) ?? "";
  }
  get lang(): string {
    return text(this.card.lang) ?? "";
  }
  get notes(): string | null {
    return text(this.card.notes);
  }
  get senses(): Sense[] {
    return list<Sense>(this.card.senses);
  }
  get pronunciations(): Pronunciation[] {
    return list<Pronunciation>(this.card.pronunciations);
  }
  get status(): CardStatus {
    return this.card.status;
  }
  get accepted_answers(): string[] {
    return list<string>(this.card.accepted_answers);
  }
  get entryId(): string {
    return text(this.card.entry_id) ?? "";
  }
  get frequencyRank(): number | null {
    return typeof this.card.frequency_rank === "number" ? this.card.frequency_rank : null;
  }
  get targetLang(): string {
    return text(this.card.target_lang) ?? "";
  }
  get insertedAt(): string | null {
    return text(this.card.inserted_at);
  }
  get context(): string | null {
    return text(this.card.original_sentence);
  }
  get contextUrl(): string | null {
    return text(this.card.original_url);
  }
  get contextPageTitle(): string | null {
    return text(this.card.original_page_title);
  }
  get typeModeEnabled(): boolean {
    return this.lang !== this.targetLang;
  }
  get leadingReadingGroup(): ReadingGroup | undefined {
    return groupReadings(this.lang, this.pronunciations)[0];
  }
  get reading(): string | null {
    return this.leadingReadingGroup?.pronunciations[0]?.reading ?? null;
  }
  get readingHint(): string | null {
    const r = this.reading;
    return r && katakanaToHiragana(r) !== katakanaToHiragana(this.headword) ? r : null;
  }
  get pronunciation(): string | null {
    return this.leadingReadingGroup?.label ?? null;
  }
}

export function wrapCard(card: KavrenCard): CardViewModel {
  return new CardViewModel(card);
}
