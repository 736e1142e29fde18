import { readFailure } from "./failures";

// The one module that talks to the window's shell. Everything else goes
// through the command table, so a fake shell can stand in for tests and for
// running the page in a plain browser.
//
// Protocol with the shell:
// - invoke: window.webkit.messageHandlers.meklo.postMessage({cmd, args,
//   text: true}) answers a promise of the answer's JSON text, which the page
//   parses (much cheaper than the value the shell would otherwise build and
//   copy over), or rejects with an error whose message is the error's text,
//   or, for a failure with a code, its {code, message, ...} as JSON text.
// - events: the shell calls window.__meklo_emit(name, payload) for every
//   event; "plugin:event|listen" {event} / "plugin:event|unlisten" {event, id}
//   tell it which names the page listens to.
// - window focus and blur arrive as the events "window_focus" and
//   "window_blur" (payload null).
// - window.__MEKLO_PLATFORM__ holds the operating system's platform name,
//   window.__MEKLO_CRASH_REPORT_DSN__ the address the page's crash reports
//   go to (the program's own crash-report setting; empty when it has none),
//   and window.__MEKLO_HEARTBEAT_MS__, when set, the review session's
//   heartbeat interval (a test harness's launch sets it).

export type Handler = (payload: unknown) => void;

export interface Shell {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: Handler): Promise<() => void>;
  platform(): string;
  crashReportDsn(): string;
  // The review session's heartbeat interval, when the shell gives one.
  heartbeatMs(): number | undefined;
}

interface MessageHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown>; text?: boolean }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { meklo?: MessageHandler } };
    __meklo_emit?: (event: string, payload: unknown) => void;
    __MEKLO_PLATFORM__?: string;
    __MEKLO_CRASH_REPORT_DSN__?: string;
    __MEKLO_HEARTBEAT_MS__?: number;
  }
}

// The page sees a failed command as its text alone, or as the coded
// failure the shell sent as JSON text.
function refusal(e: unknown): unknown {
  return e instanceof Error ? readFailure(e.message) : e;
}

export function webkitShell(win: Window = window): Shell {
  const handlers = new Map<string, Set<Handler>>();
  const post = (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
    const h = win.webkit?.messageHandlers?.meklo;
    if (!h) return Promise.reject("the window's bridge is missing");
    // As JSON, so a key left undefined is left out rather than sent.
    const sent = JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
    return h.postMessage({ cmd, args: sent, text: true }).then(
      (answer) => (typeof answer === "string" ? (JSON.parse(answer) as unknown) : answer),
      (e: unknown) => Promise.reject(refusal(e)),
    );
  };
  win.__meklo_emit = (event, payload) => {
    for (const h of [...(handlers.get(event) ?? [])]) h(payload);
  };
  return {
    invoke: post,
    async listen(event, handler) {
      const id = await post("plugin:event|listen", { event });
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      // A wrapper per subscription, so one handler subscribed twice ends twice.
      const wrapped: Handler = (p) => handler(p);
      set.add(wrapped);
      return () => {
        if (!set.delete(wrapped)) return;
        void post("plugin:event|unlisten", { event, id }).catch(() => undefined);
      };
    },
    platform: () => win.__MEKLO_PLATFORM__ ?? "linux",
    crashReportDsn: () => win.__MEKLO_CRASH_REPORT_DSN__ ?? "",
    heartbeatMs: () => {
      const ms = win.__MEKLO_HEARTBEAT_MS__;
      return typeof ms === "number" && Number.isInteger(ms) && ms > 0 ? ms : undefined;
    },
  };
}

let current: Shell | null = null;

export function shell(): Shell {
  return (current ??= webkitShell());
}

// Tests and the browser build swap in a fake.
export function setShell(s: Shell | null): void {
  current = s;
}
