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
// A group holding no group of its own kind: removing these until none is
// left takes a nested remark out whole, innermost first.
const INNERMOST_GROUP = /\([^()]*\)|（[^（）]*）/g;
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

function withoutRemarks(text: string): string {
  let s = text;
  for (let before = ""; before !== s; ) {
    before = s;
    s = s.replace(INNERMOST_GROUP, " ");
  }
  return s;
}

function withoutArticle(variant: string): string {
  return variant.replace(ARTICLE, "");
}

export function answerVariants(text: string): string[] {
  const out = new Set<string>();
  const add = (v: string) => {
    if (v !== "") out.add(v);
  };
  for (const part of text.split(/[;；]/)) {
    add(normalizeAnswer(part));
    add(normalizeAnswer(withoutRemarks(part)));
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
