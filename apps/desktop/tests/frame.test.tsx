import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { refuse } from "../src/bridge/fake";
import { refreshAccount, reportedTimeZoneKey } from "../src/frame/accountRefresh";
import { copyText } from "../src/frame/contextMenu";
import { canGoBack, canGoForward, emptyHistory, visit } from "../src/frame/history";
import { isShortcut, shortcutLabel } from "../src/frame/shortcuts";
import { downloadPercent } from "../src/frame/syncPercent";
import { errorMessage } from "../src/frame/UpdateBar";
import { initialSyncStatus } from "../src/query/syncStatus";
import { deferred, freshShell, settle } from "./helpers";
import { pageAnswers, renderPage } from "./page";

const baseAnswers = pageAnswers;

const pathOf = (router: { state: { location: { pathname: string } } }) => router.state.location.pathname;

describe("routes", () => {
  it.each([
    ["one dictionary", baseAnswers.list_dictionaries, "/home"],
    ["no dictionary", [], "/onboard/locale"],
  ])("/ with %s goes to the right screen", async (_n, dictionaries, want) => {
    const { router } = await renderPage("/", { list_dictionaries: dictionaries });
    await waitFor(() => expect(pathOf(router)).toBe(want));
  });

  it("a failing dictionary list goes home, whose frame shows the failure", async () => {
    const { router } = await renderPage("/", { list_dictionaries: refuse("store is locked") });
    await waitFor(() => expect(pathOf(router)).toBe("/home"));
    expect(await screen.findByText("Unexpected Error")).toBeTruthy();
    expect(screen.getByText("store is locked")).toBeTruthy();
  });

  it("shows the program's text as text, never as markup", async () => {
    const text = '<img src=x onerror="window.__hit=1"><b>bold</b>';
    await renderPage("/home", { list_dictionaries: refuse(text) });
    expect((await screen.findByText(text)).tagName).toBe("PRE");
    expect(document.querySelector("main img, pre b, body > div img")).toBeNull();
  });

  it("sends a signed-in user from the sign-in screen home", async () => {
    const { router } = await renderPage("/onboard/login", { get_account: { email: "u1@example.org", username: "u1" } });
    await waitFor(() => expect(pathOf(router)).toBe("/home"));
  });

  it("shows Page not found for an unknown path", async () => {
    await renderPage("/nowhere");
    expect(await screen.findByText("Unexpected Error")).toBeTruthy();
    expect(screen.getByText("Page not found")).toBeTruthy();
    expect(screen.getByText("Reload").getAttribute("href")).toBe("/");
  });

  it("runs the frame's loader once across moves between its screens", async () => {
    const { fake, router } = await renderPage("/home");
    await act(() => router.navigate({ to: "/review" }));
    await act(() => router.navigate({ to: "/wordbook" }));
    await act(() => settle(20));
    expect(fake.callsOf("get_install_id")).toHaveLength(1);
    // The home screen's recent cards, then the wordbook's three lists.
    expect(fake.callsOf("paginate_cards").filter((a) => a.perPage === 50)).toEqual(
      ["learning", "later", "known"].map((status) => ({ q: null, status, after: null, perPage: 50 })),
    );
  });
});

describe("a screen that is loading", () => {
  const screenShown = () => document.querySelector("[data-screen]")?.getAttribute("data-screen") ?? null;
  const pending = () => document.querySelector('[data-pending="screen"]');
  const busyLine = () => document.querySelector('[data-pending="line"]');
  const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

  it("keeps the previous screen, marked busy after 200 ms until the next one's data is in", async () => {
    vi.useFakeTimers();
    const counts = deferred<unknown>();
    let slow = false;
    const { router } = await renderPage("/home", {
      count_cards: () => (slow ? counts.promise : { learning: 0, later: 0, known: 0 }),
    });
    expect(screenShown()).toBe("home");
    slow = true;
    router.options.context.queryClient.removeQueries({ queryKey: ["count_cards"] });
    void router.navigate({ to: "/wordbook" });
    await advance(199);
    expect(screenShown()).toBe("home");
    expect(busyLine()).toBeNull();
    await advance(1);
    // Still the previous screen, now marked busy under the pending line.
    expect(screenShown()).toBe("home");
    expect(document.querySelector("main")!.getAttribute("aria-busy")).toBe("true");
    expect(busyLine()).not.toBeNull();
    counts.resolve({ learning: 0, later: 0, known: 0 });
    // As soon as its data is in: no minimum time for the pending state.
    await advance(20);
    expect(screenShown()).toBe("wordbook");
    expect(document.querySelector("main")!.getAttribute("aria-busy")).toBeNull();
    expect(busyLine()).toBeNull();
  });

  it("at start, shows the pending state after 200 ms instead of an empty window", async () => {
    vi.useFakeTimers();
    const stats = deferred<unknown>();
    await renderPage("/home", { get_review_stats: () => stats.promise });
    await advance(150);
    expect(pending()).toBeNull();
    await advance(50);
    expect(pending()!.getAttribute("aria-busy")).toBe("true");
    stats.resolve({ day_streak: 0, days_learned: 0, today: { cards: 0, active_ms: 0, accuracy: null, best_streak: 0 } });
    await advance(20);
    expect(screenShown()).toBe("home");
    expect(pending()).toBeNull();
  });
});

describe("events", () => {
  it("a deep link to /settings shows the account screen; other paths are ignored", async () => {
    const { fake, router } = await renderPage("/review");
    act(() => fake.emit("deep_link", { url: "meklo://home", path: "/home" }));
    await act(() => settle(20));
    expect(pathOf(router)).toBe("/review");
    act(() => fake.emit("deep_link", { url: "meklo://settings", path: "/settings" }));
    await waitFor(() => expect(document.querySelector('[data-screen="account"]')).toBeTruthy());
    expect(pathOf(router)).toBe("/account");
  });

  it("db_changed refetches what is on screen and pulls the settings", async () => {
    const { fake } = await renderPage("/home");
    vi.spyOn(console, "debug").mockImplementation(() => undefined);
    fake.clearCalls();
    act(() => fake.emit("db_changed", null));
    await act(() => settle(20));
    const cmds = fake.calls.map((c) => c.cmd);
    expect(cmds).toContain("get_settings");
    expect(cmds).toContain("list_cards_for_review");
    expect(cmds).toContain("get_account");
  });
});

describe("account refresh and time zone", () => {
  it.each([
    ["a guest", null, {}, []],
    ["a new zone", { id: "u" }, {}, [{ timeZone: "Asia/Tokyo" }]],
    ["the zone already reported", { id: "u" }, { [reportedTimeZoneKey]: "Asia/Tokyo" }, []],
    ["a changed zone", { id: "u" }, { [reportedTimeZoneKey]: "Europe/Paris" }, [{ timeZone: "Asia/Tokyo" }]],
  ])("%s", async (_n, account, stored, sent) => {
    const fake = freshShell({ fetch_and_update_account: account, update_account: null });
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    await refreshAccount("Asia/Tokyo");
    expect(fake.callsOf("update_account")).toEqual(sent);
    if (account) expect(localStorage.getItem(reportedTimeZoneKey)).toBe("Asia/Tokyo");
  });

  it("keeps nothing when the report fails, so the next load tries again", async () => {
    const fake = freshShell({ fetch_and_update_account: { id: "u" }, update_account: refuse("offline") });
    await refreshAccount("Asia/Tokyo");
    expect(localStorage.getItem(reportedTimeZoneKey)).toBeNull();
    fake.answer("update_account", null);
    await refreshAccount("Asia/Tokyo");
    await refreshAccount("Asia/Tokyo");
    expect(fake.callsOf("update_account")).toHaveLength(2);
  });

  it("runs once per page load", async () => {
    const { fake, router } = await renderPage("/home");
    await act(() => router.navigate({ to: "/account" }));
    await act(() => settle(20));
    expect(fake.callsOf("fetch_and_update_account")).toHaveLength(1);
  });
});

describe("download sheet", () => {
  it.each([
    [{ downloaded_mb: 5, total_mb: null }, 0],
    [{ downloaded_mb: null, total_mb: 40 }, 0],
    [{ downloaded_mb: 5, total_mb: 0 }, 0],
    [{ downloaded_mb: 10, total_mb: 40 }, 25],
    [{ downloaded_mb: 50, total_mb: 40 }, 100],
  ])("%j gives %d", (s, want) => {
    expect(downloadPercent(s)).toBe(want);
  });

  it.each([
    [{ phase: "downloading", downloaded_mb: null, total_mb: null }, "Downloading the dictionary...", "0%"],
    [{ phase: "downloading", downloaded_mb: 12.6, total_mb: 40 }, "Downloading the dictionary... 32%", "31.5%"],
    [{ phase: "downloading", downloaded_mb: 90, total_mb: 40 }, "Downloading the dictionary... 100%", "100%"],
    [{ phase: "installing", downloaded_mb: 40, total_mb: 40 }, "Installing the dictionary...", ""],
  ])("%j shows %s", async (s, line, width) => {
    const { fake } = await renderPage("/home");
    act(() => fake.emit("dictionary_sync_status", { ...initialSyncStatus, provisioned: false, ...s }));
    expect(await screen.findByText(line)).toBeTruthy();
    expect(screen.getByText("You can keep going — search fills in when this finishes.")).toBeTruthy();
    expect((screen.getByTestId("sync-progress") as HTMLElement).style.width).toBe(width);
  });

  // A damaged dictionary that another process has open: the downloaded one
  // waits, and the sheet says that a restart repairs it.
  it("says a restart repairs a dictionary that waits to replace a damaged one", async () => {
    const { fake } = await renderPage("/home");
    act(() =>
      fake.emit("dictionary_sync_status", {
        ...initialSyncStatus,
        provisioned: false,
        phase: "failed",
        error: "any words at all",
        code: "dictionary_waits_for_restart",
      }),
    );
    // The sheet's line; the home screen's alert says the same.
    expect(
      await within(await screen.findByRole("dialog")).findByText(
        "The new dictionary is ready: it replaces the damaged one at the next sync, or when you restart the app.",
      ),
    ).toBeTruthy();
    expect((screen.getByTestId("sync-progress") as HTMLElement).style.width).toBe("100%");
    // Another failure leaves the sheet closed.
    act(() =>
      fake.emit("dictionary_sync_status", { ...initialSyncStatus, provisioned: false, phase: "failed", error: "offline" }),
    );
    await act(() => settle());
    expect(screen.queryByText("The new dictionary is ready: it replaces the damaged one at the next sync, or when you restart the app.")).toBeNull();
  });

  it("stays closed while idle", async () => {
    const { fake } = await renderPage("/home");
    act(() => fake.emit("dictionary_sync_status", { ...initialSyncStatus, provisioned: false }));
    await act(() => settle());
    expect(screen.queryByText("Downloading the dictionary...")).toBeNull();
  });
});

describe("update bar", () => {
  it.each([
    [{ phase: "idle", version: null }, null],
    [{ phase: "downloading", version: "0.3.0" }, null],
    [{ phase: "ready", version: "0.3.0" }, "meklo 0.3.0 is ready."],
    [{ phase: "ready", version: null }, "meklo  is ready."],
  ])("%j", async (status, text) => {
    const { fake } = await renderPage("/home");
    act(() => fake.emit("update_status", status));
    await act(() => settle());
    const bar = screen.queryByText("Restart to update");
    if (text === null) expect(bar).toBeNull();
    else expect(bar?.parentElement?.textContent).toBe(`${text} Restart to update`);
  });

  it("an event before the start-up answer wins", async () => {
    let answer!: (v: unknown) => void;
    const { fake } = await renderPage("/home", { get_update_status: () => new Promise((r) => (answer = r)) });
    act(() => fake.emit("update_status", { phase: "ready", version: "1.0.0" }));
    await act(async () => answer({ phase: "idle", version: null }));
    await act(() => settle());
    expect(screen.getByText("Restart to update")).toBeTruthy();
  });

  it("logs a failed install and a failed status call", async () => {
    const { fake } = await renderPage("/home", {
      get_update_status: refuse("no updater"),
      install_update: refuse("no update is ready to install"),
    });
    act(() => fake.emit("update_status", { phase: "ready", version: "1.0.0" }));
    await act(() => settle());
    fireEvent.click(screen.getByText("Restart to update"));
    expect(screen.getByText("Restarting")).toBeTruthy();
    await act(() => settle(10));
    expect(fake.callsOf("log")).toEqual([
      { level: "error", data: { event: "update_status_error" } },
      { level: "error", data: { message: "no update is ready to install", event: "update_error" } },
    ]);
    expect(screen.getByText("Restart to update")).toBeTruthy();
  });

  it.each([[new Error("boom"), "boom"], ["text", "text"], [{ x: 1 }, "unknown error"]])("error message of %j", (e, want) => {
    expect(errorMessage(e)).toBe(want);
  });
});

describe("sidebar", () => {
  it.each([
    [[], false],
    [[{ id: "c1", status: "learning" }], true],
  ])("review dot with %j due", async (cards, dot) => {
    await renderPage("/home", { list_cards_for_review: { cards, pace: { flip: 10, type: 10 } } });
    expect(!!screen.queryByTestId("review-dot")).toBe(dot);
    expect(document.querySelector('[data-item="review"]')?.getAttribute("data-badge")).toBe(dot ? "1" : "0");
  });

  it("marks the current page and toggles the theme", async () => {
    await renderPage("/home");
    expect(document.querySelector('[data-item="home"]')?.getAttribute("aria-current")).toBe("page");
    expect(document.querySelector('[data-item="review"]')?.getAttribute("aria-current")).toBeNull();
    fireEvent.click(screen.getByLabelText("Toggle dark mode"));
    expect(document.body.className).toBe("dark");
  });
});

describe("title bar", () => {
  it("keeps an in-app history", () => {
    let h = visit(emptyHistory, undefined);
    expect([canGoBack(h), canGoForward(h)]).toEqual([false, false]);
    h = visit(h, "a");
    h = visit(h, "b");
    h = visit(h, "a");
    expect([h.position, canGoBack(h), canGoForward(h)]).toEqual([1, true, true]);
    h = visit(h, "c");
    expect(h.keys).toEqual(["initial", "a", "c"]);
    expect(canGoForward(h)).toBe(false);
  });

  it("goes back and forth with the shortcuts", async () => {
    const { router } = await renderPage("/home");
    const key = (k: string) => act(() => { fireEvent.keyDown(window, { key: k, metaKey: true }); });
    await key("[");
    expect(pathOf(router)).toBe("/home");
    await act(() => router.navigate({ to: "/review" }));
    await key("[");
    await waitFor(() => expect(pathOf(router)).toBe("/home"));
    await key("]");
    await waitFor(() => expect(pathOf(router)).toBe("/review"));
  });

  it("a Super key held as WebKitGTK reports it (no metaKey) makes the shortcuts; its release or a lost focus ends them", async () => {
    await renderPage("/home");
    const box = document.getElementById("titlebar-search") as HTMLInputElement;
    fireEvent.change(box, { target: { value: "rain" } });
    const selected = () => box.selectionEnd! - box.selectionStart!;
    const press = (init: KeyboardEventInit) => act(() => { fireEvent.keyDown(window, init); });
    const unselect = () => box.setSelectionRange(0, 0);
    unselect();
    await press({ key: "Super", code: "OSLeft" });
    await press({ key: "f", code: "KeyF" });
    expect(selected()).toBe(4);
    unselect();
    act(() => { fireEvent.keyUp(window, { key: "Super" }); });
    await press({ key: "f" });
    expect(selected()).toBe(0);
    await press({ key: "Super" });
    act(() => { fireEvent.blur(window); });
    await press({ key: "f" });
    expect(selected()).toBe(0);
  });

  it("with Super held, a second Super+[ goes back again", async () => {
    const { router } = await renderPage("/home");
    await act(() => router.navigate({ to: "/review" }));
    await act(() => router.navigate({ to: "/wordbook" }));
    const press = (key: string) => act(() => { fireEvent.keyDown(window, { key }); });
    await press("Super");
    await press("[");
    await waitFor(() => expect(pathOf(router)).toBe("/review"));
    await act(() => settle(20));
    await press("[");
    await waitFor(() => expect(pathOf(router)).toBe("/home"));
    await act(() => settle(20));
    await press("]");
    await waitFor(() => expect(pathOf(router)).toBe("/review"));
  });

  it("searches the dictionary of the lang preference", async () => {
    const { router } = await renderPage("/home");
    const box = document.getElementById("titlebar-search") as HTMLInputElement;
    fireEvent.change(box, { target: { value: "rain" } });
    fireEvent.submit(box.form!);
    await waitFor(() => expect(router.state.location.href).toBe("/dict/eng?q=rain"));
    fireEvent.change(box, { target: { value: "" } });
    fireEvent.submit(box.form!);
    await waitFor(() => expect(router.state.location.href).toBe("/dict/eng"));
  });

  it("asks for the search as it is sent, before the route changes, and once", async () => {
    const { fake, router } = await renderPage("/home");
    fake.clearCalls();
    const box = document.getElementById("titlebar-search") as HTMLInputElement;
    fireEvent.change(box, { target: { value: "rain" } });
    fireEvent.submit(box.form!);
    expect(fake.callsOf("paginate_entries")).toEqual([{ lang: "eng", q: "rain", refresh: false }]);
    await waitFor(() => expect(router.state.location.href).toBe("/dict/eng?q=rain"));
    await act(() => settle(20));
    expect(fake.callsOf("paginate_entries")).toHaveLength(1);
  });

  it.each([
    [{ key: "[", metaKey: true }, "linux", true],
    [{ key: "[", ctrlKey: true }, "linux", false],
    [{ key: "[", ctrlKey: true }, "windows", true],
    [{ key: "[", metaKey: true, shiftKey: true }, "linux", false],
    [{ key: "[", metaKey: true, repeat: true }, "macos", false],
  ])("%j on %s fires: %s", (init, os, want) => {
    expect(isShortcut(new KeyboardEvent("keydown", init), "[", os)).toBe(want);
  });

  it.each([["linux", "Super+"], ["windows", "Ctrl+"], ["macos", "⌘"]])("shortcut label on %s", (os, want) => {
    expect(shortcutLabel(os)).toBe(want);
  });
});

describe("context menu", () => {
  it("copies the trimmed selection, else the clicked element's text", () => {
    const el = document.createElement("span");
    el.textContent = "雨";
    expect(copyText("  rain \n", el)).toBe("rain");
    expect(copyText("", el)).toBe("雨");
  });

  it.each([
    ["a field with nothing selected", "search", 3, 3, "page text", ""],
    ["a field's selection, not the page's", "search", 0, 4, "page text", "rain"],
    ["a text area's selection", "textarea", 5, 10, "", "storm"],
    ["a field of a type without a selection", "number", null, null, "", ""],
  ])("copies from %s", (_n, kind, from, to, selection, want) => {
    const field = document.createElement(kind === "textarea" ? "textarea" : "input");
    if (field instanceof HTMLInputElement) field.type = kind;
    field.value = kind === "number" ? "12" : "rain storm";
    document.body.append(field);
    if (from !== null) field.setSelectionRange(from, to);
    expect(copyText(selection, field)).toBe(want);
    field.remove();
  });

  it("opens the native menu with Copy and writes the clipboard", async () => {
    const { fake } = await renderPage("/home", { "plugin:menu|popup": "copy" });
    const write = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText: write }, configurable: true });
    const word = await screen.findByRole("heading", { name: "Calendar" });
    fireEvent.contextMenu(word);
    await act(() => settle());
    expect(fake.callsOf("plugin:menu|popup")).toEqual([{ items: [{ id: "copy", text: "Copy" }] }]);
    expect(write).toHaveBeenCalledWith("Calendar");

    // Copy in an empty field leaves the clipboard alone.
    const search = screen.getByPlaceholderText("Search") as HTMLInputElement;
    fireEvent.contextMenu(search);
    await act(() => settle());
    expect(fake.callsOf("plugin:menu|popup")).toHaveLength(2);
    expect(write).toHaveBeenCalledTimes(1);
  });
});
