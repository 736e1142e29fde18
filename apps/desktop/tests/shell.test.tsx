import { describe, expect, it } from "vitest";
import { FakeShell, refuse } from "../src/bridge/fake";
import { webkitShell } from "../src/bridge/shell";
import { fallbackMessage } from "../src/frame/ErrorFallback";
import { settle } from "./helpers";

describe("the window's shell", () => {
  it("posts {cmd, args}, answers the value and rejects with the error's text", async () => {
    const fake = new FakeShell({ get_account: { email: "u1@example.org", username: "u1" }, logout: refuse(new Error("not signed in")) }, "windows");
    fake.installInWindow(window);
    const shell = webkitShell(window);
    await expect(shell.invoke("get_account", {})).resolves.toEqual({ email: "u1@example.org", username: "u1" });
    await expect(shell.invoke("logout", {})).rejects.toBe("not signed in");
    expect(shell.platform()).toBe("windows");
    await shell.invoke("paginate_cards", { perPage: 4, q: undefined }).catch(() => undefined);
    expect(fake.calls).toEqual([
      { cmd: "get_account", args: {} },
      { cmd: "logout", args: {} },
      { cmd: "paginate_cards", args: { perPage: 4 } },
    ]);
  });

  it("hands events from the hook to subscribers and tells the shell what it listens to", async () => {
    const fake = new FakeShell();
    fake.installInWindow(window);
    const shell = webkitShell(window);
    const seen: unknown[] = [];
    const end = await shell.listen("db_changed", (p) => seen.push(p));
    window.__meklo_emit?.("db_changed", null);
    window.__meklo_emit?.("login_failed", null);
    end();
    end();
    window.__meklo_emit?.("db_changed", null);
    await settle();
    expect(seen).toEqual([null]);
    expect(fake.calls.map((c) => c.cmd)).toEqual(["plugin:event|listen", "plugin:event|unlisten"]);
  });

  it("asks for the answer as JSON text and parses it", async () => {
    const sent: unknown[] = [];
    const answers: Record<string, string> = { get_install_id: '"abc"', count_cards: '{"learning":2}', log: "null" };
    const win = {
      webkit: { messageHandlers: { meklo: { postMessage: async (m: { cmd: string }) => (sent.push(m), answers[m.cmd]) } } },
    } as unknown as Window;
    const shell = webkitShell(win);
    await expect(shell.invoke("get_install_id", {})).resolves.toBe("abc");
    await expect(shell.invoke("count_cards", {})).resolves.toEqual({ learning: 2 });
    await expect(shell.invoke("log", {})).resolves.toBeNull();
    expect(sent).toEqual([
      { cmd: "get_install_id", args: {}, text: true },
      { cmd: "count_cards", args: {}, text: true },
      { cmd: "log", args: {}, text: true },
    ]);
  });

  it.each([
    [3000, 3000],
    [undefined, undefined],
    ["3000", undefined],
    [0, undefined],
    [-5, undefined],
    [1.5, undefined],
  ])("reads the heartbeat interval %j as %j", (given, want) => {
    const win = { __MEKLO_HEARTBEAT_MS__: given } as unknown as Window;
    expect(webkitShell(win).heartbeatMs()).toBe(want);
  });

  it("rejects when the page runs outside the window", async () => {
    const win = { webkit: undefined } as unknown as Window;
    await expect(webkitShell(win).invoke("get_account", {})).rejects.toBe("the window's bridge is missing");
  });
});

describe("error fallback", () => {
  it.each([[new Error("boom"), "boom"], ["no pending browser login", "no pending browser login"], [42, null]])(
    "message of %j",
    (e, want) => expect(fallbackMessage(e)).toBe(want),
  );
});
