export interface HighlightRange {
  start: number;
  end: number;
}

const latin = /\p{Script=Latin}/u;

// Only syntax characters may be escaped under the u flag: "\-" or "\#" is
// a syntax error there, so other punctuation stays as it is.
function escape(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
}

// One occurrence of the longest form at the leftmost place. Latin-script
// forms match only as whole words; kana and kanji match inside longer runs,
// where inflected forms continue the word.
export function highlightForms(sentence: string, forms: string[]): HighlightRange | null {
  const seen = new Set<string>();
  const kept: string[] = [];
  for (const f of forms) {
    const t = f.trim();
    if (t !== "" && !seen.has(t)) {
      seen.add(t);
      kept.push(t);
    }
  }
  if (kept.length === 0) return null;
  const length = (s: string) => [...s].length;
  const ordered = kept.map((f, i) => ({ f, i })).sort((a, b) => length(b.f) - length(a.f) || a.i - b.i);
  const patterns = ordered.map(({ f }) => {
    const chars = [...f];
    const before = latin.test(chars[0]!) ? "(?<!\\p{Script=Latin})" : "";
    const after = latin.test(chars[chars.length - 1]!) ? "(?!\\p{Script=Latin})" : "";
    return `${before}${escape(f)}${after}`;
  });
  const m = new RegExp(patterns.join("|"), "iu").exec(sentence);
  return m ? { start: m.index, end: m.index + m[0].length } : null;
}
