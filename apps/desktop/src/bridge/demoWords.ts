import type { KavrenCard } from "./types";

// Words for running the page without the program: two entries to look up
// and a few saved cards. The sound address is served by the end-to-end run.
const rain = {
  id: "00000000-0000-4000-8000-00000000e001",
  lang: "eng",
  headword: "rain",
  frequency_rank: 1_850,
  card: null,
  pronunciations: [
    { homograph: 1, reading: null, ipa: "reɪn", sounds: [{ id: "snd-1", gender: "male", mp3_url: "/sounds/rain.wav" }] },
  ],
  senses: [
    {
      id: "sense-1", homograph: 1, pos: "noun", pos_translations: { jpn: "名詞", eng: "noun" },
      definition: "Water falling in drops from clouds.",
      translations: { jpn: { qualifier: null, glosses: [{ text: "雨" }, { text: "降雨" }] } },
      examples: [{ id: "ex-1", sentences: [{ lang: "eng", text: "The rain kept us indoors." }, { lang: "jpn", text: "雨で家にいた。" }] }],
    },
    {
      id: "sense-2", homograph: 1, pos: "verb", pos_translations: { jpn: "動詞", eng: "verb" },
      definition: "To fall as rain.",
      translations: { jpn: { qualifier: { text: "天気" }, glosses: [{ text: "雨が降る" }] } },
      examples: [],
    },
  ],
  inflections: [
    { text: "rains", pos: "verb", homograph: 1, form: "present", form_sequence: 1, form_translations: { jpn: "現在形" }, polarity: null, tone: null },
    { text: "rained", pos: "verb", homograph: 1, form: "past", form_sequence: 2, form_translations: { jpn: "過去形" }, polarity: null, tone: null },
    { text: "raining", pos: "verb", homograph: 1, form: "progressive", form_sequence: 3, form_translations: { jpn: "進行形" }, polarity: null, tone: null },
  ],
  relations: [
    { sense_id: "sense-1", kind: "synonym", headword: "shower", entry_id: "e-shower" },
    { sense_id: "sense-1", kind: "antonym", headword: "drought", entry_id: "e-drought" },
  ],
  spellings: [],
};

const ame = {
  id: "00000000-0000-4000-8000-00000000e002",
  lang: "jpn",
  headword: "雨",
  frequency_rank: 3_200,
  card: { id: "00000000-0000-4000-8000-00000000c001", status: "learning" },
  pronunciations: [{ homograph: 1, reading: "あめ", ipa: null, sounds: [] }],
  senses: [
    {
      id: "sense-3", homograph: 1, pos: "noun", pos_translations: { eng: "noun", jpn: "名詞" },
      definition: "空から降る水滴。",
      translations: { eng: { qualifier: null, glosses: [{ text: "rain" }] } },
      examples: [{ id: "ex-2", sentences: [{ lang: "jpn", text: "雨が降っている。" }, { lang: "eng", text: "It is raining." }] }],
    },
  ],
  inflections: [],
  relations: [],
  spellings: [{ text: "あめ", label: "kana", label_translations: { eng: "kana", jpn: "かな" }, inflection_texts: [], homograph: 1 }],
};

const card = (n: number, status: KavrenCard["status"], headword: string, gloss: string, fields: Record<string, unknown> = {}): KavrenCard => ({
  id: `00000000-0000-4000-8000-00000000c${String(n).padStart(3, "0")}`,
  status, headword, lang: "eng", target_lang: "jpn", entry_id: `e-${headword}`,
  inserted_at: `2026-12-${String(20 - n).padStart(2, "0")}T09:00:00Z`,
  notes: null, original_sentence: null, original_url: null, original_page_title: null,
  pronunciations: [], inflections: [], spellings: [],
  senses: [{ id: `s-${n}`, homograph: 1, pos: "noun", pos_translations: {}, definition: gloss, translations: { jpn: { qualifier: null, glosses: [{ text: gloss }] } }, examples: [] }],
  ...fields,
});

export const demoCards: KavrenCard[] = [
  card(1, "learning", "umbrella", "傘", { notes: "Bring one in June.", original_sentence: "She forgot her umbrella again." }),
  card(2, "learning", "cloud", "雲"),
  card(3, "later", "thunder", "雷"),
  card(4, "known", "snow", "雪", { original_sentence: "Snow fell all night." }),
];

export function demoWordAnswers(): Record<string, unknown> {
  const byStatus = (s: unknown, q: unknown) =>
    demoCards.filter((c) => c.status === s && (!q || String(c.headword).includes(String(q).toLowerCase())));
  return {
    paginate_entries: (a: Record<string, unknown>) => {
      const q = String(a.q ?? "").toLowerCase();
      const entries = [rain, ame].filter((e) => a.lang === "eng-jpn" || e.lang === a.lang)
        .filter((e) => e.headword.includes(q) || q === "rain" && e.headword === "雨" || q === "雨" && e.headword === "rain");
      return { entries, next_page: null, suggestions: entries.length === 0 ? ["rain"] : [] };
    },
    paginate_cards: (a: Record<string, unknown>) =>
      a.status ? { entries: byStatus(a.status, a.q), next_cursor: null } : { entries: demoCards.slice(0, a.perPage as number), next_cursor: null },
    count_cards: { learning: 2, later: 1, known: 1 },
  };
}
