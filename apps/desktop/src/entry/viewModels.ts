import type { CardStatus, KavrenCard } from "../bridge/types";

// The entry fields of a card or an entry, as the program sends them.

export interface Gloss {
  text: string;
  readings?: string[];
}

// The reading drawn with a gloss: its first, where it says more than the
// gloss's own kana do.
export function glossReading(gloss: Gloss): string | null {
  const r = gloss.readings?.[0];
  return r && katakanaToHiragana(r) !== katakanaToHiragana(gloss.text) ? r : null;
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

export interface Inflection {
  text: string;
  pos: string;
  homograph: number;
  form: string;
  form_sequence?: number | null;
  form_translations: Record<string, string>;
  polarity: "positive" | "negative" | null;
  tone: "plain" | "polite" | null;
}

export interface Relation {
  sense_id: string;
  kind: string;
  headword: string;
  entry_id: string;
}

export interface Spelling {
  text: string;
  label: string;
  label_translations: Record<string, string>;
  inflection_texts: string[];
  homograph: number;
}

export interface EntryCard {
  id: string;
  status: CardStatus;
  [field: string]: unknown;
}

export interface KavrenEntry {
  id: string;
  lang: string;
  headword: string;
  frequency_rank: number | null;
  card?: EntryCard | null;
  inflections: Inflection[];
  senses: Sense[];
  pronunciations: Pronunciation[];
  relations?: Relation[];
  spellings?: Spelling[];
  [field: string]: unknown;
}

export interface HomographGroup {
  key: string;
  homograph: number;
  pos: string;
  posTranslations: Record<string, string>;
  pronunciations: Pronunciation[];
  senses: Sense[];
  inflections: Inflection[];
  inflectionsByForm: [string, Inflection[]][];
  relations: Relation[];
  spellings: Spelling[];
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

const collator = new Intl.Collator();

function byForm(inflections: Inflection[]): [string, Inflection[]][] {
  const forms = new Map<string, Inflection[]>();
  for (const i of inflections) {
    const members = forms.get(i.form);
    if (members) members.push(i);
    else forms.set(i.form, [i]);
  }
  const seq = (members: Inflection[]) => {
    const v = members[0]?.form_sequence;
    return typeof v === "number" ? v : Infinity;
  };
  return [...forms].sort(([ka, a], [kb, b]) => {
    const d = seq(a) - seq(b);
    return d !== 0 && !Number.isNaN(d) ? d : collator.compare(ka, kb);
  });
}

export function homographGroups(fields: {
  senses: Sense[];
  pronunciations: Pronunciation[];
  inflections: Inflection[];
  relations: Relation[];
  spellings: Spelling[];
}): HomographGroup[] {
  const groups = new Map<string, HomographGroup>();
  const senseGroup = new Map<string, HomographGroup>();
  for (const sense of fields.senses) {
    const key = `${sense.homograph}-${sense.pos}`;
    let g = groups.get(key);
    if (!g) {
      g = {
        key, homograph: sense.homograph, pos: sense.pos, posTranslations: sense.pos_translations ?? {},
        pronunciations: [], senses: [], inflections: [], inflectionsByForm: [], relations: [], spellings: [],
      };
      groups.set(key, g);
    }
    g.senses.push(sense);
    senseGroup.set(sense.id, g);
  }
  const all = [...groups.values()];
  for (const p of fields.pronunciations) for (const g of all) if (g.homograph === p.homograph) g.pronunciations.push(p);
  for (const i of fields.inflections) {
    for (const g of all) if (g.homograph === i.homograph && g.pos === i.pos) g.inflections.push(i);
  }
  for (const r of fields.relations) senseGroup.get(r.sense_id)?.relations.push(r);
  for (const s of fields.spellings) for (const g of all) if (g.homograph === s.homograph) g.spellings.push(s);
  for (const g of all) g.inflectionsByForm = byForm(g.inflections);
  return all;
}

export function otherForms(inflections: Inflection[], spellings: Spelling[]): string[] {
  return [
    ...inflections.map((i) => i.text),
    ...spellings.flatMap((s) => [s.text, ...list<string>(s.inflection_texts)]),
  ];
}

export type FrequencyBand = "veryCommon" | "common" | "uncommon" | "rare" | "veryRare";

const bands: [FrequencyBand, number, number][] = [
  ["veryCommon", 2_000, 2_000],
  ["common", 8_000, 10_000],
  ["uncommon", 20_000, 30_000],
  ["rare", 50_000, 60_000],
];

export function frequencyBand(rank: number, lang: string): FrequencyBand {
  for (const [band, eng, jpn] of bands) if (rank <= (lang === "jpn" ? jpn : eng)) return band;
  return "veryRare";
}

export function localeLanguage(locale: string): string {
  if (locale === "en") return "eng";
  if (locale === "ja") return "jpn";
  return locale;
}

export interface InflectionPick {
  rows: Inflection[];
  mismatches: string[];
}

export function pickInflectionRows(inflections: Inflection[], polite: boolean, negative: boolean): InflectionPick {
  const polarity = negative ? "negative" : "positive";
  const tone = polite ? "polite" : "plain";
  const score = (i: Inflection) =>
    (i.polarity == null || i.polarity === polarity ? 2 : 0) + (i.tone == null || i.tone === tone ? 1 : 0);
  let best: Inflection | undefined;
  for (const i of inflections) if (!best || score(i) > score(best)) best = i;
  if (!best) return { rows: [], mismatches: [] };
  const b = best;
  const rows = inflections.filter((i) => (i.polarity ?? null) === (b.polarity ?? null) && (i.tone ?? null) === (b.tone ?? null));
  const mismatches: string[] = [];
  if (b.polarity != null && b.polarity !== polarity) mismatches.push(b.polarity);
  if (b.tone != null && b.tone !== tone) mismatches.push(b.tone);
  return { rows, mismatches };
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
  get inflections(): Inflection[] {
    return list<Inflection>(this.card.inflections);
  }
  get spellings(): Spelling[] {
    return list<Spelling>(this.card.spellings);
  }
  get otherForms(): string[] {
    return otherForms(this.inflections, this.spellings);
  }
  get homographs(): HomographGroup[] {
    return homographGroups({
      senses: this.senses, pronunciations: this.pronunciations, inflections: this.inflections,
      relations: [], spellings: this.spellings,
    });
  }
}

// An entry as the screens read it; the record is kept, never copied.
export class EntryViewModel {
  constructor(readonly entry: KavrenEntry) {}

  get id(): string {
    return this.entry.id;
  }
  get headword(): string {
    return this.entry.headword;
  }
  get lang(): string {
    return this.entry.lang;
  }
  get inflections(): Inflection[] {
    return list<Inflection>(this.entry.inflections);
  }
  get senses(): Sense[] {
    return list<Sense>(this.entry.senses);
  }
  get pronunciations(): Pronunciation[] {
    return list<Pronunciation>(this.entry.pronunciations);
  }
  get relations(): Relation[] {
    return list<Relation>(this.entry.relations);
  }
  get spellings(): Spelling[] {
    return list<Spelling>(this.entry.spellings);
  }
  get frequencyRank(): number | null {
    return typeof this.entry.frequency_rank === "number" ? this.entry.frequency_rank : null;
  }
  get card(): EntryCard | null {
    return this.entry.card ?? null;
  }
  get otherForms(): string[] {
    return otherForms(this.inflections, this.spellings);
  }
  get leadingPronunciation(): Pronunciation | undefined {
    return groupReadings(this.lang, this.pronunciations)[0]?.pronunciations[0];
  }
  // Sounds of voices that are on come first; an off voice still plays when
  // it is the only kind there is.
  preferredPlayableSound(voiceOn: (gender: string) => boolean): Sound | undefined {
    const sounds = this.leadingPronunciation?.sounds ?? [];
    return [...sounds.filter((s) => voiceOn(s.gender)), ...sounds.filter((s) => !voiceOn(s.gender))][0];
  }
  get homographs(): HomographGroup[] {
    return homographGroups({
      senses: this.senses, pronunciations: this.pronunciations, inflections: this.inflections,
      relations: this.relations, spellings: this.spellings,
    });
  }
}

export function wrapEntry(entry: unknown): EntryViewModel {
  return new EntryViewModel(entry as KavrenEntry);
}

export function wrapCard(card: KavrenCard): CardViewModel {
  return new CardViewModel(card);
}

// The language tag of a dictionary language for `lang` attributes: kanji in
// text not marked Japanese may be drawn with Chinese glyph forms.
export function htmlLang(lang: string): string {
  return lang === "jpn" ? "ja" : lang === "eng" ? "en" : lang;
}
