import { afterEach, describe, expect, it } from "vitest";
import { screen, waitFor } from "@testing-library/react";
import { refuse } from "../src/bridge/fake";
import { damagedFile, resetStoreDamage } from "../src/frame/storeDamage";
import { setPreferenceStore } from "../src/prefs/store";
import { renderPage } from "./page";

const FILE = "/home/aiko/.local/share/meklo/user.db";
const REFUSAL = `the user database ${FILE} is damaged; nothing more is written to it`;

afterEach(() => {
  resetStoreDamage();
  localStorage.clear();
  setPreferenceStore(null);
});

describe("a damaged user database", () => {
  it("is known by the program's refusal alone", () => {
    const cases: [unknown, string | null][] = [
      [REFUSAL, FILE],
      ["the user database /a; b/user.db is damaged; nothing more is written to it", "/a; b/user.db"],
      ["database disk image is malformed", null],
      ["sync: the user database is damaged", null],
      [{ message: REFUSAL }, null],
    ];
    for (const [refusal, file] of cases) expect(damagedFile(refusal)).toBe(file);
  });

  it.each([
    ["en", "Your study data file is damaged", "Move the file to another folder and keep it: do not delete it."],
    ["ja", "学習データのファイルが破損しています", "ファイルを別のフォルダーに移して保管してください（削除しないでください）。"],
  ])("shows one screen in the user's language (%s), with the file and what to do", async (locale, title, step) => {
    localStorage.setItem("locale", locale);
    setPreferenceStore(null);
    await renderPage("/home", { list_dictionaries: refuse(REFUSAL), get_settings: refuse(REFUSAL) });
    expect(await screen.findByText(title)).toBeTruthy();
    expect(screen.getByText(FILE).tagName).toBe("PRE");
    expect(screen.getByText(step)).toBeTruthy();
    expect(screen.getAllByRole("alert")).toHaveLength(1);
    await waitFor(() => expect(screen.queryByText("Unexpected Error")).toBeNull());
    expect(screen.queryByText(REFUSAL)).toBeNull();
  });
});
