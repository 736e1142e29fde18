import { describe, expect, it } from "vitest";
import { act, screen } from "@testing-library/react";
import { refuse } from "../src/bridge/fake";
import { queryClient } from "../src/query/client";
import { signOut } from "../src/query/triggers";
import { Drafts, draftsBelongTo } from "../src/ui/drafts";
import { preferences } from "../src/prefs/store";
import { freshShell, settle } from "./helpers";
import { renderApp } from "./page";

const isText = (v: unknown): v is string => typeof v === "string";

describe("drafts and the account they were typed under", () => {
  // Each case: the accounts the page sees in turn, a draft typed after the
  // first, and whether it is still there after the last.
  it.each([
    ["the same account seen again", ["a", "a"], true],
    ["another account signs in", ["a", "b"], false],
    ["signed out", ["a", null], false],
    ["signed out, then the same account again", ["a", null, "a"], false],
    ["a guest's draft goes with the guest's cards to the account signed in", [null, "a"], true],
    ["typed before any account was known", [undefined, "a"], true],
  ] as const)("%s", (_n, seen, kept) => {
    const drafts = new Drafts<string>("test", isText);
    const [first, ...rest] = seen;
    if (first !== undefined) draftsBelongTo(first);
    drafts.set("k", "typed");
    for (const id of rest) draftsBelongTo(id);
    expect(drafts.get("k")).toBe(kept ? "typed" : undefined);
  });

  it("what another version left under a key is no draft", () => {
    localStorage.setItem("drafts.test.k", "{not json");
    localStorage.setItem("drafts.test.n", "42");
    const drafts = new Drafts<string>("test", isText);
    expect([drafts.get("k"), drafts.get("n")]).toEqual([undefined, undefined]);
    expect(localStorage.getItem("drafts.test.k")).toBeNull();
  });

  it("a draft that storage refuses is kept for the page's life", () => {
    const drafts = new Drafts<string>("test", isText);
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new DOMException("full", "QuotaExceededError");
    };
    try {
      drafts.set("k", "typed");
    } finally {
      Storage.prototype.setItem = setItem;
    }
    expect(drafts.get("k")).toBe("typed");
    drafts.drop("k");
    expect(drafts.get("k")).toBeUndefined();
  });
});

describe("sign-out", () => {
  // The window clears its whole storage as the sign-out succeeds; the page
  // writes back what it keeps of the device's own, never a draft.
  it("leaves no draft in storage and keeps the device's preferences", async () => {
    localStorage.setItem("theme", "dark");
    localStorage.setItem("lang", "eng-jpn");
    new Drafts<string>("notes", isText).set("c1", "typed under the account");
    freshShell({ logout: () => (localStorage.clear(), null) });
    await signOut(queryClient());
    expect(localStorage.getItem("theme")).toBe("dark");
    expect(localStorage.getItem("lang")).toBe("eng-jpn");
    expect(Object.keys(localStorage).filter((k) => k.startsWith("drafts."))).toEqual([]);
  });

  it("a refused sign-out keeps everything", async () => {
    localStorage.setItem("theme", "dark");
    new Drafts<string>("notes", isText).set("c1", "kept");
    freshShell({ logout: refuse("database is locked") });
    await expect(signOut(queryClient())).rejects.toBe("database is locked");
    expect(localStorage.getItem("theme")).toBe("dark");
    expect(new Drafts<string>("notes", isText).get("c1")).toBe("kept");
  });

  // A kill after the window cleared its storage and before the page wrote
  // its preferences back: the next start takes them from the program's copy,
  // which no draft ever reaches.
  it("a sign-out cut short by a kill loses no preference and keeps no typed text", async () => {
    localStorage.clear();
    localStorage.setItem("theme", "dark");
    localStorage.setItem("locale", "ja");
    new Drafts<string>("notes", isText).set("c1", "typed under the account");
    const kept: Record<string, unknown>[] = [];
    const program = { keep_page_preferences: (a: Record<string, unknown>) => (kept.push(a), null) };
    // The page tells the program what it keeps, as it changes.
    freshShell(program);
    preferences().set("lang", "jpn");
    await settle(10);
    const copy = kept.at(-1)!.preferences as Record<string, string>;
    expect(copy).toEqual({ theme: "dark", locale: "ja", lang: "jpn" });
    // The clear ran; the write-back never did. The next start:
    localStorage.clear();
    const { fake } = await renderApp("/home", { ...program, get_page_preferences: copy });
    await act(() => settle(20));
    expect([localStorage.getItem("theme"), localStorage.getItem("locale"), localStorage.getItem("lang")]).toEqual(["dark", "ja", "jpn"]);
    expect(preferences().get()).toMatchObject({ theme: "dark", locale: "ja", lang: "jpn" });
    expect(document.body.classList.contains("dark")).toBe(true);
    expect(await screen.findByText("ホーム")).toBeTruthy();
    // Read before anything is sent, and the copy sent back is the whole.
    const order = fake.calls.map((c) => c.cmd).filter((c) => c.endsWith("_page_preferences"));
    expect(order[0]).toBe("get_page_preferences");
    expect(kept.at(-1)!.preferences).toMatchObject(copy);
    expect(JSON.stringify(kept)).not.toContain("typed under the account");
  });

  it("a storage that still holds a preference keeps its own over the copy", async () => {
    localStorage.clear();
    localStorage.setItem("theme", "light");
    await renderApp("/home", { get_page_preferences: { theme: "dark", locale: "ja" } });
    await act(() => settle(20));
    expect(preferences().get()).toMatchObject({ theme: "light", locale: "ja" });
  });
});
