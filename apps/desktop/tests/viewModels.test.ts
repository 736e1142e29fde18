import { describe, expect, it } from "vitest";
import {
  CardViewModel, groupReadings, hasKatakana, katakanaToHiragana, type Pronunciation,
} from "../src/entry/viewModels";

const pron = (reading: string | null, ipa: string | null = null): Pronunciation => ({
  homograph: 1, reading, ipa, sounds: [],
});

describe("kana folding", () => {
  it.each([
    ["カタカナ", "かたかな"],
    ["ァヶ", "ぁゖ"],
    ["コーヒー・ブレイク", "こーひー・ぶれいく"],
    ["ヷヸ", "ヷヸ"],
    ["漢字abc", "漢字abc"],
  ])("%s folds to %s", (input, want) => {
    expect(katakanaToHiragana(input)).toBe(want);
  });

  it.each([
    ["かな", false],
    ["カ", true],
    ["ー・", false],
  ])("hasKatakana(%s) is %s", (input, want) => {
    expect(hasKatakana(input)).toBe(want);
  });
});

describe("reading groups", () => {
  it.each([
    ["dotted reading dropped, scripts merged", [pron("ハシ"), pron("はし"), pron("は・し")],
      [{ key: "はし", label: "はし・ハシ", readings: ["はし", "ハシ"] }]],
    ["only a dotted reading", [pron("は・し")], [{ key: "は・し", label: "は・し", readings: ["は・し"] }]],
    ["no readings", [pron(null), pron(null)],
      [{ key: "#0", label: null, readings: [null] }, { key: "#1", label: null, readings: [null] }]],
    ["groups keep first-member order", [pron("あめ"), pron("あま"), pron("アメ")],
      [{ key: "あめ", label: "あめ・アメ", readings: ["あめ", "アメ"] }, { key: "あま", label: "あま", readings: ["あま"] }]],
  ])("Japanese: %s", (_n, input, want) => {
    const got = groupReadings("jpn", input).map((g) => ({
      key: g.key, label: g.label, readings: g.pronunciations.map((p) => p.reading),
    }));
    expect(got).toEqual(want);
  });

  it("English: one group per pronunciation, labelled by IPA when not empty", () => {
    const got = groupReadings("eng", [pron(null, "reɪn"), pron(null, "")]);
    expect(got.map((g) => [g.key, g.label])).toEqual([["0", "reɪn"], ["1", null]]);
  });
});

describe("card view model", () => {
  const card = (fields: Record<string, unknown>) =>
    new CardViewModel({ id: "c1", status: "learning", lang: "jpn", target_lang: "eng", ...fields });

  it.each([
    ["reading folds to the headword", "カナ", "かな", null],
    ["reading differs", "食べる", "たべる", "たべる"],
    ["no reading", "雨", null, null],
  ])("readingHint: %s", (_n, headword, reading, want) => {
    const vm = card({ headword, pronunciations: reading === null ? [] : [pron(reading)] });
    expect(vm.readingHint).toBe(want);
    expect(vm.reading).toBe(reading);
  });

  it("type mode only when the languages differ", () => {
    expect(card({}).typeModeEnabled).toBe(true);
    expect(card({ target_lang: "jpn" }).typeModeEnabled).toBe(false);
  });

  it("maps the record's names and reads missing lists as empty", () => {
    const vm = card({
      entry_id: "e1", frequency_rank: 120, inserted_at: "2026-01-01T00:00:00Z",
      original_sentence: "雨が降る", original_url: "https://example.org", original_page_title: "Weather",
      pronunciations: [pron("あめ")],
    });
    expect([vm.entryId, vm.frequencyRank, vm.targetLang, vm.insertedAt]).toEqual(["e1", 120, "eng", "2026-01-01T00:00:00Z"]);
    expect([vm.context, vm.contextUrl, vm.contextPageTitle]).toEqual(["雨が降る", "https://example.org", "Weather"]);
    expect(vm.pronunciation).toBe("あめ");
    expect([vm.senses, vm.accepted_answers, card({}).pronunciations]).toEqual([[], [], []]);
    expect(card({}).leadingReadingGroup).toBeUndefined();
  });
});
