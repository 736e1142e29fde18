import { describe, expect, it } from "vitest";
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { preferences } from "../src/prefs/store";
import { deferred, settle } from "./helpers";
import { renderApp } from "./page";

const user = { id: "u1", username: "kana", email: "kana@example.org" };
const blocks = () => [...document.querySelectorAll("[data-block]")].map((b) => b.getAttribute("data-block"));
const pair = { key: "eng-jpn", lang_alpha: "eng", lang_beta: "jpn" };
const eng = { key: "eng", lang_alpha: "eng", lang_beta: "eng" };

// Radix selects open on a pointer press.
function choose(trigger: HTMLElement, option: string) {
  fireEvent.pointerDown(trigger, { button: 0, pointerType: "mouse" });
  fireEvent.click(screen.getByRole("option", { name: option }));
}

describe("account screen", () => {
  it("a guest's blocks in order", async () => {
    await renderApp("/account");
    expect(blocks()).toEqual(["sign-in", "appearance", "review", "pronunciation", "dictionaries", "links", "footer"]);
    expect(screen.getByText("Log in or sign up")).toBeTruthy();
  });

  it("a signed-in user's blocks in order, the footer and the credits", async () => {
    await renderApp("/account", { get_account: user });
    expect(blocks()).toEqual([
      "account", "appearance", "reminder", "review", "pronunciation", "dictionaries", "links", "sign-out", "footer",
    ]);
    expect(screen.getByText("kana@example.org")).toBeTruthy();
    expect(screen.getByText("••••••••")).toBeTruthy();
    expect(document.querySelector('[data-block="footer"]')!.textContent).toBe("meklo v0.2.9");
    expect(screen.getByText(/^JMdict · wordfreq · VarCon · UniDic · JESC · mC4 · Tatoeba · OpenSubtitles · VOICEVOX:/)).toBeTruthy();
  });

  it("the footer names the running program's version, which an update changes under the page", async () => {
    await renderApp("/account", { "plugin:app|version": "0.3.0" });
    await waitFor(() => expect(document.querySelector('[data-block="footer"]')!.textContent).toBe("meklo v0.3.0"));
  });

  it("the only enabled dictionary's switch is locked with its tooltip; the others can enable", async () => {
    const { fake } = await renderApp("/account", { enable_dictionary: eng, sync_dictionaries: null });
    const sw = (name: string) => screen.getByRole("switch", { name }) as HTMLButtonElement;
    expect([sw("English - Japanese").disabled, sw("English - Japanese").getAttribute("aria-checked")]).toEqual([true, "true"]);
    expect([sw("English - English").disabled, sw("English - English").getAttribute("aria-checked")]).toEqual([false, "false"]);
    fireEvent.focus(screen.getByTestId("locked-eng-jpn"));
    expect((await screen.findAllByText("At least one dictionary must be enabled")).length).toBeGreaterThan(0);
    fake.answer("list_dictionaries", [pair, eng]);
    fireEvent.click(sw("English - English"));
    expect(sw("English - English").getAttribute("aria-checked")).toBe("true");
    await waitFor(() => expect(sw("English - Japanese").disabled).toBe(false));
    expect(fake.callsOf("enable_dictionary")).toEqual([{ langAlpha: "eng", langBeta: "eng" }]);
    expect(fake.callsOf("sync_dictionaries")).toHaveLength(1);
  });

  it("disabling sets lang to the first dictionary of the refreshed list", async () => {
    const { fake } = await renderApp("/account", { list_dictionaries: [pair, eng], disable_dictionary: null });
    preferences().set("lang", "eng");
    fake.answer("list_dictionaries", [pair]);
    fireEvent.click(screen.getByRole("switch", { name: "English - English" }));
    await waitFor(() => expect(preferences().get().lang).toBe("eng-jpn"));
    expect(fake.callsOf("disable_dictionary")).toEqual([{ langAlpha: "eng", langBeta: "eng" }]);
  });

  it("a switch-off under way counts: the last dictionary left on is locked until it ends", async () => {
    const disabled = deferred<null>();
    const { fake } = await renderApp("/account", { list_dictionaries: [pair, eng], disable_dictionary: () => disabled.promise });
    preferences().set("lang", "eng-jpn");
    const sw = (name: string) => screen.getByRole("switch", { name }) as HTMLButtonElement;
    expect([sw("English - Japanese").disabled, sw("English - English").disabled]).toEqual([false, false]);
    fireEvent.click(sw("English - Japanese"));
    expect(sw("English - Japanese").getAttribute("aria-checked")).toBe("false");
    // The list still holds both, but only one is left on.
    expect(sw("English - English").disabled).toBe(true);
    fireEvent.click(sw("English - English"));
    fake.answer("list_dictionaries", [eng]);
    await act(async () => disabled.resolve(null));
    await waitFor(() => expect(preferences().get().lang).toBe("eng"));
    expect(fake.callsOf("disable_dictionary")).toEqual([{ langAlpha: "eng", langBeta: "jpn" }]);
    expect([sw("English - English").disabled, sw("English - English").getAttribute("aria-checked")]).toEqual([true, "true"]);
    expect(sw("English - Japanese").getAttribute("aria-checked")).toBe("false");
  });

  it("session length, type mode and the voices", async () => {
    const { fake } = await renderApp("/account");
    choose(screen.getByRole("combobox", { name: "Default Session Length" }), "Everything");
    expect(preferences().get().sessionBudget).toBeNull();
    choose(screen.getByRole("combobox", { name: "Default Session Length" }), "15 min");
    expect(preferences().get().sessionBudget).toBe(15);
    await act(() => settle());
    expect(fake.callsOf("set_setting").filter((a) => a.kind === "session_budget").map((a) => a.value)).toEqual([null, 15]);
    fireEvent.click(screen.getByRole("switch", { name: "Type Mode" }));
    expect(preferences().get().answerMode).toBe("type");

    const voice = (name: string) => screen.getByRole("switch", { name }).getAttribute("aria-checked");
    fireEvent.click(screen.getByRole("switch", { name: "Female・US English" }));
    expect([voice("Male・US English"), voice("Female・US English")]).toEqual(["true", "true"]);
    fireEvent.click(screen.getByRole("switch", { name: "Male・US English" }));
    expect([voice("Male・US English"), voice("Female・US English")]).toEqual(["false", "true"]);
    fireEvent.click(screen.getByRole("switch", { name: "Female・US English" }));
    expect([voice("Male・US English"), voice("Female・US English")]).toEqual(["true", "false"]);
  });

  it("a signed-in language change tells the account; the credits stay in Japanese", async () => {
    const { fake } = await renderApp("/account", { get_account: user, update_account: user });
    const credits = screen.getByText(/^JMdict/).textContent;
    choose(screen.getByRole("combobox", { name: "System Language" }), "日本語");
    expect(preferences().get().locale).toBe("ja");
    await act(() => settle(30));
    expect(fake.callsOf("update_account")).toEqual([{ locale: "ja" }]);
    expect(screen.getByText(/^JMdict/).textContent).toBe(credits);
  });

  it("the sign-out dialog: Cancel closes, Sign Out logs out and refreshes into the guest layout", async () => {
    const { fake } = await renderApp("/account", { get_account: user, logout: null });
    fireEvent.click(screen.getByText("Log out"));
    expect(screen.getByText("Your flashcards will be hidden on this device. You can recover them by signing in again.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByText("Log out"));
    fake.answer("get_account", null);
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Sign Out" }));
    await waitFor(() => expect(blocks()[0]).toBe("sign-in"));
    expect(fake.callsOf("logout")).toHaveLength(1);
  });

  it("web site pages open through open_browser", async () => {
    const { fake } = await renderApp("/account", { get_account: user, open_browser: null });
    fireEvent.click(screen.getByRole("button", { name: "Manage account" }));
    fireEvent.click(screen.getByText("Help & Support"));
    fireEvent.click(screen.getByText("Credits"));
    expect(fake.callsOf("open_browser")).toEqual([{ path: "/account/settings" }, { path: "/support" }, { path: "/credits" }]);
  });
});
