import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createMemoryHistory } from "@tanstack/react-router";
import * as Sentry from "@sentry/react";
import { crashReportDsn, platform } from "../src/bridge/commands";
import { FakeShell } from "../src/bridge/fake";
import { setShell, webkitShell } from "../src/bridge/shell";
import { pageDsn, reportError, startCrashReports } from "../src/frame/crash";
import { createQueryClient } from "../src/query/client";
import { createAppRouter } from "../src/routes";
import { startIngest, type Envelope, type Ingest } from "./fixtures/ingest.mjs";

let ingest: Ingest;

beforeAll(async () => {
  ingest = await startIngest();
});

afterAll(async () => {
  await Sentry.close(2000);
  await ingest.close();
});

const KEY = "0123456789abcdef0123456789abcdef";
const exceptionText = (e: Envelope) => JSON.stringify(e.items.find((i) => "exception" in i) ?? null);

describe("crash reports", () => {
  it("takes the program's address before the page build's, and none turns the client off", () => {
    expect(pageDsn("https://a@x/1", "https://b@y/2")).toBe("https://a@x/1");
    expect(pageDsn("", "https://b@y/2")).toBe("https://b@y/2");
    expect(pageDsn("", "")).toBe("");
  });

  it("a page failure reaches the ingest at the address the program's shell hands the page", async () => {
    // As the window's shell sets it before the page's own script runs.
    window.__MEKLO_CRASH_REPORT_DSN__ = `http://${KEY}@127.0.0.1:${ingest.port}/7`;
    new FakeShell({}).installInWindow(window);
    setShell(webkitShell(window));
    const router = createAppRouter(createQueryClient(), createMemoryHistory({ initialEntries: ["/home"] }));
    const started = startCrashReports(platform(), router, pageDsn(crashReportDsn(), ""));
    // A failure while the client's code is still loading is kept and sent once it is in.
    window.dispatchEvent(new ErrorEvent("error", { error: new Error("early boom"), message: "early boom" }));
    await started;
    await ingest.arrived((e) => exceptionText(e).includes("early boom"));

    // An uncaught error, as the engine hands it to the window's handler.
    window.onerror!("uncaught boom", "meklo://localhost/assets/index.js", 1, 1, new Error("uncaught boom"));
    const uncaught = await ingest.arrived((e) => exceptionText(e).includes("uncaught boom"));
    expect(uncaught.path).toBe("/api/7/envelope/");
    expect(uncaught.key).toBe(KEY);
    const event = uncaught.items.find((i) => "exception" in i)!;
    expect(event.release).toBe("v0.2.9-linux");

    // An unhandled failed promise: a refused command rejects with its text.
    const rejection = Object.assign(new Event("unhandledrejection"), { reason: "unhandled refusal" });
    window.onunhandledrejection!(rejection as PromiseRejectionEvent);
    await ingest.arrived((e) => exceptionText(e).includes("unhandled refusal"));

    // The error fallback's explicit report, with its tag.
    reportError("store is locked", { location: "error-fallback" });
    const explicit = await ingest.arrived((e) => exceptionText(e).includes("store is locked"));
    expect((explicit.items.find((i) => "exception" in i)!.tags as Record<string, string>).location).toBe("error-fallback");
  });
});
