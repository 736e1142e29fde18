import { describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { CardContext, openSourcePage, sourceTitle } from "../src/cards/CardContext";
import { refuse } from "../src/bridge/fake";
import { deferred, freshShell, settle } from "./helpers";
import { CardNoteEditor } from "../src/cards/CardNoteEditor";
import { highlightForms } from "../src/cards/highlight";
import { renderInIntl } from "./render";

describe("highlightForms", () => {
  const bold = (s: string, forms: string[]) => {
    const r = highlightForms(s, forms);
    return r && s.slice(r.start, r.end);
  };
  it.each([
    ["the longer form wins at one place", "I saw two cats.", ["cat", "cats"], "cats"],
    ["a Latin form inside a longer word is skipped", "concatenate the cat", ["cat"], "cat"],
    ["case is ignored; an apostrophe is no letter", "cat's toy", ["Cat"], "cat"],
    ["kana and kanji match inside longer runs", "昨日パンを食べた", ["食べる", "食べた"], "食べた"],
    ["no form matches", "a dog", ["cat"], null],
    ["no forms at all", "a cat", [" ", ""], null],
    ["forms are trimmed", "a cat", ["  cat "], "cat"],
    ["pattern characters are literal", "is c++ hard", ["c++"], "c++"],
    ["the leftmost place wins over the longer form", "cat and cats", ["cats", "cat"], "cat"],
  ])("%s", (_n, s, forms, want) => expect(bold(s, forms)).toBe(want));

  // Every ASCII punctuation mark inside a form is matched literally.
  it.each([..."!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"])("a form holding %s", (mark) => {
    const form = `T${mark}shirt`;
    expect(bold(`a red ${form} and a ${form}s`, [form, "shirt"])).toBe(form);
    expect(bold(`早${mark}口`, [`早${mark}口`])).toBe(`早${mark}口`);
  });

  it("the skipped match does not hide the standalone one", () => {
    expect(highlightForms("concatenate the cat", ["cat"])).toEqual({ start: 16, end: 19 });
  });
});

describe("sourceTitle", () => {
  it.each([
    ["the trimmed page title", "https://www.example.com/a", "  A page ", "A page"],
    ["spaces fall back to the host without www", "https://www.example.com/a", "   ", "example.com"],
    ["a host without www", "https://news.example.org", null, "news.example.org"],
    ["an address that does not parse", "not a url", "Title", null],
    ["no address", null, "Title", null],
  ])("%s", (_n, url, title, want) => expect(sourceTitle(url, title)).toBe(want));
});

describe("CardContext", () => {
  it("draws nothing without a sentence", () => {
    renderInIntl(<CardContext headword="cat" otherForms={[]} sentence={null} url={null} pageTitle={null} savedAt={null} />);
    expect(screen.queryByTestId("card-context")).toBeNull();
  });

  it("bolds the form, shows the date and opens the source through the handler", () => {
    const open = vi.fn();
    renderInIntl(
      <CardContext headword="cat" otherForms={["cats"]} sentence="I saw two cats." url="https://www.example.com/x"
        pageTitle="" savedAt="2026-03-04T10:00:00Z" onOpen={open} />,
    );
    expect(screen.getByText("cats").tagName).toBe("B");
    expect(screen.getByText("03/04/26")).toBeTruthy();
    fireEvent.click(screen.getByText("example.com"));
    expect(open).toHaveBeenCalledWith("https://www.example.com/x");
  });
});

describe("openSourcePage", () => {
  it("asks the shell's opener and ignores a refusal", async () => {
    const fake = freshShell({ "plugin:opener|open_url": refuse("not allowed") });
    openSourcePage("file:///etc/passwd");
    await settle();
    expect(fake.callsOf("plugin:opener|open_url")).toEqual([{ url: "file:///etc/passwd" }]);
  });
});

describe("CardNoteEditor", () => {
  const field = () => screen.getByLabelText("Note") as HTMLTextAreaElement;

  it("saves on leaving, trimmed, and never while typing", () => {
    const save = vi.fn();
    renderInIntl(<CardNoteEditor cardId="c1" notes="old" onSave={save} />);
    fireEvent.focus(field());
    for (const v of ["o", "ol", "  new  "]) fireEvent.change(field(), { target: { value: v } });
    expect(save).not.toHaveBeenCalled();
    fireEvent.blur(field());
    expect(save).toHaveBeenCalledTimes(1);
    expect(save).toHaveBeenCalledWith("new", "old");
    expect(field().value).toBe("new");
  });

  it.each([
    ["Escape restores the note and saves nothing", (f: HTMLTextAreaElement) => {
      fireEvent.change(f, { target: { value: "typed" } });
      fireEvent.keyDown(f, { key: "Escape" });
      fireEvent.blur(f);
    }, [], "old"],
    ["leaving without a change saves nothing", (f: HTMLTextAreaElement) => fireEvent.blur(f), [], "old"],
    ["a cleared field removes the note", (f: HTMLTextAreaElement) => {
      fireEvent.change(f, { target: { value: "   " } });
      fireEvent.blur(f);
    }, [["", "old"]], ""],
  ])("%s", (_n, act, calls, shown) => {
    const save = vi.fn();
    renderInIntl(<CardNoteEditor cardId="c1" notes="old" onSave={save} />);
    act(field());
    expect(save.mock.calls).toEqual(calls);
    expect(field().value).toBe(shown);
  });

  it("keys stay in the field, and a new card's note resets it", () => {
    const outer = vi.fn();
    window.addEventListener("keydown", outer);
    const { rerender } = renderInIntl(<CardNoteEditor cardId="c1" notes={null} onSave={() => undefined} />);
    fireEvent.keyDown(field(), { key: "f", metaKey: true });
    window.removeEventListener("keydown", outer);
    expect(outer).not.toHaveBeenCalled();
    fireEvent.change(field(), { target: { value: "draft" } });
    rerender(<CardNoteEditor cardId="c1" notes="other card" onSave={() => undefined} />);
    expect(field().value).toBe("other card");
  });

  it("keeps the typed text as the card's draft until it is saved or discarded", async () => {
    const save = vi.fn();
    const first = renderInIntl(<CardNoteEditor cardId="c1" notes="old" onSave={save} />);
    fireEvent.change(field(), { target: { value: "half typed" } });
    // the card leaves without a focus loss (a pause, the screen left)
    first.unmount();
    const again = renderInIntl(<CardNoteEditor cardId="c1" notes="old" onSave={save} />);
    expect(field().value).toBe("half typed");
    again.unmount();
    renderInIntl(<CardNoteEditor cardId="c2" notes="other" onSave={save} />);
    expect(field().value).toBe("other");
    cleanup();

    // a save not yet answered (or failed) keeps the draft; a saved one ends it
    const held = deferred<void>();
    const saving = vi.fn().mockReturnValue(held.promise);
    const leaving = renderInIntl(<CardNoteEditor cardId="c1" notes="old" onSave={saving} />);
    fireEvent.blur(field());
    leaving.unmount();
    const back = renderInIntl(<CardNoteEditor cardId="c1" notes="old" onSave={saving} />);
    expect(field().value).toBe("half typed");
    back.unmount();
    await act(async () => held.resolve());
    renderInIntl(<CardNoteEditor cardId="c1" notes="old" onSave={saving} />);
    expect(field().value).toBe("old");
    expect(saving.mock.calls).toEqual([["half typed", "old"]]);

    // Escape discards the draft
    fireEvent.change(field(), { target: { value: "thrown away" } });
    fireEvent.keyDown(field(), { key: "Escape" });
    fireEvent.blur(field());
    cleanup();
    renderInIntl(<CardNoteEditor cardId="c1" notes="old" onSave={saving} />);
    expect(field().value).toBe("old");
  });

  it("a draft left on a note changed since is offered beside the newer note, never saved over it", () => {
    const save = vi.fn();
    const first = renderInIntl(<CardNoteEditor cardId="c1" notes="red" onSave={save} />);
    fireEvent.change(field(), { target: { value: "red, and sw" } });
    expect(screen.getByText("Not saved")).toBeTruthy();
    first.unmount();
    // the card comes back after a sync changed its note
    renderInIntl(<CardNoteEditor cardId="c1" notes="green (changed on the phone)" onSave={save} />);
    expect(field().value).toBe("green (changed on the phone)");
    expect(within(screen.getByTestId("offered-draft")).getByText("red, and sw")).toBeTruthy();
    expect(screen.queryByText("Not saved")).toBeNull();
    // one click into the field and out saves nothing
    fireEvent.focus(field());
    fireEvent.change(field(), { target: { value: "typed over" } });
    fireEvent.blur(field());
    expect(save).not.toHaveBeenCalled();
    expect(field().readOnly).toBe(true);

    fireEvent.click(screen.getByRole("button", { name: "Edit my draft" }));
    expect(field().value).toBe("red, and sw");
    expect(screen.getByText("Not saved")).toBeTruthy();
    fireEvent.blur(field());
    expect(save.mock.calls).toEqual([["red, and sw", "green (changed on the phone)"]]);
  });

  it("a save that answers after its card came back moves the draft typed on meanwhile, and the field shows it", async () => {
    const held = deferred<void>();
    const first = renderInIntl(<CardNoteEditor cardId="c1" notes="" onSave={() => held.promise} />);
    fireEvent.change(field(), { target: { value: "blue" } });
    fireEvent.blur(field());
    fireEvent.focus(field());
    fireEvent.change(field(), { target: { value: "blue and more" } });
    first.rerender(<CardNoteEditor cardId="c1" notes="blue" onSave={() => held.promise} />);
    await act(async () => held.resolve());
    expect(screen.queryByTestId("offered-draft")).toBeNull();
    expect(field().value).toBe("blue and more");
    expect(screen.getByText("Not saved")).toBeTruthy();
  });

  it("a draft dropped beside the newer note leaves the note as stored", () => {
    const save = vi.fn();
    const first = renderInIntl(<CardNoteEditor cardId="c1" notes={null} onSave={save} />);
    fireEvent.change(field(), { target: { value: "mine" } });
    first.rerender(<CardNoteEditor cardId="c1" notes="theirs" onSave={save} />);
    expect(field().value).toBe("theirs");
    fireEvent.click(screen.getByRole("button", { name: "Discard draft" }));
    expect(screen.queryByTestId("offered-draft")).toBeNull();
    expect(field().readOnly).toBe(false);
    fireEvent.blur(field());
    expect(save).not.toHaveBeenCalled();
  });

  it("a draft equal to the newer note is no draft", () => {
    const first = renderInIntl(<CardNoteEditor cardId="c1" notes="red" onSave={() => undefined} />);
    fireEvent.change(field(), { target: { value: "green" } });
    first.rerender(<CardNoteEditor cardId="c1" notes="green" onSave={() => undefined} />);
    expect(screen.queryByTestId("offered-draft")).toBeNull();
    expect(screen.queryByText("Not saved")).toBeNull();
  });

  it("a draft outlives the window: a page started again on the same storage finds it", async () => {
    renderInIntl(<CardNoteEditor cardId="c1" notes="red" onSave={() => undefined} />);
    fireEvent.change(field(), { target: { value: "red, and sw" } });
    cleanup();
    vi.resetModules();
    const again = await import("../src/cards/CardNoteEditor");
    expect(again.noteDrafts.get("c1")).toEqual({ text: "red, and sw", base: "red" });
  });

  it("keys the input method is working on leave the edit alone", () => {
    const save = vi.fn();
    renderInIntl(<CardNoteEditor cardId="c1" notes="old" onSave={save} />);
    field().focus();
    fireEvent.change(field(), { target: { value: "old のと" } });
    for (const key of [{ key: "Escape", isComposing: true }, { key: "Escape", keyCode: 229 },
      { key: "Enter", ctrlKey: true, isComposing: true }]) fireEvent.keyDown(field(), key);
    expect(document.activeElement).toBe(field());
    fireEvent.keyDown(field(), { key: "Escape" });
    fireEvent.blur(field());
    expect(field().value).toBe("old");
    expect(save).not.toHaveBeenCalled();
  });

  it("takes at most 500 characters", () => {
    renderInIntl(<CardNoteEditor cardId="c1" notes={null} onSave={() => undefined} />);
    expect(field().maxLength).toBe(500);
    fireEvent.change(field(), { target: { value: "x".repeat(501) } });
    expect(field().value).toHaveLength(500);
  });
});
