import { describe, expect, it } from "vitest";
import { refuse } from "../src/bridge/fake";
import { queryClient } from "../src/query/client";
import { signOut } from "../src/query/triggers";
import { Drafts, draftsBelongTo } from "../src/ui/drafts";
import { freshShell } from "./helpers";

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
});
