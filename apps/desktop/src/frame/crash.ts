import type { AnyRouter } from "@tanstack/react-router";
import config from "../../app-config.json";

type Client = typeof import("./crashClient");

// The DSN is a deployment setting: the program's own, which the window's
// shell hands the page; a page run without the program (npm run dev) may take
// one from its build. Empty turns the client off.
export function pageDsn(fromProgram: string, fromBuild: string = import.meta.env.VITE_SENTRY_DSN ?? ""): string {
  return fromProgram || fromBuild;
}

export function releaseName(platform: string): string {
  return `v${config.version}-${platform}`;
}

let client: Promise<Client | null> | null = null;

// The client is a chunk of its own, loaded only when reports are on: the
// page's first drawing does not wait for its code. Failures of the page
// meanwhile are kept and reported once it is in.
export function startCrashReports(platform: string, router: AnyRouter, dsn: string): Promise<void> {
  if (!dsn) return Promise.resolve();
  const early: unknown[] = [];
  const keepError = (e: ErrorEvent) => early.push(e.error ?? e.message);
  const keepRejection = (e: PromiseRejectionEvent) => early.push(e.reason);
  addEventListener("error", keepError);
  addEventListener("unhandledrejection", keepRejection);
  const loaded = import("./crashClient").then(
    (Sentry) => {
      Sentry.init({
        dsn,
        release: releaseName(platform),
        tracesSampleRate: 0.1,
        integrations: [Sentry.tanstackRouterBrowserTracingIntegration(router)],
      });
      return Sentry;
    },
    (e: unknown) => {
      console.error(e);
      return null;
    },
  );
  client = loaded;
  return loaded.then((Sentry) => {
    removeEventListener("error", keepError);
    removeEventListener("unhandledrejection", keepRejection);
    for (const failure of early) Sentry?.captureException(failure);
  });
}

export function reportError(message: string, tags: Record<string, string>): void {
  const error = new Error(message);
  void client?.then((Sentry) => Sentry?.captureException(error, { tags }));
}
