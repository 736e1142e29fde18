import { describe, expect, it } from "vitest";
import {
  answerVariants, isCloseAnswer, judgeTypedAnswer, normalizeAnswer, osaDistance, type JudgedCard,
} from "../src/review/judge";

const card = (headword: string, glosses: (string | [string, string[]])[], lang = "eng", accepted: string[] = []): JudgedCard => ({
  headword,
  accepted_answers: accepted,
  senses: [{
    translations: {
      [lang]: { glosses: glosses.map((g) => (typeof g === "string" ? { text: g } : { text: g[0], readings: g[1] })) },
    },
  }],
});

const A = card("雨", ["rain"]);
const B = card("食べる", ["to eat"]);
const C = card("傘", ["umbrella (for rain)"]);
const D = card("eat", [["食べる", ["たべる"]]], "jpn");

describe("judging: the worked examples", () => {
  it.each([
    ["A", A, "Rain", ["rain"], "correct"],
    ["A", A, "RAIN!!", ["rain"], "correct"],
    ["A", A, "the rain", ["the rain", "rain"], "correct"],
    ["A", A, "rain; storm", ["rain", "storm"], "correct"],
    ["A", A, "rian", ["rian"], "close"],
    ["A", A, "rains", ["rains"], "close"],
    ["A", A, "rane", ["rane"], "incorrect"],
    ["A", A, "雨", ["雨"], "retry:headword"],
    ["A", A, "あめ", ["あめ"], "retry:script"],
    ["A", A, "!!!", [], "incorrect"],
    ["B", B, "eat", ["eat"], "correct"],
    ["B", B, "eta", ["eta"], "incorrect"],
    ["B", B, "to eta", ["to eta", "eta"], "incorrect"],
    ["C", C, "umbrella", ["umbrella"], "correct"],
    ["C", C, "umbrela", ["umbrela"], "close"],
    ["D", D, "タベル", ["たべる"], "correct"],
    ["D", D, "eat", ["eat"], "retry:headword"],
    ["D", D, "taberu", ["taberu"], "retry:script"],
    ["D", D, "たべもの", ["たべもの"], "incorrect"],
  ])("card %s, %s", (_c, c, typed, variants, want) => {
    expect(answerVariants(typed)).toEqual(variants);
    const j = judgeTypedAnswer(c, typed);
    expect(j.reason ? `${j.verdict}:${j.reason}` : j.verdict).toBe(want);
    expect(j.correct).toBe(want === "correct" || want === "close");
    expect(j.answer).toBe(variants.length === 0 ? "" : typed.trim());
  });

  it("splits, drops parentheses and one article", () => {
    expect(answerVariants("Don’t worry; (to) be happy")).toEqual(["don t worry", "to be happy", "be happy"]);
    expect(answerVariants("to the park")).toEqual(["to the park", "the park"]);
    expect(answerVariants("toast")).toEqual(["toast"]);
    expect(answerVariants("umbrella （for rain）；傘")).toEqual(["umbrella for rain", "umbrella", "傘"]);
    expect(answerVariants("dog (Canis (lupus) familiaris)")).toEqual(["dog canis lupus familiaris", "dog"]);
    expect(answerVariants("x (b （c） d) e; （f (g) h）i")).toEqual(["x b c d e", "x e", "f g h i", "i"]);
    expect(answerVariants("Children's Day (national holiday; May 5)")).toEqual(["children s day national holiday may 5", "children s day"]);
    expect(answerVariants("x (b; c) d; e (f)")).toEqual(["x b c d", "x d", "e f", "e"]);
    expect(answerVariants("x) y (z")).toEqual(["x y z"]);
  });

  it("takes a deep pasted nest out whole", () => {
    const nest = `${"(".repeat(20_000)}x${")".repeat(20_000)}`;
    expect(answerVariants(`dog ${nest}`)).toEqual([normalizeAnswer(`dog ${nest}`), "dog"].filter((v) => v !== ""));
    expect(answerVariants(`dog ${"(".repeat(20_000)}x`)).toEqual(["dog x"]);
  });
});

describe("normalisation", () => {
  it.each([
    ["accents", "Café", "cafe"],
    ["full-width Latin and digits", "ＲＡＩＮ１２", "rain12"],
    ["ideographic space and runs of blanks", "\u3000big\u3000\t  dog ", "big dog"],
    ["half-width katakana", "ﾀﾍﾞﾙ", "たべる"],
    ["Japanese drops spaces", "た べ る", "たべる"],
    ["voicing marks stay", "ガ", "が"],
    ["long-vowel mark stays, middle dot separates", "コーヒー・ブレイク", "こーひーぶれいく"],
    ["emoji and symbols separate words", "rain☔cloud+sun", "rain cloud sun"],
    ["apostrophes and hyphens", "don't x-ray", "don t x ray"],
  ])("%s", (_n, input, want) => {
    expect(normalizeAnswer(input)).toBe(want);
  });
});

describe("near misses", () => {
  it("optimal string alignment counts one adjacent swap once, never edits twice", () => {
    expect(osaDistance("ca", "abc")).toBe(3);
    expect(osaDistance("rian", "rain")).toBe(1);
    expect(osaDistance("", "abc")).toBe(3);
  });

  // Each accepted length at the edges of its band: a distance equal to the
  // tolerance is close, one more is not.
  it.each([
    ["cat", "cta", false],
    ["rain", "rian", true],
    ["rain", "rnia", false],
    ["apple", "appel", true],
    ["apple", "epplx", false],
    ["banana", "bnanaa", true],
    ["banana", "bananaxy", true],
    ["banana", "bananaxyz", false],
    ["elephant", "elefant", true],
    ["elephant", "elefantt", false],
    ["elephant", "eleffantx", false],
    ["chocolate", "chocolat", true],
    ["chocolate", "chokolatte", true],
    ["chocolate", "xhokolatte", true],
    ["chocolate", "xhokolattex", false],
    ["to eat", "to eta", false],
    ["the house", "the huose", true],
  ])("%s accepts %s: %s", (accepted, typed, want) => {
    expect(isCloseAnswer(typed, accepted)).toBe(want);
  });

  it("counts characters outside the BMP twice", () => {
    expect(isCloseAnswer("a😀bc", "abc")).toBe(false);
    expect(isCloseAnswer("abcd😀", "abcde")).toBe(false);
    expect(isCloseAnswer("abcdef😀", "abcdefg")).toBe(true);
  });
});

describe("judging: scripts and edge cases", () => {
  it.each([
    ["kana script of a Japanese answer is ignored", D, "たベる", "correct"],
    ["voicing marks matter", card("eat", ["かき"], "jpn"), "がき", "incorrect"],
    ["a romaji answer to a Japanese card", card("umbrella", ["傘"], "jpn"), "kasa", "retry:script"],
    ["a kanji answer to an English card", C, "傘", "retry:headword"],
    ["a kana answer to an English card", C, "かさ", "retry:script"],
    ["a near miss in the wrong script", card("rain", [["あめふり", []]], "jpn"), "amefuri", "retry:script"],
    ["full-width answer", A, "ＲＡＩＮ", "correct"],
    ["accepted answers count too", card("雨", [], "eng", ["downpour"]), "Downpour", "correct"],
    ["no accepted answers: no script retry", card("雨", []), "あめ", "incorrect"],
    ["no accepted answers, the headword", card("雨", []), "雨", "retry:headword"],
    ["accepted and the headword: correct", card("rain", ["rain"]), "rain", "correct"],
    ["only punctuation", A, " ?!… ", "incorrect"],
    ["a nested remark is optional", card("犬", ["dog (Canis (lupus) familiaris)"]), "dog", "correct"],
    ["a nested full-width remark is optional", card("犬", ["dog（イヌ（犬）科）"]), "Dog", "correct"],
    ["the remark's inner words alone are no answer", card("犬", ["dog (Canis (lupus) familiaris)"]), "dog familiaris", "incorrect"],
    // Glosses of the dictionary with a ";" inside their remark.
    ["a remark holding a ';' is optional", card("こどもの日", ["Children's Day (national holiday; May 5)"]), "Children's Day", "correct"],
    ["the whole gloss with its remark", card("こどもの日", ["Children's Day (national holiday; May 5)"]), "children's day national holiday may 5", "correct"],
    ["a ';' inside a remark makes no answer of its own", card("こどもの日", ["Children's Day (national holiday; May 5)"]), "May 5", "incorrect"],
    ["quiver", card("ころく", ["quiver (worn on the right hip; post-Nara period)"]), "quiver", "correct"],
    ["a full-width ';' inside a full-width remark", card("犬", ["dog（pet；tame）"]), "dog", "correct"],
    ["a '(' that never closes is punctuation", card("犬", ["(pet (tame) dog"]), "dog", "correct"],
    ["a ')' that never opened is punctuation", card("犬", ["dog) cat"]), "dog cat", "correct"],
    ["an unclosed '(' splits nothing away", card("犬", ["dog (pet; cat"]), "cat", "correct"],
    ["a ';' outside every closed remark splits, a remark left open before it", card("犬", ["(pet; (tame) dog"]), "pet", "correct"],
    ["the part after it, its remark optional", card("犬", ["(pet; (tame) dog"]), "dog", "correct"],
  ])("%s", (_n, c, typed, want) => {
    const j = judgeTypedAnswer(c, typed);
    expect(j.reason ? `${j.verdict}:${j.reason}` : j.verdict).toBe(want);
  });
});
