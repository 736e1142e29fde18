import { describe, expect, it, vi } from "vitest";
import { refuse } from "../src/bridge/fake";
import { createPreferenceStore, defaults, readPreferences, voiceOn } from "../src/prefs/store";
import { deferred, freshShell, settle } from "./helpers";

function storageWith(items: Record<string, string>): Storage {
  localStorage.clear();
  for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
  return localStorage;
}

describe("reading at start", () => {
  it.each([
    [{}, defaults],
    [{ reviewReminder: "yes", autoplaySearchResult: "1" }, { ...defaults, reviewReminder: true, autoplaySearchResult: false }],
    [{ reviewReminder: "false", autoplaySearchResult: "true" }, { ...defaults, reviewReminder: false, autoplaySearchResult: true }],
    [{ sessionBudget: "null" }, { ...defaults, sessionBudget: null }],
    [{ sessionBudget: "30" }, { ...defaults, sessionBudget: 30 }],
    [{ sessionBudget: "{oops", voices: "nope" }, defaults],
    [{ answerMode: "type", lang: "jpn", locale: "ja", theme: "dark" }, { ...defaults, answerMode: "type", lang: "jpn", locale: "ja", theme: "dark" }],
    [{ voices: '{"jpn":{"female":true}}' }, { ...defaults, voices: { jpn: { female: true } } }],
  ] as [Record<string, string>, object][])("%j", (stored, want) => {
    expect(readPreferences(storageWith(stored))).toEqual(want);
  });

  it("counts a missing language or gender as off", () => {
    expect(voiceOn({ jpn: { female: true } }, "jpn", "male")).toBe(false);
    expect(voiceOn({}, "eng", "male")).toBe(false);
  });
});

describe("setting", () => {
  it("writes local storage and pushes a synced preference", async () => {
    const fake = freshShell({ set_setting: null });
    const p = createPreferenceStore(storageWith({}));
    p.set("answerMode", "type");
    p.set("sessionBudget", null);
    p.set("lang", "jpn");
    await settle();
    expect(localStorage.getItem("answerMode")).toBe("type");
    expect(localStorage.getItem("sessionBudget")).toBe("null");
    expect(localStorage.getItem("lang")).toBe("jpn");
    expect(fake.callsOf("set_setting")).toEqual([
      { kind: "answer_mode", value: "type" },
      { kind: "session_budget", value: null },
    ]);
  });

  it("logs a failed push to the console and keeps the value", async () => {
    freshShell({ set_setting: refuse("answer_mode does not take 1") });
    const err = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const p = createPreferenceStore(storageWith({}));
    p.set("reviewReminder", false);
    await settle();
    expect(err).toHaveBeenCalledWith("set_setting", { key: "reviewReminder", error: "answer_mode does not take 1" });
    expect(p.get().reviewReminder).toBe(false);
    err.mockRestore();
  });

  it("leaves exactly one theme class on the body", () => {
    freshShell();
    document.body.className = "light other";
    const p = createPreferenceStore(storageWith({}));
    p.set("theme", "dark");
    expect([...document.body.classList].sort()).toEqual(["dark", "other"]);
  });

  it("notifies subscribers once per change", () => {
    freshShell();
    const p = createPreferenceStore(storageWith({}));
    const seen = vi.fn();
    p.store.subscribe(seen);
    p.set("locale", "ja");
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it("a value already held and stored is set again without a write, a push or a notice; a default not yet stored is stored", async () => {
    const fake = freshShell({ set_setting: null });
    const items = new Map([["lang", "eng-jpn"]]);
    const write = vi.fn((k: string, v: string) => void items.set(k, v));
    const storage = { getItem: (k: string) => items.get(k) ?? null, setItem: write } as unknown as Storage;
    const p = createPreferenceStore(storage);
    const seen = vi.fn();
    p.store.subscribe(seen);
    p.set("lang", "eng-jpn");
    expect([write.mock.calls.length, seen.mock.calls.length]).toEqual([0, 0]);
    p.set("answerMode", p.get().answerMode);
    await settle(5);
    expect(write.mock.calls.map((c) => c[0])).toEqual(["answerMode"]);
    expect(fake.callsOf("set_setting")).toHaveLength(1);
    p.set("answerMode", p.get().answerMode);
    await settle(5);
    expect(write).toHaveBeenCalledTimes(1);
    expect(fake.callsOf("set_setting")).toHaveLength(1);
  });
});

describe("voice invariant", () => {
  // voices before, toggle, voices after
  it.each([
    [{ eng: { male: true, female: false } }, ["eng", "male", false], { eng: { male: false, female: true } }],
    [{ eng: { male: true, female: true } }, ["eng", "male", false], { eng: { male: false, female: true } }],
    [{ eng: { male: false, female: true } }, ["eng", "female", false], { eng: { male: true, female: false } }],
    [{ eng: { male: true, female: false } }, ["eng", "female", true], { eng: { male: true, female: true } }],
    [{}, ["jpn", "female", false], { jpn: { female: false, male: true } }],
  ] as [object, [string, "male" | "female", boolean], object][])("%j toggled %j", (before, [lang, gender, on], after) => {
    freshShell({ set_setting: null });
    const p = createPreferenceStore(storageWith({ voices: JSON.stringify(before) }));
    p.toggleVoice(lang, gender, on);
    expect(p.get().voices).toEqual(after);
    const v = p.get().voices[lang]!;
    expect(v.male || v.female).toBe(true);
  });
});

describe("pull", () => {
  // stored on this device, the program's settings, record after, pushes
  const cases: [string, Record<string, string>, { kind: string; value: unknown }[], object, object[]][] = [
    ["nothing anywhere: defaults, no push", {}, [], defaults, []],
    ["the program's value wins", { answerMode: "type" }, [{ kind: "answer_mode", value: "flip" }], { ...defaults, answerMode: "flip" }, []],
    ["a value set here reaches a program without one", { answerMode: "type", reviewReminder: "false" }, [], { ...defaults, answerMode: "type", reviewReminder: false }, [{ kind: "answer_mode", value: "type" }, { kind: "review_reminder", value: false }]],
    ["a null budget from the program", {}, [{ kind: "session_budget", value: null }], { ...defaults, sessionBudget: null }, []],
    ["voices from the program", {}, [{ kind: "voices", value: { eng: { male: false, female: true } } }], { ...defaults, voices: { eng: { male: false, female: true } } }, []],
  ];
  it.each(cases)("%s", async (_name, stored, settings, want, pushes) => {
    const fake = freshShell({ get_settings: settings, set_setting: null });
    const p = createPreferenceStore(storageWith(stored));
    await p.pull();
    await settle();
    expect(p.get()).toEqual(want);
    expect(fake.callsOf("set_setting")).toEqual(pushes);
  });

  it("stores the program's values so a restart reads them", async () => {
    freshShell({ get_settings: [{ kind: "session_budget", value: null }, { kind: "answer_mode", value: "type" }] });
    await createPreferenceStore(storageWith({})).pull();
    expect(localStorage.getItem("sessionBudget")).toBe("null");
    expect(localStorage.getItem("answerMode")).toBe("type");
    expect(readPreferences(localStorage).sessionBudget).toBeNull();
  });

  it("pushes again after a failed push, since the key is stored", async () => {
    const fake = freshShell({ set_setting: refuse("offline"), get_settings: [] });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const p = createPreferenceStore(storageWith({}));
    p.set("answerMode", "type");
    await settle();
    await p.pull();
    expect(fake.callsOf("set_setting")).toEqual([{ kind: "answer_mode", value: "type" }, { kind: "answer_mode", value: "type" }]);
  });

  it("never undoes a change whose push is still running", async () => {
    const push = deferred<unknown>();
    const fake = freshShell({ set_setting: () => push.promise, get_settings: [{ kind: "answer_mode", value: "flip" }] });
    const p = createPreferenceStore(storageWith({}));
    p.set("answerMode", "type");
    await p.pull();
    expect(p.get().answerMode).toBe("type");
    expect(localStorage.getItem("answerMode")).toBe("type");
    push.resolve(null);
    await settle();
    await p.pull();
    expect(p.get().answerMode).toBe("flip");
    expect(fake.callsOf("set_setting")).toHaveLength(1);
  });

  it("does not undo a change made while its answer was on the way", async () => {
    const answer = deferred<unknown>();
    freshShell({ set_setting: null, get_settings: () => answer.promise });
    const p = createPreferenceStore(storageWith({}));
    const pulling = p.pull();
    p.set("answerMode", "type");
    await settle();
    answer.resolve([{ kind: "answer_mode", value: "flip" }, { kind: "review_reminder", value: false }]);
    await pulling;
    expect(p.get().answerMode).toBe("type");
    expect(p.get().reviewReminder).toBe(false);
  });

  it("changes nothing when the pull fails", async () => {
    freshShell({ get_settings: refuse("locked") });
    const p = createPreferenceStore(storageWith({ theme: "dark" }));
    const before = p.get();
    await p.pull();
    expect(p.get()).toBe(before);
  });
});
