import { describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { IntlProvider } from "use-intl";
import { EntryView, type RelatedLinkProps } from "../src/entry/EntryView";
import { EntryViewModel, type KavrenEntry } from "../src/entry/viewModels";
import { deepMerge, english } from "../src/i18n/catalogue";
import ja from "../src/i18n/messages/ja.json";
import { refuse } from "../src/bridge/fake";
import { targetLanguage } from "../src/screens/dictionary/DictionaryScreen";
import { initialSyncStatus, syncStatus } from "../src/query/syncStatus";
import { preferences } from "../src/prefs/store";
import { edictVerb, entry, gloss, infl, pron, sense } from "./fixtures/entries";
import { deferred, freshShell, settle } from "./helpers";
import { renderApp } from "./page";
import type { FailureCode } from "../src/bridge/failures";

const rain = (card: unknown = null) => entry({
  id: "e-rain", lang: "eng", headword: "rain", card: card as never,
  senses: [sense("s1", 1, "noun", { definition: "water falling from clouds", translations: gloss("jpn", "雨") })],
});
const ame = entry({
  id: "e-ame", lang: "jpn", headword: "雨",
  senses: [sense("s2", 1, "noun", { definition: "空から降る水", translations: gloss("eng", "rain") })],
});
const page = (...entries: unknown[]) => ({ entries, next_page: null, suggestions: [] });
const two = [
  { key: "eng", lang_alpha: "eng", lang_beta: "eng" },
  { key: "jpn", lang_alpha: "jpn", lang_beta: "jpn" },
];

describe("target language", () => {
  it.each([
    ["eng-jpn", "eng", "jpn"], ["eng-jpn", "jpn", "eng"], ["eng", "eng", "eng"], ["jpn", "jpn", "jpn"],
  ])("in %s an entry in %s shows %s", (dict, lang, want) => expect(targetLanguage(dict, lang)).toBe(want));

  it("a pair dictionary shows glosses and saves with the other language; a monolingual one definitions", async () => {
    const { fake } = await renderApp("/dict/eng-jpn?q=rain", { paginate_entries: page(rain(), ame), create_card: {} });
    expect(await screen.findByText("雨", { selector: "p" })).toBeTruthy();
    expect(screen.getByText("rain", { selector: "p" })).toBeTruthy();
    fireEvent.click(within(document.querySelector('[data-result="e-rain"]')!).getByRole("button", { name: "Save" }));
    fireEvent.click(within(document.querySelector('[data-result="e-ame"]')!).getByRole("button", { name: "Save" }));
    await act(() => settle(20));
    expect(fake.callsOf("create_card")).toEqual([
      { entryId: "e-rain", targetLang: "jpn" }, { entryId: "e-ame", targetLang: "eng" },
    ]);
  });

  it("a double click on Save creates one card; once that save ends, a click saves again", async () => {
    const answer = deferred<unknown>();
    const { fake } = await renderApp("/dict/eng-jpn?q=rain", { paginate_entries: page(rain()), create_card: () => answer.promise });
    const save = await screen.findByRole("button", { name: "Save" });
    fireEvent.click(save);
    fireEvent.click(save);
    await act(() => settle(5));
    expect(fake.callsOf("create_card")).toHaveLength(1);
    expect((save as HTMLButtonElement).disabled).toBe(false);
    answer.resolve({ id: "c1" });
    await act(() => settle(20));
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await act(() => settle(5));
    expect(fake.callsOf("create_card")).toHaveLength(2);
  });

  it("Japanese text is marked as Japanese and English as English, and the page by its UI language", async () => {
    await renderApp("/dict/eng-jpn?q=rain", { paginate_entries: page(rain(), ame) });
    const gloss = await screen.findByText("雨", { selector: "p" });
    expect(gloss.getAttribute("lang")).toBe("ja");
    expect(document.querySelector('[data-entry="e-ame"]')!.getAttribute("lang")).toBe("ja");
    expect(document.querySelector('[data-entry="e-rain"]')!.getAttribute("lang")).toBe("en");
    expect(screen.getByText("rain", { selector: "p" }).getAttribute("lang")).toBe("en");
    expect(document.documentElement.lang).toBe("en");
    // the Save control in an entry's header is the interface's, whatever the entry's language
    const save = within(document.querySelector('[data-result="e-ame"]')!).getByRole("button", { name: "Save" });
    expect(save.closest("[lang]")!.getAttribute("lang")).toBe("en");
  });

  it("a monolingual dictionary shows definitions", async () => {
    await renderApp("/dict/eng?q=rain", { list_dictionaries: two, paginate_entries: page(rain()) });
    expect(await screen.findByText("water falling from clouds")).toBeTruthy();
  });
});

describe("dictionary screen", () => {
  it("an empty q is dropped, shows the prompt and calls nothing", async () => {
    const { fake, router } = await renderApp("/dict/eng-jpn?q=");
    expect(await screen.findByTestId("search-prompt")).toBeTruthy();
    expect(screen.getByText("Search (Super+F)")).toBeTruthy();
    expect(router.state.location.href).toBe("/dict/eng-jpn");
    expect(fake.callsOf("paginate_entries")).toEqual([]);
  });

  it("the first fetch of a word is no refresh, a re-fetch is, a new word is not", async () => {
    const { fake, router, client } = await renderApp("/dict/eng-jpn?q=rain", { paginate_entries: page(rain()) });
    await act(() => client.invalidateQueries({ queryKey: ["paginate_entries"] }));
    await act(() => router.navigate({ to: "/dict/$lang", params: { lang: "eng-jpn" }, search: { q: "snow" } }));
    await act(() => settle(20));
    expect(fake.callsOf("paginate_entries")).toEqual([
      { lang: "eng-jpn", q: "rain", refresh: false },
      { lang: "eng-jpn", q: "rain", refresh: true },
      { lang: "eng-jpn", q: "snow", refresh: false },
    ]);
    expect(preferences().get().lang).toBe("eng-jpn");
  });

  it("a new search opens at the top; the same search fetched again stays where it was", async () => {
    const { router, client } = await renderApp("/dict/eng-jpn?q=rain", {
      paginate_entries: (a: Record<string, unknown>) =>
        page(entry({ id: `e-${String(a.q)}`, lang: "eng", headword: String(a.q), senses: [sense(`s-${String(a.q)}`, 1, "noun")] })),
    });
    await screen.findByText("rain", { selector: "h2" });
    const scroller = screen.getByTestId("results-scroller");
    scroller.scrollTop = 400;
    await act(() => client.invalidateQueries({ queryKey: ["paginate_entries"] }));
    await act(() => settle(20));
    expect(scroller.scrollTop).toBe(400);
    await act(() => router.navigate({ to: "/dict/$lang", params: { lang: "eng-jpn" }, search: { q: "snow" } }));
    await screen.findByText("snow", { selector: "h2" });
    expect(screen.getByTestId("results-scroller").scrollTop).toBe(0);
  });

  it("a new search keeps the results on screen until its answer comes, then shows it; leaving draws nothing in between", async () => {
    const held = deferred<unknown>();
    const { fake, router } = await renderApp("/dict/eng-jpn?q=rain", {
      paginate_entries: (a: Record<string, unknown>) => (a.q === "snow" ? held.promise : page(rain())),
    });
    await screen.findByText("rain", { selector: "h2" });
    const box = document.getElementById("titlebar-search") as HTMLInputElement;
    fireEvent.change(box, { target: { value: "snow" } });
    fireEvent.submit(box.form!);
    await act(() => settle(20));
    expect(router.state.location.href).toBe("/dict/eng-jpn?q=snow");
    expect(document.querySelector("[data-result]")?.getAttribute("data-result")).toBe("e-rain");
    expect(screen.queryByTestId("no-results")).toBeNull();
    held.resolve(page(entry({ id: "e-snow", lang: "eng", headword: "snow", senses: [sense("s9", 1, "noun")] })));
    await waitFor(() => expect(document.querySelector("[data-result]")?.getAttribute("data-result")).toBe("e-snow"));
    expect(fake.callsOf("paginate_entries").map((a) => a.q)).toEqual(["rain", "snow"]);
    // On the way to another screen the dictionary shows neither the prompt nor an empty result.
    const seen: string[] = [];
    const watch = new MutationObserver(() => {
      if (screen.queryByTestId("search-prompt")) seen.push("prompt");
      if (screen.queryByTestId("no-results")) seen.push("none");
    });
    watch.observe(document.body, { subtree: true, childList: true });
    await act(() => router.navigate({ to: "/home" }));
    await act(() => settle(20));
    watch.disconnect();
    expect(seen).toEqual([]);
  });

  it("draws the first screenful of results with the answer and the rest two frames later; a re-fetch draws all at once", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => frames.push(cb));
    const many = (word: string) =>
      page(...Array.from({ length: 20 }, (_, i) => entry({ id: `${word}${i}`, headword: `${word}${i}`, senses: [sense(`${word}s${i}`, 1, "noun")] })));
    const { client, router } = await renderApp("/dict/eng-jpn?q=rain", {
      paginate_entries: (a: Record<string, unknown>) => many(String(a.q)),
    });
    const inFull = () => [...document.querySelectorAll("li[data-result]")].map((li) => (li.querySelector("article") ? 1 : 0));
    const firstScreenful = [...Array<number>(6).fill(1), ...Array<number>(14).fill(0)];
    const draw = async () => {
      for (const cb of frames.splice(0)) cb(0);
      await act(() => new Promise((r) => setTimeout(r, 1)));
      await act(() => settle(20));
    };
    await waitFor(() => expect(document.querySelectorAll("li[data-result]")).toHaveLength(20));
    expect(inFull()).toEqual(firstScreenful);
    await draw();
    expect(inFull()).toEqual(firstScreenful);
    await draw();
    expect(inFull()).toEqual(Array(20).fill(1));
    // The same search fetched again keeps every result drawn.
    await act(() => client.invalidateQueries({ queryKey: ["paginate_entries"] }));
    await act(() => settle(20));
    expect(inFull()).toEqual(Array(20).fill(1));
    // Another search starts with its first screenful again.
    await act(() => router.navigate({ to: "/dict/$lang", params: { lang: "eng-jpn" }, search: { q: "snow" } }));
    await act(() => settle(20));
    expect(document.querySelector("li[data-result]")?.getAttribute("data-result")).toBe("snow0");
    expect(inFull()).toEqual(firstScreenful);
    await draw();
    await draw();
    expect(inFull()).toEqual(Array(20).fill(1));
    vi.unstubAllGlobals();
  });

  it.each([
    ["en", ["EN-JP", "EN", "JP"]],
    ["ja", ["英和", "英英", "国語"]],
  ])("the tabs are named in the %s interface", async (locale, names) => {
    localStorage.setItem("locale", locale);
    await renderApp("/dict/eng?q=rain", { list_dictionaries: [{ key: "eng-jpn", lang_alpha: "eng", lang_beta: "jpn" }, ...two] });
    await waitFor(() => expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(names));
  });

  it("tabs of the enabled dictionaries, EN then JP, keep q", async () => {
    const { router, fake } = await renderApp("/dict/eng?q=rain", { list_dictionaries: two });
    const tabs = await screen.findAllByRole("tab");
    expect(tabs.map((t) => [t.textContent, t.getAttribute("aria-selected")])).toEqual([["EN", "true"], ["JP", "false"]]);
    fireEvent.click(tabs[1]!);
    await waitFor(() => expect(router.state.location.pathname).toBe("/dict/jpn"));
    expect(router.state.location.search).toEqual({ q: "rain" });
    await act(() => settle(20));
    expect(fake.callsOf("paginate_entries").at(-1)).toEqual({ lang: "jpn", q: "rain", refresh: false });
    expect(preferences().get().lang).toBe("jpn");
  });

  it("no results: the line, and suggestions as links in the same dictionary", async () => {
    await renderApp("/dict/eng-jpn?q=rian", { paginate_entries: { entries: [], next_page: null, suggestions: ["rain", "ran"] } });
    expect(await screen.findByText("No results for ‘rian’")).toBeTruthy();
    expect(screen.getByText("rain").getAttribute("href")).toBe("/dict/eng-jpn?q=rain");
    expect(screen.getByText("ran").getAttribute("href")).toBe("/dict/eng-jpn?q=ran");
    // chosen, it is what the search box shows
    const box = document.getElementById("titlebar-search") as HTMLInputElement;
    box.value = "rian";
    fireEvent.click(screen.getByText("rain"));
    await waitFor(() => expect(box.value).toBe("rain"));
  });

  it("a search before the dictionary is installed says so instead of no results", async () => {
    await renderApp("/dict/eng-jpn?q=water", { paginate_entries: { entries: [], next_page: null, suggestions: [] } });
    act(() => syncStatus().onEvent({ ...initialSyncStatus, provisioned: false, phase: "downloading" }));
    expect(await screen.findByText("The dictionary isn't installed yet: ‘water’ can be looked up once it is.")).toBeTruthy();
    expect(screen.queryByText("No results for ‘water’")).toBeNull();
    act(() => syncStatus().onEvent({ ...initialSyncStatus, provisioned: true }));
    expect(await screen.findByText("No results for ‘water’")).toBeTruthy();
  });

  it("the status alert follows the phase", async () => {
    const { fake } = await renderApp("/dict/eng-jpn", { sync_dictionaries: null });
    const alert = () => screen.queryByRole("alert");
    const phase = (provisioned: boolean, p: string, error: string | null = null, code: FailureCode | null = null) =>
      act(() => syncStatus().onEvent({ provisioned, phase: p, downloaded_mb: null, total_mb: null, error, code }));
    expect(alert()).toBeNull();
    phase(false, "idle");
    expect(alert()!.textContent).toContain("The dictionary hasn't been installed yet");
    fireEvent.click(screen.getByText("Download Now"));
    for (const p of ["downloading", "installing"]) {
      phase(false, p);
      expect(alert()).toBeNull();
    }
    phase(false, "failed", "connection reset");
    expect(alert()!.textContent).toContain("The dictionary download didn't finish.");
    // The program's own text is for its log.
    expect(alert()!.textContent).not.toContain("connection reset");
    // Downloaded and waiting for a restart: the connection is not the trouble.
    // Known by its code, whatever the words.
    phase(false, "failed", "reworded", "dictionary_waits_for_restart");
    expect(alert()!.textContent).toContain("The new dictionary is ready: it replaces the damaged one at the next sync, or when you restart the app.");
    expect(alert()!.textContent).not.toContain("Check your connection");
    // The server still builds it: named as such, without the server's answer.
    const answer = `the dictionary artifact: 503 Service Unavailable: {"errors":[{"code":"artifact_pending","message":"the dictionary is being built"}]}`;
    phase(false, "failed", answer, "dictionary_preparing");
    expect(alert()!.textContent).toBe("The server is preparing the dictionary. It downloads as soon as it's ready.Retry");
    expect(alert()!.getAttribute("class")).not.toContain("destructive");
    fireEvent.click(screen.getByText("Retry"));
    phase(true, "idle");
    expect(alert()).toBeNull();
    await act(() => settle());
    expect(fake.callsOf("sync_dictionaries")).toHaveLength(2);
  });

  it("save, change status and remove go through the command table and show the re-fetched card", async () => {
    let card: { id: string; status: string } | null = null;
    const { fake } = await renderApp("/dict/eng-jpn?q=rain", {
      paginate_entries: () => page(rain(card)),
      create_card: () => ((card = { id: "c1", status: "learning" }), { id: "c1" }),
      set_cards_status: (a: Record<string, unknown>) => ((card = { id: "c1", status: a.status as string }), [card]),
      delete_cards: () => ((card = null), null),
    });
    fireEvent.click(await screen.findByRole("button", { name: "Save" }));
    const status = await screen.findByRole("button", { name: "Change status" });
    expect(status.querySelector('[data-status-icon="learning"]')).toBeTruthy();

    fireEvent.pointerDown(status, { button: 0, ctrlKey: false, pointerType: "mouse" });
    fireEvent.click(await screen.findByRole("menuitemcheckbox", { name: "Learning" }));
    expect(fake.callsOf("set_cards_status")).toEqual([]);
    fireEvent.pointerDown(screen.getByRole("button", { name: "Change status" }), { button: 0, pointerType: "mouse" });
    fireEvent.click(await screen.findByRole("menuitemcheckbox", { name: "Known" }));
    await waitFor(() =>
      expect(screen.getByRole("button", { name: "Change status" }).querySelector('[data-status-icon="known"]')).toBeTruthy());

    fireEvent.click(screen.getByRole("button", { name: "Remove from wordbook" }));
    expect(screen.getByText("Remove “rain” from your wordbook?")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    expect(await screen.findByRole("button", { name: "Save" })).toBeTruthy();
    expect(fake.calls.map((c) => c.cmd).filter((c) => ["create_card", "set_cards_status", "delete_cards"].includes(c)))
      .toEqual(["create_card", "set_cards_status", "delete_cards"]);
    expect(fake.callsOf("set_cards_status")).toEqual([{ cardIds: ["c1"], status: "known" }]);
    expect(fake.callsOf("delete_cards")).toEqual([{ cardIds: ["c1"] }]);
  });

  it("a refused removal shows the error toast and keeps the card", async () => {
    await renderApp("/dict/eng-jpn?q=rain", {
      paginate_entries: page(rain({ id: "c1", status: "later" })), delete_cards: refuse("locked"),
    });
    fireEvent.click(await screen.findByRole("button", { name: "Remove from wordbook" }));
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    expect(await screen.findByText("Something went wrong. Please try again.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Change status" })).toBeTruthy();
  });

  it("autoplay plays the first result's sound only with the preference on", async () => {
    const played: string[] = [];
    vi.stubGlobal("Audio", class {
      constructor(readonly src: string) {}
      addEventListener() {}
      play() {
        played.push(this.src);
        return Promise.resolve();
      }
    });
    const withSound = (id: string, url: string) => entry({
      id, senses: [sense(`${id}-s`, 1, "noun")],
      pronunciations: [pron(1, null, [{ id: `${id}-m`, gender: "male", mp3_url: url }])],
    });
    localStorage.setItem("autoplaySearchResult", "true");
    await renderApp("/dict/eng?q=rain", {
      list_dictionaries: two, paginate_entries: page(withSound("a", "/a.mp3"), withSound("b", "/b.mp3")),
    });
    await screen.findAllByRole("button", { name: "Play" });
    expect(played).toEqual(["/a.mp3"]);
    vi.unstubAllGlobals();
  });
});

// One entry alone, in the given UI locale.
function drawEntry(record: KavrenEntry, sourceLang: string, targetLang: string, locale = "en") {
  freshShell({});
  const messages = locale === "en" ? english : deepMerge({}, english, ja);
  const Related = ({ children }: RelatedLinkProps) => <a href="#related">{children}</a>;
  render(
    <IntlProvider locale={locale} messages={messages} timeZone="UTC">
      <EntryView entry={new EntryViewModel(record)} sourceLang={sourceLang} targetLang={targetLang} RelatedLink={Related} />
    </IntlProvider>,
  );
}

describe("entry view", () => {
  it("draws only the senses with something to show, numbered in turn", () => {
    const example = { id: "x1", sentences: [{ lang: "eng", text: "It rained." }, { lang: "jpn", text: "雨が降った。" }] };
    drawEntry(entry({
      senses: [
        sense("s1", 1, "noun", { translations: gloss("jpn", "雨") }),
        sense("s2", 1, "noun", { definition: "" }),
        sense("s3", 1, "noun", { examples: [example] }),
        sense("s4", 1, "noun", { examples: [{ id: "x2", sentences: [{ lang: "fra", text: "Il pleut." }] }] }),
        sense("s5", 1, "noun"),
      ],
      relations: [{ sense_id: "s5", kind: "synonym", headword: "shower", entry_id: "e9" }] as never,
    }), "eng", "jpn");
    const items = screen.getAllByRole("listitem").map((li) => li.textContent);
    expect(items).toEqual(["1雨", "2It rained.雨が降った。", "3Show related words"]);
    cleanup();
    // the Japanese-Japanese tab of the development data: no definitions at all
    drawEntry(entry({ lang: "jpn", headword: "雨", senses: [sense("s1", 1, "noun", { definition: "" })] }), "jpn", "jpn");
    expect(screen.getByRole("heading", { name: "雨" })).toBeTruthy();
    expect(screen.queryAllByRole("listitem")).toEqual([]);
  });

  it("every Japanese text of an English entry is marked Japanese, the UI's texts too", () => {
    drawEntry(entry({
      headword: "eat", frequency_rank: 500,
      senses: [sense("s1", 1, "verb", {
        pos_translations: { jpn: "動詞" },
        translations: { jpn: { qualifier: { text: "食事" }, glosses: [{ text: "食べる" }] } },
        examples: [{ id: "x1", sentences: [{ lang: "eng", text: "I eat." }, { lang: "jpn", text: "私は食べる。" }] }],
      })],
      spellings: [{ homograph: 1, text: "eate", label: "archaic", label_translations: { jpn: "古語" } }] as never,
      relations: [{ sense_id: "s1", kind: "antonym", headword: "fast", entry_id: "e9" }] as never,
      inflections: [infl("past", "ate", null, null, { form_translations: { jpn: "過去形" } })],
    }), "eng", "jpn", "ja");
    fireEvent.click(screen.getByRole("button", { expanded: false, name: /関連/ }));
    const article = document.querySelector("article")!;
    expect(article.getAttribute("lang")).toBe("en");
    const JAPANESE = /[\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Han}]/u;
    const walker = document.createTreeWalker(article, NodeFilter.SHOW_TEXT);
    const unmarked: string[] = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (JAPANESE.test(n.textContent ?? "") && n.parentElement!.closest("[lang]")!.getAttribute("lang") !== "ja") {
        unmarked.push(n.textContent!);
      }
    }
    expect(unmarked).toEqual([]);
    expect(screen.getByText("eat").closest("[lang]")!.getAttribute("lang")).toBe("en");
    expect(screen.getByText("ate").closest("[lang]")!.getAttribute("lang")).toBe("en");
  });

  it("a Japanese gloss draws its first reading with it where the reading says more than its kana", () => {
    drawEntry(entry({
      headword: "library",
      senses: [sense("s1", 1, "noun", {
        translations: { jpn: { qualifier: null, glosses: [
          { text: "図書館", readings: ["としょかん", "ずしょかん"] }, { text: "ライブラリー", readings: ["らいぶらりー"] },
          { text: "書庫" }, { text: "文庫", readings: [] },
        ] } },
      })],
    }), "eng", "jpn");
    const rubies = screen.getAllByTestId("gloss-reading");
    expect(rubies.map((r) => [r.firstChild!.textContent, r.querySelector("rt")!.textContent])).toEqual([["図書館", "としょかん"]]);
    expect(rubies[0]!.closest("[lang]")!.getAttribute("lang")).toBe("ja");
    expect(screen.getByRole("listitem").textContent).toBe("1図書館(としょかん), ライブラリー, 書庫, 文庫");
  });

  it("an edict-shaped entry with many senses renders its inflection table", async () => {
    await renderApp("/dict/eng-jpn?q=降る", { paginate_entries: page(edictVerb()) });
    const table = await screen.findByTestId("inflection-table");
    expect(screen.getAllByRole("listitem").length).toBeGreaterThanOrEqual(10);
    expect(screen.getByText("common", { selector: "[data-testid=frequency]" })).toBeTruthy();
    expect(within(table).getByText("Word forms・Godan verb")).toBeTruthy();
    const cell = (form: string) => table.querySelector(`[data-form="${form}"]`)!.textContent;
    expect(cell("past")).toBe("Past降った");
    fireEvent.click(within(table).getByRole("button", { name: "negative" }));
    expect(cell("past")).toBe("Past降らなかった");
    expect(cell("volitional")).toBe("Volitional降ろうpositive");
    // five forms: the last cell spans both columns
    expect(table.querySelector('[data-form="potential"]')!.className).toContain("col-span-2");
    expect(screen.queryByRole("button", { name: "Play" })).toBeNull();
  });

  it.each([
    ["en", ["Past食べた", "Progressive (-te iru)食べている/食べてる", "Past progressive (-te ita)食べていた/食べてた",
      "Completion, past (-te shimatta)食べてしまった/食べちゃった", "While (-nagara)食べながら", "ずっと形食べずっと"]],
    ["ja", ["過去形食べた", "ている形食べている/食べてる", "ていた形食べていた/食べてた",
      "てしまった形食べてしまった/食べちゃった", "ながら形食べながら", "ずっと形食べずっと"]],
  ])("the forms the entry tree leaves unnamed are named on the %s page, an unknown one as stored", (locale, cells) => {
    const form = (name: string, seq: number, eng: string | null, ...texts: string[]) =>
      texts.map((text) => infl(name, text, "positive", "plain", { pos: "動詞", form_sequence: seq, form_translations: { eng } as never }));
    drawEntry(entry({
      lang: "jpn", headword: "食べる",
      senses: [sense("s1", 1, "動詞", { translations: gloss("eng", "to eat") })],
      inflections: [
        ...form("過去形", 20, "past", "食べた"), ...form("ている形", 1_000_000, null, "食べている", "食べてる"),
        ...form("ていた形", 1_000_000, null, "食べていた", "食べてた"),
        ...form("てしまった形", 1_000_000, null, "食べてしまった", "食べちゃった"),
        ...form("ながら形", 1_000_000, null, "食べながら"), ...form("ずっと形", 1_000_000, null, "食べずっと"),
      ],
    }), "jpn", "eng", locale);
    const table = screen.getByTestId("inflection-table");
    // in any order: the entry tree orders them
    expect([...table.querySelectorAll("[data-form]")].map((c) => c.textContent).sort()).toEqual([...cells].sort());
  });

  // The English interface shows the entry's label and the target's; the
  // Japanese one its own label alone.
  it.each([
    ["en", "eng", "jpn", "NOUN / 名詞"],
    ["en", "eng", "eng", "NOUN"],
    ["en", "jpn", "eng", "名詞 / NOUN"],
    ["ja", "eng", "jpn", "名詞"],
    ["ja", "eng", "eng", "名詞"],
    ["ja", "jpn", "eng", "名詞"],
    ["ja", "jpn", "jpn", "名詞"],
  ])("in the %s interface an entry in %s shown in %s names its part of speech %s", (locale, lang, target, line) => {
    const record = lang === "eng"
      ? entry({ lang, headword: "dog", senses: [sense("s1", 1, "noun", { pos_translations: { jpn: "名詞" } })] })
      : entry({ lang, headword: "犬", senses: [sense("s1", 1, "名詞", { pos_translations: { eng: "noun" } })] });
    drawEntry(record, lang, target, locale);
    const pos = screen.getByTestId("part-of-speech");
    expect(pos.textContent!.toUpperCase()).toBe(line);
    if (locale === "ja") expect(pos.firstElementChild!.getAttribute("lang")).toBe("ja");
  });

  it.each([
    ["en", ["Infinitiveto run", "Past tenseran"]],
    ["ja", ["不定詞to run", "過去形ran"]],
  ])("an English verb's forms on the %s page, the infinitive the program leaves unnamed too", (locale, cells) => {
    drawEntry(entry({
      headword: "run",
      senses: [sense("s1", 1, "verb", { pos_translations: { jpn: "動詞" }, translations: gloss("jpn", "走る") })],
      inflections: [
        infl("infinitive", "to run", null, null, { form_translations: { jpn: null } as never }),
        infl("past tense", "ran", null, null, { form_translations: { jpn: "過去形" } }),
      ],
    }), "eng", "jpn", locale);
    const table = screen.getByTestId("inflection-table");
    expect([...table.querySelectorAll("[data-form]")].map((c) => c.textContent).sort()).toEqual([...cells].sort());
  });

  it("homograph blocks in ascending order, one header for two parts of speech, buttons only for voices that are on", async () => {
    const sounds = [{ id: "m", gender: "male", mp3_url: "/m.mp3" }, { id: "f", gender: "female", mp3_url: "/f.mp3" }];
    await renderApp("/dict/eng?q=bow", {
      list_dictionaries: two,
      paginate_entries: page(entry({
        headword: "bow",
        senses: [sense("h2", 2, "verb"), sense("h1n", 1, "noun"), sense("h1v", 1, "verb")],
        pronunciations: [pron(1, null, sounds, "bəʊ"), pron(2, null, sounds, "baʊ")],
      })),
    });
    await screen.findAllByText("bow");
    const blocks = [...document.querySelectorAll("[data-homograph]")].map((b) => b.getAttribute("data-homograph"));
    expect(blocks).toEqual(["1", "2"]);
    expect(screen.getAllByRole("heading", { name: "bow" })).toHaveLength(2);
    // English voices by default: male on, female off
    expect(screen.getAllByRole("button", { name: "Play" })).toHaveLength(2);
  });
});
