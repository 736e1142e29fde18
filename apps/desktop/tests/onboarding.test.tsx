import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { refuse } from "../src/bridge/fake";
import { celebrationCheck, GettingStartedChecklist } from "../src/screens/onboard/GettingStarted";
import { preferences } from "../src/prefs/store";
import { queryClient } from "../src/query/client";
import { SignInDialog } from "../src/screens/signin/SignInFlow";
import { deferred, freshShell, settle } from "./helpers";
import { pathOf, renderApp } from "./page";
import { renderInRouter } from "./render";

describe("onboarding dictionaries", () => {
  const enableAnswer = (a: Record<string, unknown>) => ({ key: a.langAlpha === a.langBeta ? a.langAlpha : "eng-jpn" });

  it("enables eng, then eng-jpn, leaves lang eng-jpn, syncs and goes to sign-in", async () => {
    const { fake, router } = await renderApp("/onboard/dictionaries", {
      list_dictionaries: [], enable_dictionary: enableAnswer, sync_dictionaries: null,
    });
    const boxes = screen.getAllByRole("checkbox");
    expect(boxes.map((b) => b.getAttribute("aria-checked"))).toEqual(["true", "false", "false"]);
    fireEvent.click(boxes[1]!);
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    await waitFor(() => expect(pathOf(router)).toBe("/onboard/login"));
    expect(fake.calls.map((c) => c.cmd).filter((c) => c === "enable_dictionary" || c === "sync_dictionaries"))
      .toEqual(["enable_dictionary", "enable_dictionary", "sync_dictionaries"]);
    expect(fake.callsOf("enable_dictionary")).toEqual([
      { langAlpha: "eng", langBeta: "eng" }, { langAlpha: "eng", langBeta: "jpn" },
    ]);
    expect(preferences().get().lang).toBe("eng-jpn");
  });

  it("with every box cleared it shows the alert and calls nothing; a failure shows it and the form sends again", async () => {
    const { fake } = await renderApp("/onboard/dictionaries", { list_dictionaries: [], enable_dictionary: refuse("no") });
    fireEvent.click(screen.getAllByRole("checkbox")[0]!);
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    expect(await screen.findByText("Please select at least one dictionary")).toBeTruthy();
    expect(fake.callsOf("enable_dictionary")).toEqual([]);
    fireEvent.click(screen.getAllByRole("checkbox")[2]!);
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    await act(() => settle(20));
    expect(screen.getByText("Please select at least one dictionary")).toBeTruthy();
    fake.answer("enable_dictionary", enableAnswer).answer("sync_dictionaries", null);
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    await act(() => settle(30));
    expect(fake.callsOf("enable_dictionary")).toEqual([{ langAlpha: "jpn", langBeta: "jpn" }, { langAlpha: "jpn", langBeta: "jpn" }]);
  });

  it("with no dictionary the page opens on the language screen, and 日本語 switches it", async () => {
    await renderApp("/", { list_dictionaries: [] });
    expect(await screen.findByText("Select language")).toBeTruthy();
    fireEvent.pointerDown(screen.getByRole("combobox"), { button: 0, pointerType: "mouse" });
    fireEvent.click(screen.getByRole("option", { name: "日本語" }));
    await waitFor(() => expect(screen.queryByText("Select language")).toBeNull());
    expect(preferences().get().locale).toBe("ja");
  });
});

describe("sign-in screen", () => {
  it("shows the code form only after starting; sends the code trimmed; blank does nothing", async () => {
    const { fake, router } = await renderApp("/onboard/login", { start_browser_login: null, submit_login_code: { id: "u1" } });
    expect(screen.queryByRole("textbox", { name: "code" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Continue in browser" }));
    expect(fake.callsOf("start_browser_login")).toHaveLength(1);
    expect(screen.getByText("Finish logging in in your browser…")).toBeTruthy();
    const code = screen.getByRole("textbox", { name: "code" });
    fireEvent.change(code, { target: { value: "   " } });
    fireEvent.submit(code);
    expect(fake.callsOf("submit_login_code")).toEqual([]);
    fireEvent.change(code, { target: { value: " abc " } });
    fireEvent.click(screen.getByRole("button", { name: "Submit" }));
    await waitFor(() => expect(pathOf(router)).toBe("/home"));
    expect(fake.callsOf("submit_login_code")).toEqual([{ code: "abc" }]);
  });

  it("login_failed shows the failure; login_complete refreshes every query and goes home", async () => {
    const { fake, router } = await renderApp("/onboard/login", { start_browser_login: null });
    fireEvent.click(screen.getByRole("button", { name: "Create an account" }));
    act(() => fake.emit("login_failed", null));
    expect(screen.getByText("Couldn't complete sign-in")).toBeTruthy();
    fake.clearCalls();
    act(() => fake.emit("login_complete", null));
    await waitFor(() => expect(pathOf(router)).toBe("/home"));
    expect(fake.callsOf("get_account").length).toBeGreaterThan(0);
  });

  it("a code is sent once: Submit stays off until the account's refresh ends", async () => {
    const refreshed = deferred<unknown>();
    let accounts = 0;
    const { fake, router } = await renderApp("/onboard/login", {
      start_browser_login: null, submit_login_code: { id: "u1" },
      get_account: () => (accounts++ === 0 ? null : refreshed.promise),
    });
    fireEvent.click(screen.getByRole("button", { name: "Continue in browser" }));
    const code = screen.getByRole("textbox", { name: "code" });
    fireEvent.change(code, { target: { value: "abc" } });
    fireEvent.submit(code);
    await act(() => settle(10));
    expect((screen.getByRole("button", { name: "Submit" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.submit(code);
    await act(() => settle(10));
    expect(fake.callsOf("submit_login_code")).toHaveLength(1);
    refreshed.resolve({ id: "u1", username: "kana", email: "kana@example.org" });
    await waitFor(() => expect(pathOf(router)).toBe("/home"));
    expect(fake.callsOf("submit_login_code")).toHaveLength(1);
  });

  it("a refused code fails the flow", async () => {
    await renderApp("/onboard/login", { start_browser_login: null, submit_login_code: refuse("invalid code") });
    fireEvent.click(screen.getByRole("button", { name: "Continue in browser" }));
    fireEvent.change(screen.getByRole("textbox", { name: "code" }), { target: { value: "x" } });
    fireEvent.click(screen.getByRole("button", { name: "Submit" }));
    expect(await screen.findByText("Couldn't complete sign-in")).toBeTruthy();
  });
});

describe("sign-in dialog", () => {
  it("opening starts the browser sign-in; the code form is always there; closing resets", async () => {
    const fake = freshShell({ start_browser_login: refuse("no browser") });
    renderInRouter(() => <SignInDialog trigger={<button type="button">open</button>} />);
    fireEvent.click(await screen.findByText("open"));
    expect(fake.callsOf("start_browser_login")).toHaveLength(1);
    expect(screen.getByRole("textbox", { name: "code" })).toBeTruthy();
    expect(await screen.findByText("Couldn't complete sign-in")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    fake.answer("start_browser_login", null);
    fireEvent.click(screen.getByText("open"));
    await act(() => settle());
    expect(screen.queryByText("Couldn't complete sign-in")).toBeNull();
    fireEvent.click(screen.getByText("Open the browser again"));
    expect(fake.callsOf("start_browser_login")).toHaveLength(3);
  });
});

describe("sign-in without a browser", () => {
  const address = "http://127.0.0.1:4000/authorize?state=s1&challenge=c1";

  it("shows the address to open by hand, selectable and copied by its button, beside the code field", async () => {
    const write = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText: write }, configurable: true });
    const fake = freshShell({ start_browser_login: { address, opened: false } });
    renderInRouter(() => <SignInDialog trigger={<button type="button">open</button>} />);
    fireEvent.click(await screen.findByText("open"));
    expect(await screen.findByText("Couldn't complete sign-in")).toBeTruthy();
    const shown = (await screen.findByRole("textbox", { name: "Or open this address in your browser:" })) as HTMLInputElement;
    expect([shown.value, shown.readOnly]).toEqual([address, true]);
    // The press that focuses the field is the page's (the engine would put
    // its caret there): the whole address is selected; a later press is the
    // engine's own.
    expect(fireEvent.mouseDown(shown)).toBe(false);
    expect([document.activeElement === shown, shown.selectionStart, shown.selectionEnd]).toEqual([true, 0, address.length]);
    expect(fireEvent.mouseDown(shown)).toBe(true);
    expect(screen.getByText("The browser didn't open. Open this address in your browser:")).toBeTruthy();
    expect(screen.getByRole("textbox", { name: "code" })).toBeTruthy();
    expect(screen.getByText("Open the browser again")).toBeTruthy();
    // the browser did not open: nothing says to finish in it
    expect(screen.queryByText(/Finish logging in in your browser/)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Copy address" }));
    expect(await screen.findByText("Address copied")).toBeTruthy();
    expect(write).toHaveBeenCalledWith(address);

    // a browser that opens: the address stays at hand, without the alert
    fake.answer("start_browser_login", { address: `${address}2`, opened: true });
    fireEvent.click(screen.getByText("Open the browser again"));
    await act(() => settle());
    expect((screen.getByRole("textbox", { name: "Or open this address in your browser:" }) as HTMLInputElement).value).toBe(`${address}2`);
  });

  it("the onboarding's sign-in shows it too", async () => {
    await renderApp("/onboard/login", { start_browser_login: { address, opened: false } });
    fireEvent.click(screen.getByRole("button", { name: "Continue in browser" }));
    const shown = (await screen.findByRole("textbox", { name: "Or open this address in your browser:" })) as HTMLInputElement;
    expect(shown.value).toBe(address);
  });
});

describe("getting-started checklist", () => {
  const items = { first_lookup: true, first_save: false, first_review: false, sign_in: true };

  it("shows done rows without actions and the others with theirs", async () => {
    freshShell({ get_onboarding: { view: "checklist", items } });
    renderInRouter(() => <GettingStartedChecklist />);
    expect(await screen.findByText("2 / 4")).toBeTruthy();
    const rows = [...document.querySelectorAll("[data-item]")];
    expect(rows.map((r) => [r.getAttribute("data-item"), r.getAttribute("data-done")])).toEqual([
      ["first_lookup", "true"], ["first_save", "false"], ["first_review", "false"], ["sign_in", "true"],
    ]);
    expect(rows[0]!.querySelector("button, a")).toBeNull();
    expect(rows[1]!.querySelector("button")).toBeTruthy();
    expect(rows[2]!.querySelector("a")!.getAttribute("href")).toBe("/review");
    expect(screen.getByRole("button", { name: "Hide the checklist" })).toBeTruthy();
  });

  it("the celebration shows once: acknowledged, then hidden", async () => {
    const fake = freshShell({ get_onboarding: { view: "complete", items }, acknowledge_onboarding_complete: null });
    const client = queryClient();
    expect(await celebrationCheck(true, client)).toBe(false);
    expect(fake.callsOf("get_onboarding")).toEqual([]);
    expect(await celebrationCheck(false, client)).toBe(true);
    expect(fake.callsOf("acknowledge_onboarding_complete")).toHaveLength(1);
    const { unmount } = renderInRouter(() => <GettingStartedChecklist celebrate />, client);
    expect(await screen.findByText("4 / 4")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Hide the checklist" })).toBeNull();
    unmount();

    fake.answer("get_onboarding", { view: "hidden", items: { ...items, first_save: true, first_review: true } });
    expect(await celebrationCheck(false, client)).toBe(false);
    renderInRouter(() => <GettingStartedChecklist />, client);
    await act(() => settle(20));
    expect(screen.queryByText("Getting Started")).toBeNull();
    expect(fake.callsOf("acknowledge_onboarding_complete")).toHaveLength(1);
  });
});
