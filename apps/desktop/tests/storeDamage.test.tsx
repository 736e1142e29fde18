import { afterEach, describe, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { FakeShell, refuse } from "../src/bridge/fake";
import codes from "../src/bridge/failureCodes.json";
import { FAILURE_CODES, readFailure } from "../src/bridge/failures";
import { webkitShell } from "../src/bridge/shell";
import { DamagedStore } from "../src/frame/DamagedStore";
import { resetStoreDamage } from "../src/frame/storeDamage";
import { IntlProvider } from "use-intl";
import en from "../src/i18n/messages/en.json";
import { setPreferenceStore } from "../src/prefs/store";
import { freshShell } from "./helpers";
import { renderPage } from "./page";

const FILE = "/home/aiko/.local/share/meklo/user.db";
const DATA_DIR = "/home/aiko/.local/share/meklo";
const damaged = (message: string) => ({ code: "store_damaged", file: FILE, data_dir: DATA_DIR, message });

afterEach(() => {
  resetStoreDamage();
  localStorage.clear();
  setPreferenceStore(null);
});

describe("the failure codes", () => {
  it("come from the one file the program's header is made from", () => {
    expect(FAILURE_CODES).toEqual(Object.keys(codes));
    for (const code of ["store_damaged", "dictionary_waits_for_restart", "dictionary_preparing"]) {
      expect(FAILURE_CODES).toContain(code);
    }
  });

  it("cross the window's bridge as JSON text; any other failure stays its text", async () => {
    const cases: [string, unknown][] = [
      [JSON.stringify(damaged("any words")), damaged("any words")],
      ['{"code":"no_such_code","message":"m"}', '{"code":"no_such_code","message":"m"}'],
      ["{not json", "{not json"],
      ["database is locked", "database is locked"],
    ];
    for (const [text, read] of cases) expect(readFailure(text)).toEqual(read);
    const fake = new FakeShell({ get_settings: refuse(new Error(JSON.stringify(damaged("x")))) });
    fake.installInWindow(window);
    await expect(webkitShell(window).invoke("get_settings", {})).rejects.toEqual(damaged("x"));
  });
});

describe("a damaged user database", () => {
  it.each([
    ["en", "Your study data file is damaged", "Set the damaged file aside and start anew"],
    ["ja", "学習データのファイルが破損しています", "破損したファイルを移して新しく始める"],
  ])("is known by its code whatever the words (%s), and shows one screen", async (locale, title, action) => {
    localStorage.setItem("locale", locale);
    setPreferenceStore(null);
    const refusal = refuse(damaged("a message worded in any way at all"));
    await renderPage("/home", { list_dictionaries: refusal, get_settings: refusal });
    expect(await screen.findByText(title)).toBeTruthy();
    expect(screen.getByText(FILE).tagName).toBe("PRE");
    expect(screen.getByRole("button", { name: action })).toBeTruthy();
    expect(screen.getAllByRole("alert")).toHaveLength(1);
    await waitFor(() => expect(screen.queryByText("Unexpected Error")).toBeNull());
  });

  it("is not guessed from a message's words", async () => {
    const refusal = refuse(`the user database ${FILE} is damaged; nothing more is written to it`);
    await renderPage("/home", { list_dictionaries: refusal });
    expect(screen.queryByText("Your study data file is damaged")).toBeNull();
  });

  it("is set aside by the screen's action, which names the folder that keeps it", async () => {
    const folder = `${DATA_DIR}/damaged-20261217-224500`;
    const cases: [string, unknown][] = [
      ["kept", { folder }],
      ["failed", refuse("the user database is not damaged; it stays where it is")],
    ];
    for (const [name, answer] of cases) {
      const fake = freshShell({ set_aside_store: answer as never });
      let reloaded = 0;
      const { unmount } = render(
        <IntlProvider locale="en" messages={en}>
          <DamagedStore damage={{ file: FILE, dataDir: DATA_DIR }} reload={() => reloaded++} />
        </IntlProvider>,
      );
      fireEvent.click(screen.getByRole("button", { name: "Set the damaged file aside and start anew" }));
      expect(fake.calls.map((c) => c.cmd)).toEqual(["set_aside_store"]);
      if (name === "kept") {
        expect((await screen.findByText(folder)).tagName).toBe("PRE");
        expect(screen.queryByText(FILE)).toBeNull();
        fireEvent.click(screen.getByRole("button", { name: "Continue with the new file" }));
        expect(reloaded).toBe(1);
      } else {
        expect(await screen.findByText("The file could not be set aside: the user database is not damaged; it stays where it is")).toBeTruthy();
        expect(screen.getByText(FILE)).toBeTruthy();
      }
      unmount();
    }
  });
});
