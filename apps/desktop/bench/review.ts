// The review engine's reducer per event over a 500-card session, and typed
// judging per answer against the dictionary entries with the most glosses.
import { CardViewModel } from "../src/entry/viewModels";
import { initialReviewState, reduce, type ReviewEvent, type ReviewState } from "../src/review/engine";
import { judgeTypedAnswer } from "../src/review/judge";

const FRAME_MS = 1000 / 60;

function card(i: number, headword: string, glosses: string[]): CardViewModel {
  return new CardViewModel({
    id: `card-${i}`, status: "learning", headword, lang: "jpn", target_lang: "eng", accepted_answers: [],
    pronunciations: [], senses: [{ translations: { eng: { qualifier: null, glosses: glosses.map((text) => ({ text })) } } }],
  });
}

function timed(run: () => number): { ms: number; count: number } {
  const started = performance.now();
  const count = run();
  return { ms: performance.now() - started, count };
}

export function benchReducer(rounds = 20): string {
  const cards = Array.from({ length: 500 }, (_, i) => card(i, "雨", ["rain"]));
  const later = Array.from({ length: 50 }, (_, i) => card(1000 + i, "傘", ["umbrella"]));
  const session = (): number => {
    let s: ReviewState = initialReviewState;
    let t = 0;
    let events = 0;
    const step = (e: ReviewEvent) => {
      s = reduce(s, e, (t += 1500));
      events++;
    };
    step({ type: "LOAD", cards, pace: { flip: 8, type: 12 } });
    step({ type: "START", budget: null, sessionId: "s", holder: "desktop:bench" });
    for (let i = 0; s.status === "reviewing"; i++) {
      step({ type: "FLIP" });
      step({ type: "NEXT", correct: i % 3 !== 0 });
      // The due list refreshes now and then, and the window loses focus.
      if (i % 50 === 0) step({ type: "LOAD", cards: [...cards, ...later], pace: { flip: 8, type: 12 } });
      if (i % 40 === 0) {
        step({ type: "PAUSE", reason: "hidden" });
        step({ type: "RESUME", reason: "hidden" });
      }
    }
    return events;
  };
  session();
  const { ms, count } = timed(() => {
    let n = 0;
    for (let r = 0; r < rounds; r++) n += session();
    return n;
  });
  const perEvent = (ms * 1000) / count;
  return `reducer: ${count} events over ${rounds} sessions of 500 cards, ${perEvent.toFixed(2)} µs per event (${((perEvent / 1000 / FRAME_MS) * 100).toFixed(4)}% of a frame)`;
}

// Entries of an EDICT file: headword and glosses, the longest lists first.
export function longestEntries(edict: string, count: number): { headword: string; glosses: string[] }[] {
  const entries: { headword: string; glosses: string[] }[] = [];
  for (const line of edict.split("\n")) {
    const slash = line.indexOf("/");
    if (slash < 0) continue;
    const headword = line.slice(0, line.indexOf(" "));
    const glosses = line.slice(slash + 1).split("/").filter((g) => g !== "" && !g.startsWith("EntL"));
    entries.push({ headword, glosses });
  }
  return entries.sort((a, b) => b.glosses.length - a.glosses.length).slice(0, count);
}

export function benchJudging(edict: string, rounds = 20): string {
  const top = longestEntries(edict, 20);
  const cards = top.map((e, i) => card(i, e.headword, e.glosses));
  // Per card: an accepted gloss, a near miss, a wrong word, the headword and
  // a kana answer (the last two are retries).
  const answersFor = (e: { headword: string; glosses: string[] }) => {
    const last = e.glosses.at(-1)!.replace(/\([^)]*\)/g, "").trim();
    return [last, `${last}x`, "completely unrelated words here", e.headword, "かんけいない"];
  };
  const typed = top.map(answersFor);
  const { ms, count } = timed(() => {
    let n = 0;
    for (let r = 0; r < rounds; r++) {
      cards.forEach((c, i) => {
        for (const a of typed[i]!) {
          judgeTypedAnswer(c, a);
          n++;
        }
      });
    }
    return n;
  });
  const perAnswer = ms / count;
  return `judging: ${count} answers on the ${top.length} entries with the most glosses (${top[0]!.glosses.length} to ${top.at(-1)!.glosses.length}), ${(perAnswer * 1000).toFixed(1)} µs per answer (${((perAnswer / FRAME_MS) * 100).toFixed(2)}% of a frame)`;
}

// A pasted answer of 40,001 characters nested 20,000 deep: judging scans it
// once, so it stays far inside a frame's budget.
export function benchPastedNest(rounds = 20): string {
  const c = card(0, "犬", ["dog (Canis (lupus) familiaris)"]);
  const typed = `${"(".repeat(20_000)}x${")".repeat(20_000)}`;
  judgeTypedAnswer(c, typed);
  const { ms, count } = timed(() => {
    for (let r = 0; r < rounds; r++) judgeTypedAnswer(c, typed);
    return rounds;
  });
  return `judging a pasted nest of ${typed.length} characters: ${(ms / count).toFixed(2)} ms per answer (floor: one frame, ${FRAME_MS.toFixed(1)} ms)`;
}
