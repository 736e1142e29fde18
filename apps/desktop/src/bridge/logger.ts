import { commands } from "./commands";

type Fields = Record<string, unknown>;

// debug/error/assert stay in the web view's console; backend writes the
// program's log file through the log command, not awaited.
export const logger = {
  debug: (...args: unknown[]) => console.debug(...args),
  error: (...args: unknown[]) => console.error(...args),
  assert: (cond: unknown, ...args: unknown[]) => console.assert(Boolean(cond), ...args),
  backend: {
    info: (event: string, fields: Fields = {}) => send("info", event, fields),
    error: (event: string, fields: Fields = {}) => send("error", event, fields),
  },
};

function send(level: "info" | "error", event: string, fields: Fields): void {
  // A failed log call is left unhandled: the crash-report client sees it.
  void commands.log(level, { ...fields, event });
}
