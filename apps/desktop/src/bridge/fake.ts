import type { Handler, Shell } from "./shell";

// A shell without a program: scripted answers, recorded calls and emitted
// events. Tests drive it directly; the browser build installs it in place of
// the window's message handler.

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

// A rejection the fake answers with: the program's error text.
export class Refusal {
  constructor(readonly value: unknown) {}
}

export function refuse(value: unknown): Refusal {
  return new Refusal(value);
}

export class FakeShell implements Shell {
  readonly calls: Call[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly handlers = new Map<string, Set<Handler>>();
  private nextId = 1;

  constructor(
    answers: Record<string, Answer> = {},
    private platformName = "linux",
  ) {
    for (const [k, v] of Object.entries(answers)) this.answers.set(k, v);
  }

  // An answer is a value, a function of the arguments, a Refusal, or a
  // promise of any of them (to hold a call open).
  answer(cmd: string, a: Answer): this {
    this.answers.set(cmd, a);
    return this;
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  clearCalls(): void {
    this.calls.length = 0;
  }

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    // Arguments travel as JSON, as they would to the program.
    const sent = JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
    this.calls.push({ cmd, args: sent });
    if (cmd === "plugin:event|listen") return this.nextId++;
    if (cmd === "plugin:event|unlisten") return null;
    if (!this.answers.has(cmd)) {
      if (cmd === "log") return null;
      throw `command ${cmd} not found`;
    }
    const a = this.answers.get(cmd);
    let v = typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(sent) : a;
    v = await v;
    if (v instanceof Refusal) throw v.value;
    return v === undefined ? null : JSON.parse(JSON.stringify(v));
  }

  async listen(event: string, handler: Handler): Promise<() => void> {
    await this.invoke("plugin:event|listen", { event });
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    const wrapped: Handler = (p) => handler(p);
    set.add(wrapped);
    return () => {
      set.delete(wrapped);
    };
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.handlers.get(event) ?? [])]) h(payload);
    this.win?.__meklo_emit?.(event, payload);
  }

  listeners(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  platform(): string {
    return this.platformName;
  }

  // A plain browser has no program to take the address from.
  crashReportDsn(): string {
    return "";
  }

  heartbeatMs(): number | undefined {
    return undefined;
  }

  // Stands in for the window's message handler, so the real shell module
  // runs on top of it (the browser build and the end-to-end run).
  installInWindow(win: Window = window): void {
    win.__MEKLO_PLATFORM__ = this.platformName;
    win.webkit = {
      messageHandlers: {
        meklo: {
          // As the window's shell: the JSON text when the page asks for it.
          postMessage: async ({ cmd, args, text }) => {
            const answer = await this.invoke(cmd, args);
            return text ? JSON.stringify(answer) : answer;
          },
        },
      },
    };
    this.win = win;
  }

  private win: Window | null = null;
}
