import { katakanaToHiragana } from "../entry/viewModels";

export type Verdict = "correct" | "close" | "retry" | "incorrect";
export type RetryReason = "headword" | "script";

export interface Judgement {
  verdict: Verdict;
  correct: boolean;
  answer: string;
  reason?: RetryReason;
}

// What judging reads of a card (a CardViewModel has all of it).
export interface JudgedCard {
  headword: string;
  accepted_answers: string[];
  senses: { translations?: Record<string, { glosses?: { text: string; readings?: string[] }[] }> }[];
}

const COMBINING = /[\u0300-\u036f]/g;
const PUNCTUATION_OR_SYMBOL = /[\p{P}\p{S}]+/gu;
const WHITE_SPACE = /\s+/gu;
const JAPANESE = /[\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Han}]/u;
const GROUP_KINDS = [["(", ")"], ["（", "）"]] as const;
const ARTICLE = /^(?:to|a|an|the) /;

export function containsJapanese(text: string): boolean {
  return JAPANESE.test(text);
}

export function normalizeAnswer(text: string): string {
  let s = text.normalize("NFKC").toLowerCase();
  s = s.normalize("NFD").replace(COMBINING, "").normalize("NFC");
  s = katakanaToHiragana(s);
  s = s.replace(PUNCTUATION_OR_SYMBOL, " ").replace(WHITE_SPACE, " ").trim();
  return containsJapanese(s) ? s.replaceAll(" ", "") : s;
}

// The remarks of a text as [start, end) spans, found in one scan with a
// depth counter per kind of bracket, so a nested remark comes out whole and
// a pasted nest costs no more than its length. A ")" that never opened is
// plain punctuation; so is an opening that never closes, except that a remark
// left open still ends at the last ")" inside it ("(pet (tame) dog" keeps
// "dog"), as the first ")" after an opening always ended a remark before.
export function remarkSpans(text: string): [number, number][] {
  return groupSpans(text, true);
}

// `leftOpen`: a remark left open counts, up to its last ")". Only closed
// groups keep a ";" from splitting: "(pet; (tame) dog" is "(pet" and
// "(tame) dog".
function groupSpans(text: string, leftOpen: boolean): [number, number][] {
  const spans: [number, number][] = [];
  for (const [open, close] of GROUP_KINDS) {
    let depth = 0;
    let start = 0;
    let lastClose = -1;
    for (let i = 0; i < text.length; i++) {
      const c = text[i];
      if (c === open) {
        if (depth++ === 0) {
          start = i;
          lastClose = -1;
        }
      } else if (c === close && depth > 0) {
        lastClose = i;
        if (--depth === 0) spans.push([start, i + 1]);
      }
    }
    if (leftOpen && depth > 0 && lastClose >= 0) spans.push([start, lastClose + 1]);
  }
  return mergeSpans(spans);
}

function mergeSpans(spans: [number, number][]): [number, number][] {
  spans.sort((a, b) => a[0] - b[0]);
  const out: [number, number][] = [];
  for (const s of spans) {
    const last = out.at(-1);
    if (last && s[0] <= last[1]) last[1] = Math.max(last[1], s[1]);
    else out.push([s[0], s[1]]);
  }
  return out;
}

// The text of [from, to) with each remark in it replaced by one space; the
// remarks are spans[first…] up to the first that starts at or after to.
function withoutRemarks(text: string, from: number, to: number, spans: [number, number][], first: number): string {
  let out = "";
  let at = from;
  for (let k = first; k < spans.length && spans[k]![0] < to; k++) {
    out += text.slice(at, spans[k]![0]) + " ";
    at = spans[k]![1];
  }
  return out + text.slice(at, to);
}

function withoutArticle(variant: string): string {
  return variant.replace(ARTICLE, "");
}

export function answerVariants(text: string): string[] {
  const out = new Set<string>();
  const add = (v: string) => {
    if (v !== "") out.add(v);
  };
  // A ";" inside a closed remark belongs to the remark: it splits nothing.
  // Each part's remarks are its own, a remark left open among them.
  const closed = groupSpans(text, false);
  let span = 0;
  let from = 0;
  for (let i = 0; i <= text.length; i++) {
    while (span < closed.length && closed[span]![1] <= i) span++;
    const inside = span < closed.length && closed[span]![0] <= i;
    if (i < text.length && (inside || (text[i] !== ";" && text[i] !== "；"))) continue;
    const part = text.slice(from, i);
    add(normalizeAnswer(part));
    add(normalizeAnswer(withoutRemarks(part, 0, part.length, remarkSpans(part), 0)));
    from = i + 1;
  }
  for (const v of [...out]) add(withoutArticle(v));
  return [...out];
}

export function tolerance(accepted: string): number {
  const n = withoutArticle(accepted).length;
  if (n <= 3) return 0;
  if (n <= 5) return 1;
  if (n <= 8) return 2;
  return 3;
}

// Restricted Damerau-Levenshtein over UTF-16 code units, two rows kept
// beside the current one for the transposition step.
export function osaDistance(a: string, b: string): number {
  const m = a.length;
  const n = b.length;
  let before = new Array<number>(n + 1).fill(0);
  let prev = Array.from({ length: n + 1 }, (_, j) => j);
  let row = new Array<number>(n + 1).fill(0);
  for (let i = 1; i <= m; i++) {
    row[0] = i;
    for (let j = 1; j <= n; j++) {
      const cost = a.charCodeAt(i - 1) === b.charCodeAt(j - 1) ? 0 : 1;
      let d = Math.min(prev[j]! + 1, row[j - 1]! + 1, prev[j - 1]! + cost);
      if (i > 1 && j > 1 && a.charCodeAt(i - 1) === b.charCodeAt(j - 2) && a.charCodeAt(i - 2) === b.charCodeAt(j - 1)) {
        d = Math.min(d, before[j - 2]! + 1);
      }
      row[j] = d;
    }
    [before, prev, row] = [prev, row, before];
  }
  return prev[n]!;
}

export function isCloseAnswer(typed: string, accepted: string): boolean {
  const k = tolerance(accepted);
  return k > 0 && Math.abs(typed.length - accepted.length) <= k && osaDistance(typed, accepted) <= k;
}

export function acceptedVariants(card: JudgedCard): Set<string> {
  const out = new Set<string>();
  const addAll = (text: string) => {
    for (const v of answerVariants(text)) out.add(v);
  };
  for (const a of card.accepted_answers) addAll(a);
  for (const sense of card.senses) {
    for (const translation of Object.values(sense.translations ?? {})) {
      for (const gloss of translation.glosses ?? []) {
        addAll(gloss.text);
        for (const r of gloss.readings ?? []) addAll(r);
      }
    }
  }
  return out;
}

export function judgeTypedAnswer(card: JudgedCard, typed: string): Judgement {
  const answer = typed.trim();
  const variants = answerVariants(answer);
  if (variants.length === 0) return { verdict: "incorrect", correct: false, answer: "" };
  const accepted = acceptedVariants(card);
  if (variants.some((v) => accepted.has(v))) return { verdict: "correct", correct: true, answer };
  const headword = new Set(answerVariants(card.headword));
  if (variants.some((v) => headword.has(v))) return { verdict: "retry", correct: false, answer, reason: "headword" };
  if (accepted.size > 0) {
    const japanese = containsJapanese(variants[0]!);
    if (![...accepted].some((a) => containsJapanese(a) === japanese)) {
      return { verdict: "retry", correct: false, answer, reason: "script" };
    }
  }
  for (const v of variants) {
    for (const a of accepted) if (isCloseAnswer(v, a)) return { verdict: "close", correct: true, answer };
  }
  return { verdict: "incorrect", correct: false, answer };
}
