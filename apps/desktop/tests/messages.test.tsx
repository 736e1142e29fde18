import { describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { useState } from "react";
import { IntlProvider, useTranslations } from "use-intl";
import { parse, TYPE, type MessageFormatElement } from "@formatjs/icu-messageformat-parser";
import en from "../src/i18n/messages/en.json";
import ja from "../src/i18n/messages/ja.json";
import { deepMerge, english, keysOf, loadJapanese, resetJapaneseForTests, type Catalogue } from "../src/i18n/catalogue";
import { messageFallback, onMessageError, useCatalogue } from "../src/i18n/provider";
import { StatsTiles } from "../src/review/StatsTiles";
import { EntryView } from "../src/entry/EntryView";
import { EntryViewModel } from "../src/entry/viewModels";
import { entry, gloss, sense } from "./fixtures/entries";

function lookup(tree: Catalogue, key: string): string {
  return key.split(".").reduce<Catalogue | string>((t, k) => (t as Catalogue)[k]!, tree) as string;
}

// Argument names and tags a message uses, so both languages take the same values.
function argumentsOf(text: string): string[] {
  const out = new Set<string>();
  const walk = (els: MessageFormatElement[]) => {
    for (const el of els) {
      if (el.type === TYPE.argument || el.type === TYPE.number || el.type === TYPE.date) out.add(el.value);
      if (el.type === TYPE.plural || el.type === TYPE.select) {
        out.add(el.value);
        Object.values(el.options).forEach((o) => walk(o.value));
      }
      if (el.type === TYPE.tag) {
        out.add(`<${el.value}>`);
        walk(el.children);
      }
    }
  };
  walk(parse(text));
  return [...out].sort();
}

function Show({ k, values }: { k: string; values?: Record<string, string | number> }) {
  const t = useTranslations();
  return <p data-testid="m">{t(k, values)}</p>;
}

function inLocale(locale: string, messages: Catalogue, k: string, values?: Record<string, string | number>) {
  const { unmount } = render(
    <IntlProvider locale={locale} messages={messages} timeZone="UTC" onError={onMessageError} getMessageFallback={messageFallback}>
      <Show k={k} values={values} />
    </IntlProvider>,
  );
  const text = screen.getByTestId("m").textContent;
  unmount();
  return text;
}

describe("catalogues", () => {
  it("hold the same 306 keys in English and Japanese", () => {
    const enKeys = keysOf(en);
    expect(enKeys).toHaveLength(306);
    expect(keysOf(ja)).toEqual(enKeys);
  });

  it("every message parses and takes the same values in both languages", () => {
    for (const key of keysOf(en)) {
      expect(argumentsOf(lookup(ja, key)), key).toEqual(argumentsOf(lookup(en, key)));
    }
  });

  it("hold the quoted Japanese texts", () => {
    expect(lookup(ja, "cards.status.later")).toBe("あとで");
    expect(lookup(ja, "home.calendar.reviewed")).toBe("{date}：{count, plural, =0 {復習なし} other {#枚を復習}}");
    expect(lookup(ja, "onboard.dictionaries.engJpn")).toBe("英語 <arrow></arrow> 日本語");
    expect(lookup(ja, "settings.signOutDialog.description")).toBe("ログアウトすると単語帳は非表示になります。再度ログインすると復元できます。");
  });
});

describe("formatting", () => {
  it.each([
    ["en", "cards.wordbook.deleteTitle", { count: 1 }, "Delete 1 card?"],
    ["en", "cards.wordbook.deleteTitle", { count: 3 }, "Delete 3 cards?"],
    ["ja", "cards.wordbook.deleteTitle", { count: 3 }, "3枚のカードを削除しますか？"],
    ["en", "home.calendar.reviewed", { count: 0, date: "May 1" }, "No cards reviewed on May 1"],
    ["en", "home.calendar.reviewed", { count: 1, date: "May 1" }, "1 card reviewed on May 1"],
    ["en", "home.calendar.reviewed", { count: 1200, date: "May 1" }, "1,200 cards reviewed on May 1"],
    ["ja", "home.calendar.reviewed", { count: 0, date: "5月1日" }, "5月1日：復習なし"],
    ["ja", "home.calendar.reviewed", { count: 2, date: "5月1日" }, "5月1日：2枚を復習"],
    ["en", "common.updaterBar.updateReady", { version: "0.3.0" }, "meklo 0.3.0 is ready."],
    ["ja", "common.reviewClock.cardsLeft", { cards: 4 }, "残り4枚"],
  ] as const)("%s %s %j", (locale, key, values, want) => {
    const messages = locale === "en" ? english : deepMerge({}, english, ja);
    expect(inLocale(locale, messages, key, values)).toBe(want);
  });

  it("shows a missing key's dotted path and logs one console error per lookup", () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(inLocale("en", english, "common.sidebar.nothing")).toBe("common.sidebar.nothing");
    expect(err).toHaveBeenCalledTimes(1);
    expect(inLocale("en", english, "common.sidebar")).toBe("common.sidebar");
    expect(err).toHaveBeenCalledTimes(2);
  });

  it("keeps the English text of a key Japanese lacks", () => {
    const merged = deepMerge({}, english, { common: { sidebar: { home: "ホーム" } } });
    expect(inLocale("ja", merged, "common.sidebar.home")).toBe("ホーム");
    expect(inLocale("ja", merged, "common.sidebar.review")).toBe("Review");
  });
});

describe("choosing the catalogue", () => {
  function Probe() {
    const [locale, setLocale] = useState("en");
    const { locale: shown, messages } = useCatalogue(locale);
    return (
      <IntlProvider locale={shown} messages={messages} timeZone="UTC">
        <Show k="common.sidebar.home" />
        <button onClick={() => setLocale((l) => (l === "en" ? "ja" : l === "ja" ? "fr" : "en"))}>switch</button>
        <span data-testid="want">{locale}</span>
      </IntlProvider>
    );
  }

  it("a failed Japanese load is tried again the next time", async () => {
    resetJapaneseForTests();
    const load = vi.fn()
      .mockReturnValueOnce(Promise.reject(new Error("offline")))
      .mockReturnValueOnce(Promise.resolve(ja as Catalogue));
    await expect(loadJapanese(load)).rejects.toThrow("offline");
    await expect(loadJapanese(load)).resolves.toMatchObject({ common: { sidebar: { home: "ホーム" } } });
    expect(load).toHaveBeenCalledTimes(2);
  });

  it("loads Japanese once, switches back to English at once, and ignores other values", async () => {
    resetJapaneseForTests();
    const load = vi.fn(() => Promise.resolve(ja as Catalogue));
    void loadJapanese(load);
    render(<Probe />);
    const text = () => screen.getByTestId("m").textContent;
    const click = () => act(async () => screen.getByText("switch").click());
    expect(text()).toBe("Home");
    await click(); // ja
    expect(text()).toBe("ホーム");
    await click(); // fr: unchanged
    expect(text()).toBe("ホーム");
    await click(); // en
    expect(text()).toBe("Home");
    await click(); // ja again
    expect(text()).toBe("ホーム");
    expect(load).toHaveBeenCalledTimes(1);
  });
});

describe("texts drawn in the Japanese interface", () => {
  const japanese = () => deepMerge({}, english, ja as Catalogue);
  const drawn = (ui: React.ReactNode) =>
    render(<IntlProvider locale="ja" messages={japanese()} timeZone="UTC">{ui}</IntlProvider>);

  it("the seconds per card take the interface's unit", () => {
    drawn(<StatsTiles stats={{ cards: 2, accuracy: 0.5, secondsPerCard: 1.5, bestStreak: 1 }} />);
    expect(screen.getByTestId("stats-tiles").querySelector('[data-stat="perCard"] dd')!.textContent).toBe("1.50秒");
  });

  it("a spelling label the entry gives only in English is the messages' own", () => {
    drawn(<EntryView sourceLang="jpn" targetLang="eng" entry={new EntryViewModel(entry({
      lang: "jpn", headword: "颱風", senses: [sense("s1", 1, "noun", { translations: gloss("eng", "typhoon") })],
      spellings: [
        { homograph: 1, text: "台風", label: "irregular kanji", label_translations: { eng: "irregular kanji" } },
        { homograph: 1, text: "タイフーン", label: "loanword", label_translations: { eng: "loanword" } },
      ] as never,
    }))} />);
    const label = screen.getByText("不規則な漢字表記");
    expect(label.getAttribute("lang")).toBe("ja");
    // a label the messages do not know stays as the dictionary gives it
    expect(screen.getByText("loanword")).toBeTruthy();
  });
});
