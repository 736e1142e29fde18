import { describe, expect, it } from "vitest";
import {
  EntryViewModel, frequencyBand, localeLanguage, pickInflectionRows, type Inflection,
} from "../src/entry/viewModels";
import { CardViewModel } from "../src/entry/viewModels";
import { entry, infl, pron, sense } from "./fixtures/entries";

describe("frequencyBand", () => {
  it.each([
    [2_000, "eng", "veryCommon"], [2_000, "jpn", "veryCommon"],
    [2_001, "eng", "common"], [2_001, "jpn", "common"],
    [8_001, "eng", "uncommon"], [8_001, "jpn", "common"],
    [10_001, "jpn", "uncommon"], [30_001, "jpn", "rare"],
    [60_000, "jpn", "rare"], [50_001, "eng", "veryRare"],
    [60_001, "eng", "veryRare"], [60_001, "jpn", "veryRare"],
    [8_001, "fra", "uncommon"], [1, "eng", "veryCommon"],
  ])("rank %i in %s is %s", (rank, lang, want) => expect(frequencyBand(rank, lang)).toBe(want));

  it.each([["en", "eng"], ["ja", "jpn"], ["fr", "fr"]])("localeLanguage(%s)", (l, want) => expect(localeLanguage(l)).toBe(want));
});

describe("homograph groups", () => {
  const vm = new EntryViewModel(entry({
    lang: "jpn",
    senses: [sense("a", 2, "noun"), sense("b", 1, "verb"), sense("c", 1, "noun"), sense("d", 1, "verb")],
    pronunciations: [pron(1, "ふる"), pron(2, "ふる")],
    inflections: [
      infl("past", "降った", "positive", "plain", { form_sequence: 2 }),
      infl("non-past", "降る", "positive", "plain", { form_sequence: 1 }),
      infl("stem", "降り", null, null, { form_sequence: null }),
      infl("imperative", "降れ", null, null, { form_sequence: null }),
      infl("past", "降った", "positive", "plain", { pos: "noun" }),
    ],
    relations: [{ sense_id: "d", kind: "antonym", headword: "上がる", entry_id: "e9" },
      { sense_id: "zz", kind: "see", headword: "lost", entry_id: "e8" }],
    spellings: [{ text: "零る", label: "rare", label_translations: {}, inflection_texts: ["零った"], homograph: 1 }],
  }));
  const groups = vm.homographs;

  it("keeps the order of creation, keyed by homograph and part of speech", () => {
    expect(groups.map((g) => g.key)).toEqual(["2-noun", "1-verb", "1-noun"]);
    expect(groups.map((g) => g.senses.map((s) => s.id))).toEqual([["a"], ["b", "d"], ["c"]]);
  });

  it("hands pronunciations, inflections, relations and spellings to their groups", () => {
    const [noun2, verb1, noun1] = groups;
    expect(noun2!.pronunciations.map((p) => p.homograph)).toEqual([2]);
    expect(verb1!.inflections).toHaveLength(4);
    expect(noun1!.inflections.map((i) => i.text)).toEqual(["降った"]);
    expect(verb1!.relations.map((r) => r.headword)).toEqual(["上がる"]);
    expect([noun2!.spellings.length, verb1!.spellings.length, noun1!.spellings.length]).toEqual([0, 1, 1]);
  });

  it("orders the forms by sequence, missing last, then by key", () => {
    expect(groups[1]!.inflectionsByForm.map(([form]) => form)).toEqual(["non-past", "past", "imperative", "stem"]);
  });

  it("lists the other forms: inflections, then each spelling with its forms", () => {
    expect(vm.otherForms).toEqual(["降った", "降る", "降り", "降れ", "降った", "零る", "零った"]);
  });
});

describe("pickInflectionRows", () => {
  const both = [
    infl("past", "ate", "positive", "plain"), infl("past", "did eat", "positive", "plain"),
    infl("past", "didn't eat", "negative", "plain"), infl("past", "ate (polite)", "positive", "polite"),
  ];
  const texts = (rows: Inflection[]) => rows.map((r) => r.text);
  it.each([
    ["plain positive", both, false, false, ["ate", "did eat"], []],
    ["negative", both, false, true, ["didn't eat"], []],
    ["polite, no polite negative: the negative plain rows", both, true, true, ["didn't eat"], ["plain"]],
    ["only positive rows under the negative toggle", [infl("x", "a", "positive", null)], false, true, ["a"], ["positive"]],
    ["null values match any toggle", [infl("x", "stem", null, null)], true, true, ["stem"], []],
    ["no inflections", [], false, false, [], []],
  ])("%s", (_n, rows, polite, negative, want, mismatch) => {
    const got = pickInflectionRows(rows, polite, negative);
    expect(texts(got.rows)).toEqual(want);
    expect(got.mismatches).toEqual(mismatch);
  });
});

describe("entry view model", () => {
  const sounds = (...genders: string[]) => genders.map((g, i) => ({ id: `s${i}`, gender: g, mp3_url: `/${g}${i}.mp3` }));
  it.each([
    ["an on voice comes first", ["male", "female"], ["female"], "/female1.mp3"],
    ["order kept among on voices", ["male", "female"], ["male", "female"], "/male0.mp3"],
    ["an off voice when it is the only kind", ["male"], ["female"], "/male0.mp3"],
    ["no sounds", [], ["male"], undefined],
  ])("preferredPlayableSound: %s", (_n, genders, on, want) => {
    const vm = new EntryViewModel(entry({ pronunciations: [pron(1, null, sounds(...genders))] }));
    expect(vm.preferredPlayableSound((g) => on.includes(g))?.mp3_url).toBe(want);
  });

  it("keeps the record and reads missing lists as empty", () => {
    const record = entry({ spellings: undefined, relations: undefined, card: undefined });
    const vm = new EntryViewModel(record);
    expect(vm.entry).toBe(record);
    expect([vm.spellings, vm.relations, vm.card]).toEqual([[], [], null]);
  });

  it("a card derives its other forms and groups from its entry fields", () => {
    const vm = new CardViewModel({
      id: "c", status: "learning", lang: "eng", senses: [sense("s", 1, "noun")],
      inflections: [{ ...infl("plural", "cats", null, null), pos: "noun" }],
    });
    expect(vm.otherForms).toEqual(["cats"]);
    expect(vm.homographs.map((g) => [g.key, g.inflections.length])).toEqual([["1-noun", 1]]);
  });
});
