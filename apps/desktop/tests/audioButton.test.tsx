import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { Tooltip } from "radix-ui";
import { AudioButton } from "../src/entry/AudioButton";
import { renderInIntl } from "./render";

// A player whose events the test fires.
class FakeAudio extends EventTarget {
  static last: FakeAudio | null = null;
  static refuse = false;
  constructor(readonly src: string) {
    super();
    FakeAudio.last = this;
  }
  play() {
    return FakeAudio.refuse ? Promise.reject(new Error("NotSupportedError")) : Promise.resolve();
  }
  fire(name: string) {
    act(() => { this.dispatchEvent(new Event(name)); });
  }
}

describe("audio button", () => {
  it.each([
    ["ends", "ended"],
    ["fails while playing", "error"],
  ])("stops showing playing when the playback %s", (_n, event) => {
    vi.stubGlobal("Audio", FakeAudio);
    FakeAudio.refuse = false;
    renderInIntl(<Tooltip.Provider><AudioButton src="a.mp3" gender="male" /></Tooltip.Provider>);
    const button = screen.getByRole("button", { name: "Play" });
    fireEvent.click(button);
    FakeAudio.last!.fire("playing");
    expect(button.getAttribute("data-playing")).toBe("true");
    FakeAudio.last!.fire(event);
    expect(button.getAttribute("data-playing")).toBe("false");
  });

  it("a failure before the start never counts, and leaves another playback counted", async () => {
    vi.stubGlobal("Audio", FakeAudio);
    FakeAudio.refuse = false;
    renderInIntl(<Tooltip.Provider><AudioButton src="a.mp3" gender="male" /></Tooltip.Provider>);
    const button = screen.getByRole("button", { name: "Play" });
    fireEvent.click(button);
    const first = FakeAudio.last!;
    first.fire("playing");
    FakeAudio.refuse = true;
    fireEvent.click(button);
    FakeAudio.last!.fire("error");
    await act(() => Promise.resolve());
    expect(button.getAttribute("data-playing")).toBe("true");
    first.fire("ended");
    expect(button.getAttribute("data-playing")).toBe("false");
  });
});
